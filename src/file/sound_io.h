// Sound-file input and output, and the rules for where an output goes
// (quelnix_fileio.cpp): the one unit that talks to the WAV library.
// Internal.
#ifndef QUELNIX_FILEIO_H
#define QUELNIX_FILEIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include <sndfile.h>

// Sample rates a file may have: below 8 kHz there is no speech band left to
// denoise, and above 768 kHz no real recording exists.
constexpr int FILE_MIN_RATE = 8000;
constexpr int FILE_MAX_RATE = 768000;

// ----------------------------------------------------------- outputs
//
// An output path is resolved once, before anything is written:
// - "-" and the names of the process's own descriptors (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N) are that descriptor, written
//   directly;
// - symbolic links are followed to the file they name; a dangling link
//   leads to the name it holds, which is then created;
// - a regular file, or a name that does not exist yet, is written to a new
//   temporary file beside it that is renamed over it only by commit(); an
//   existing file's mode, owner and group (where the process may set them)
//   carry over, a new one gets mode 0666 less the umask;
// - anything else (a character device, a FIFO) is opened and written
//   directly, never replaced.

// What names a file, to tell whether two paths of one run are the same file:
// device and inode of the file, or, for a name that does not exist yet, of
// its folder together with the name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty when the file exists
    bool operator==(const FileIdentity &o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};
// For an input path ("-" is standard input); false with errno set.
bool input_identity(const char *path, FileIdentity *id);
// For an output path, resolved as above ("-" is standard output); false with
// errno set.
bool output_identity(const char *path, FileIdentity *id);

struct OutputFile {
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // An output that was not committed is removed (a temporary file) or
    // closed (a direct one).
    ~OutputFile();

    // Resolves `path` and opens the file to write; false with errno set.
    // With `must_seek`, a pipe, FIFO or socket is refused (ESPIPE) before it
    // is opened, so that no writer waits for a reader it cannot use.
    bool open(const char *path, bool must_seek = false);
    // Whether the descriptor can seek (a temporary file always can).
    bool seekable() const;
    // Makes everything written durable and closes the descriptor; false with
    // errno set.
    bool finish();
    // Moves a finished temporary file into place (nothing to do for a direct
    // output); false with errno set.
    bool commit();

    int fd = -1;
    bool direct = false;
    std::string temp_path;   // the temporary file, empty once committed
    std::string final_path;  // where commit() puts it
};

// ------------------------------------------------------------ input

// A sound file of one or two channels at a rate of FILE_MIN_RATE to
// FILE_MAX_RATE, read as interleaved floats on the 1.0 scale: integer
// encodings arrive divided by their full scale, float encodings as stored.
// "-" reads standard input (formats that need no seeking, such as WAV).
struct WavInput {
    SNDFILE *file = nullptr;
    SF_INFO info = {};
    // False when the length cannot be trusted (a pipe, a truncated stream):
    // the input is then read to its end and info.frames is 0.
    bool frames_known = true;

    WavInput() = default;
    WavInput(const WavInput &) = delete;
    WavInput &operator=(const WavInput &) = delete;
    ~WavInput();

    // Opens in_path; false with the message set ("Failed to open input
    // WAV: ...", "Unsupported channel count: ...", "Unsupported sample
    // rate: ...") and the system's reason where there is one.
    bool open(const char *in_path);
    // Reads up to `frames` frames into `out`; returns the frames read (fewer
    // only at the end or on a read error, then with the message set).
    uint64_t read(float *out, uint64_t frames);
    // Whether the last short read was a read error rather than the end.
    bool failed = false;
};

// ----------------------------------------------------------- output

// A sound file written to an OutputFile. The format is a libsndfile format
// (container and sample format); 16-bit PCM is written with float_to_s16,
// other integer formats from floats clamped to [-1, 1], float formats as
// they are.
struct WavOutput {
    WavOutput() = default;
    WavOutput(const WavOutput &) = delete;
    WavOutput &operator=(const WavOutput &) = delete;
    ~WavOutput();

    // Opens the output; false with the message set ("Failed to open output
    // WAV: ...") and the system's reason (such as a pipe for a format that
    // must seek to finish its header).
    bool open(const char *out_path, int sample_rate, int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Writes `frames` interleaved frames on the 1.0 scale; returns the
    // frames written (fewer on a write error, with the reason set).
    uint64_t write(const float *interleaved, uint64_t frames);
    // Finishes the file (its header sizes) and makes it durable; false with
    // the message set ("Failed to write output WAV: ...").
    bool finish();
    // finish() if not yet done, then moves the file into place.
    bool commit();

    SNDFILE *file = nullptr;
    int channels = 0;
    int format = 0;
    bool finished = false;
    bool finish_ok = false;
    OutputFile target;
    const char *out_path = nullptr;  // as given, for messages
};

// The format to write for an input: the container and sample format of
// `wanted` (libsndfile bits, either part 0 for the input's own). Where the
// library cannot write a combination that was not asked for in full, the
// input's sample format gives way to 16-bit PCM and then its container to
// WAV; 0 when the combination asked for cannot be written.
int same_format_as(const SF_INFO &input, int channels, int wanted);

// The float-to-16-bit rule of every written file: clamp to [-1, 1] (NaN
// becomes 0), multiply by 32767 in single precision, round to nearest with
// halfway cases away from zero. So -1 -> -32767, 1 -> 32767; -32768 is never
// produced and the scale is symmetric.
void float_to_s16(int16_t *out, const float *in, size_t count);

#endif
