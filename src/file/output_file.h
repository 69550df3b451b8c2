// The one writer of output files (output_file.cpp): every file the library
// and its tools write goes through an OutputFile. Internal.
//
// How a target is written is decided once, when it is opened:
// - a character or block device, a FIFO, a socket or a terminal, and a
//   descriptor of the process ("-", /dev/stdout, /dev/stderr, /dev/fd/N,
//   /proc/self/fd/N) that is not a regular file, is written directly, as
//   the output is made, and never replaced;
// - every regular file, however it is named (through symbolic links, a
//   descriptor, /proc/self/cwd, another hard link), is written to a
//   temporary file first and changes only when commit() is reached, so an
//   output that is also an input is never written while it is read:
//   - a new name, or an existing file with no other hard link in a folder
//     the caller may write, gets a temporary file beside it that commit()
//     renames over it; an existing file's mode, owner and group (where the
//     process may set them) carry over, a new one gets 0666 less the umask;
//   - an existing file with other hard links, or in a folder the caller
//     may not write, is rewritten in place by commit() from a finished
//     temporary file elsewhere (beside it when the folder allows, else in
//     $TMPDIR or /tmp): every name keeps seeing the one file, with its
//     mode, owner and inode. Its space is reserved before the copy;
//   - an existing file the caller may not open for writing is refused
//     (EACCES, EROFS, ...), whatever the folder allows: an in-place tool
//     never replaces a file that `>` in a shell could not write;
//   a descriptor that is a regular file gets the finished result written
//   at its position by commit(), as a shell's redirection expects;
// - symbolic links are followed to the file they name; a dangling link
//   leads to the name it holds, which is then created; a folder is refused
//   (EISDIR).
// Temporary names are ".<name>.XXXXXXXX", the name shortened so that the
// whole fits in the folder's name limit. An OutputFile destroyed before
// commit() removes its temporary file; once install_output_cleanup() has
// run, so does SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which the process
// ends by the same signal. Every failure returns false with errno set.
#ifndef QUELNIX_OUTPUT_FILE_H
#define QUELNIX_OUTPUT_FILE_H

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

struct OutputFile {
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Decides how to write `path` and opens what is written to: `fd`. With
    // `must_seek`, a pipe, FIFO, socket or terminal is refused (ESPIPE)
    // before it is opened, so that no writer waits for a reader it cannot
    // use.
    bool open(const char *path, bool must_seek = false);
    // Whether `fd` can seek (a temporary file always can).
    bool seekable() const;
    // Makes everything written durable and closes `fd`.
    bool finish();
    // Puts a finished temporary file in place (nothing to do for a direct
    // target). The cleanup signals wait until it is done.
    bool commit();

    int fd = -1;
    bool direct = false;  // written as made: a device, FIFO, socket or terminal

    // How commit() puts a temporary file in place.
    enum Placing { RENAME, COPY_TO_PATH, COPY_TO_DESCRIPTOR };
    Placing placing = RENAME;
    std::string temp_path;   // the temporary file; empty once committed
    std::string final_path;  // the name renamed to (RENAME)
    int target_fd = -1;      // the file copied into (COPY_TO_*)
    int cleanup_slot = -1;   // where the signal cleanup knows temp_path

private:
    // Creates the temporary file and tells the signal cleanup about it.
    bool make_temp(const std::string &folder, const std::string &name, mode_t mode);
};

// A stdio stream that writes to an open target, over a duplicate of its
// descriptor (fclose leaves `fd` to finish()); null with errno set.
FILE *stdio_stream(const OutputFile &target);

// Removes every unfinished temporary file of the process on SIGINT,
// SIGTERM, SIGHUP and SIGPIPE, then ends the process by that signal (exit
// status 128 + its number). For programs: a library never sets signal
// handlers behind its caller's back. Signals set to be ignored stay so.
void install_output_cleanup();

// Holds the cleanup signals back while several outputs are put in place
// together, so that either all or, when the run stops before, none change.
struct CommitSection {
    CommitSection();
    ~CommitSection();
    CommitSection(const CommitSection &) = delete;
    CommitSection &operator=(const CommitSection &) = delete;
    sigset_t saved;  // the mask before
};

// A temporary file with no name, in $TMPDIR or /tmp, gone once closed (for
// spooling an input); -1 with errno set.
int unnamed_temp_file();

// ---------------------------------------------------------- collisions

// What names a file, to tell whether two paths of one run are the same
// file: its device and inode, or, for a name that does not exist yet, its
// folder's together with the name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty when the file exists
    bool operator==(const FileIdentity &o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

// One path of a run, for find_same_file.
struct RunPath {
    const char *what;  // for the message: "the input", "--vad", ...
    const char *path;  // null when not given
    bool written;
};

// The first pair of paths that name the same file where at least one of the
// two is written; `allowed` (or null) is one pair that may: an input that
// is read before the output replaces it. Paths that cannot be resolved do
// not collide (opening them reports why). True with the pair's indexes.
bool find_same_file(const RunPath *paths, int count, const int allowed[2], int *first, int *second);

#endif
