// The one writer of output files: where a target is written, temporary
// files, putting them in place, and their removal on failure and signals.
#include "file/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

// ------------------------------------------------------ signal cleanup

// The temporary files not yet put in place, for the signal handler: a fixed
// table of pointers to OutputFile::temp_path, so that the handler only
// reads and calls unlink (async-signal-safe). Outputs beyond the table are
// still removed on every other path.
constexpr int CLEANUP_SLOTS = 64;
std::atomic<const char *> g_temp_files[CLEANUP_SLOTS];
static_assert(std::atomic<const char *>::is_always_lock_free);

const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

int remember_temp(const char *path) {
    for (int i = 0; i < CLEANUP_SLOTS; i++) {
        const char *expected = nullptr;
        if (g_temp_files[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;
}

void forget_temp(int *slot) {
    if (*slot >= 0) g_temp_files[*slot].store(nullptr);
    *slot = -1;
}

void remove_temp_files_and_die(int sig) {
    for (auto &slot : g_temp_files) {
        const char *path = slot.load();
        if (path != nullptr) unlink(path);
    }
    // Ends the process by the same signal, as if it had not been caught.
    signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// --------------------------------------------------------- temporary files

uint64_t name_entropy(unsigned attempt) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != (ssize_t)sizeof bits) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        bits = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)ts.tv_sec ^ ((uint64_t)getpid() << 32) ^
               ((uint64_t)attempt << 20) ^ (uint64_t)(uintptr_t)&ts;
    }
    return bits;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates "<folder>.<name>.XXXXXXXX" with O_EXCL and `mode`; the name is
// shortened to fit the folder's name limit, so any legal name has a
// temporary one. The new descriptor, or -1 with errno set.
int create_temp(const std::string &folder, const std::string &name, mode_t mode, std::string *temp_path) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    const size_t room = (limit > 16 ? (size_t)limit : (size_t)NAME_MAX) - 10;  // ".", ".", 8 letters
    const std::string stem = name.substr(0, room);
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        uint64_t bits = name_entropy(attempt);
        char suffix[9];
        for (int k = 0; k < 8; k++) {
            suffix[k] = alphabet[bits % 62];
            bits /= 62;
        }
        suffix[8] = '\0';
        std::string candidate = folder + "." + stem + "." + suffix;
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) {
            *temp_path = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The folder for a temporary file that cannot live beside its target.
std::string elsewhere() {
    const char *tmp = getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

// -------------------------------------------------------------- targets

// "-" and the names of the process's own descriptors: the descriptor.
int own_descriptor(const char *path) {
    if (strcmp(path, "-") == 0 || strcmp(path, "/dev/stdout") == 0) return STDOUT_FILENO;
    if (strcmp(path, "/dev/stderr") == 0) return STDERR_FILENO;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = strlen(prefix);
        if (strncmp(path, prefix, n) == 0 && path[n] >= '0' && path[n] <= '9') {
            char *end = nullptr;
            const long fd = strtol(path + n, &end, 10);
            if (*end == '\0' && fd >= 0 && fd <= INT_MAX) return (int)fd;
        }
    }
    return -1;
}

// Follows symbolic links from `path` to a name that is not one: an existing
// file or a name to create. False with errno set.
bool follow_links(const char *path, std::string *final_name) {
    std::string cur = path;
    for (int hops = 0; hops < 40; hops++) {
        if (cur.empty() || cur.back() == '/') {
            errno = cur.empty() ? ENOENT : EISDIR;
            return false;
        }
        struct stat sb;
        if (lstat(cur.c_str(), &sb) != 0) {
            if (errno != ENOENT) return false;
            *final_name = cur;
            return true;
        }
        if (!S_ISLNK(sb.st_mode)) {
            *final_name = cur;
            return true;
        }
        std::vector<char> buf((size_t)sb.st_size + 256);
        const ssize_t n = readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return false;
        std::string target(buf.data(), (size_t)n);
        cur = !target.empty() && target[0] == '/' ? target : folder_of(cur) + target;
    }
    errno = ELOOP;
    return false;
}

// A folder, or with must_seek a pipe, FIFO or socket: true with errno set.
bool refused_kind(const struct stat &sb, bool must_seek) {
    errno = S_ISDIR(sb.st_mode) ? EISDIR : must_seek && (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode)) ? ESPIPE : 0;
    return errno != 0;
}

bool write_all(int fd, const char *bytes, size_t n, off_t at, bool positioned) {
    while (n > 0) {
        const ssize_t k = positioned ? pwrite(fd, bytes, n, at) : write(fd, bytes, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return false;
        }
        bytes += k, n -= (size_t)k, at += k;
    }
    return true;
}

// Copies the finished temporary file into the target: the whole file from
// its start (then cut to length), or at a descriptor's position.
bool copy_into(int from, int to, bool whole_file) {
    struct stat sb;
    if (fstat(from, &sb) != 0) return false;
    const off_t length = sb.st_size;
    // The space first, so that a full disk fails before the old content is
    // touched (where the file system can reserve it).
    if (whole_file && length > 0 && fallocate(to, 0, 0, length) != 0 && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EINVAL)
        return false;
    std::vector<char> buf(1 << 16);
    off_t done = 0;
    while (done < length) {
        const ssize_t k = pread(from, buf.data(), buf.size(), done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return false;
        }
        if (!write_all(to, buf.data(), (size_t)k, done, whole_file)) return false;
        done += k;
    }
    if (whole_file && ftruncate(to, length) != 0) return false;
    return fsync(to) == 0 || errno == EINVAL;
}

}  // namespace

// ----------------------------------------------------------- OutputFile

OutputFile::~OutputFile() {
    if (fd >= 0) close(fd);
    if (target_fd >= 0) close(target_fd);
    if (!temp_path.empty()) unlink(temp_path.c_str());
    forget_temp(&cleanup_slot);
}

bool OutputFile::open(const char *path, bool must_seek) {
    struct stat sb;
    // The process's own descriptors: a regular file among them gets the
    // result at its position when it is complete.
    const int own = own_descriptor(path);
    if (own >= 0) {
        if (fstat(own, &sb) != 0 || refused_kind(sb, must_seek)) return false;
        if (!S_ISREG(sb.st_mode)) {
            direct = true;
            fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
            return fd >= 0;
        }
        target_fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
        if (target_fd < 0) return false;
        placing = COPY_TO_DESCRIPTOR;
        return make_temp(elsewhere(), "quelnix-output", 0600);
    }

    if (stat(path, &sb) != 0) {
        if (errno != ENOENT) return false;
        // A new file, at the name a dangling link holds: created by the
        // rename.
        return follow_links(path, &final_path) && make_temp(folder_of(final_path), name_of(final_path), 0666);
    }
    if (refused_kind(sb, must_seek)) return false;
    if (!S_ISREG(sb.st_mode)) {
        // A device, FIFO or socket is written where it is; O_TRUNC means
        // nothing to any of them.
        direct = true;
        fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        return fd >= 0;
    }

    // An existing regular file: only one the caller could write is
    // replaced. Opening it for writing (without truncating) is the test
    // that answers for modes, ACLs, read-only mounts and immutable files.
    target_fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (target_fd < 0) return false;
    // Its name, for the rename: through the links, and the same file (a
    // magic link of /proc may lead to a file with no name).
    struct stat named;
    const bool has_name = follow_links(path, &final_path) && stat(final_path.c_str(), &named) == 0 &&
                          named.st_dev == sb.st_dev && named.st_ino == sb.st_ino;
    if (has_name && sb.st_nlink == 1) {
        if (make_temp(folder_of(final_path), name_of(final_path), 0600)) {
            // The replacement looks like the file it replaces. The owner can
            // only be given by a privileged process, the group by a member
            // of it; the mode is set last, as a change of owner may clear
            // set-id bits.
            if (fchown(fd, sb.st_uid, sb.st_gid) != 0 && fchown(fd, (uid_t)-1, sb.st_gid) != 0) {
                // Neither allowed: the new file keeps this process's owner.
            }
            if (fchmod(fd, sb.st_mode & 07777) != 0) return false;  // the destructor removes it
            close(target_fd);
            target_fd = -1;
            placing = RENAME;
            return true;
        }
        if (errno != EACCES && errno != EPERM && errno != EROFS) return false;
    }
    // Rewritten in place: other hard links, a folder the caller may not
    // write, or no name to rename to.
    placing = COPY_TO_PATH;
    const std::string name = has_name ? name_of(final_path) : "quelnix-output";
    return (has_name && sb.st_nlink > 1 && make_temp(folder_of(final_path), name, 0600)) ||
           make_temp(elsewhere(), name, 0600);
}

bool OutputFile::make_temp(const std::string &folder, const std::string &name, mode_t mode) {
    // No signal between the file's creation and the cleanup knowing it.
    CommitSection hold;
    fd = create_temp(folder, name, mode, &temp_path);
    if (fd < 0) return false;
    cleanup_slot = remember_temp(temp_path.c_str());
    return true;
}

FILE *stdio_stream(const OutputFile &target) {
    const int fd = fcntl(target.fd, F_DUPFD_CLOEXEC, 3);
    FILE *stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream == nullptr && fd >= 0) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

bool OutputFile::seekable() const { return fd >= 0 && lseek(fd, 0, SEEK_CUR) >= 0; }

bool OutputFile::finish() {
    if (fd < 0) return true;
    // Devices and pipes cannot sync (EINVAL, EROFS): only a temporary file
    // must reach the disk.
    bool ok = direct || fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    fd = -1;
    errno = err;
    return ok;
}

bool OutputFile::commit() {
    if (direct || temp_path.empty()) return true;
    CommitSection section;
    if (placing == RENAME) {
        if (rename(temp_path.c_str(), final_path.c_str()) != 0) return false;
    } else {
        const int from = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0) return false;
        const bool ok = copy_into(from, target_fd, placing == COPY_TO_PATH);
        const int err = errno;
        close(from);
        if (!ok) {
            errno = err;
            return false;
        }
        unlink(temp_path.c_str());
        close(target_fd);
        target_fd = -1;
    }
    forget_temp(&cleanup_slot);
    temp_path.clear();
    return true;
}

int unnamed_temp_file() {
    const std::string folder = elsewhere();
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without O_TMPFILE: a named one, unlinked at once.
    std::string path;
    const int named = create_temp(folder, "quelnix-input", 0600, &path);
    if (named >= 0) unlink(path.c_str());
    return named;
}

// ------------------------------------------------------------- signals

void install_output_cleanup() {
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temp_files_and_die;
        sigemptyset(&sa.sa_mask);
        for (int other : CLEANUP_SIGNALS) sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

CommitSection::CommitSection() {
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : CLEANUP_SIGNALS) sigaddset(&hold, sig);
    pthread_sigmask(SIG_BLOCK, &hold, &saved);
}

CommitSection::~CommitSection() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

// ---------------------------------------------------------- collisions

namespace {

bool input_identity(const char *path, FileIdentity *id) {
    struct stat sb;
    if (strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &sb) != 0 : stat(path, &sb) != 0) return false;
    id->dev = sb.st_dev;
    id->ino = sb.st_ino;
    id->name.clear();
    return true;
}

bool output_identity(const char *path, FileIdentity *id) {
    struct stat sb;
    id->name.clear();
    const int own = own_descriptor(path);
    if (own >= 0 ? fstat(own, &sb) != 0 : stat(path, &sb) != 0) {
        std::string final_name;
        if (own >= 0 || errno != ENOENT || !follow_links(path, &final_name)) return false;
        // Not there yet: its folder and its name.
        const std::string folder = folder_of(final_name);
        if (stat(folder.empty() ? "." : folder.c_str(), &sb) != 0) return false;
        id->name = name_of(final_name);
    }
    id->dev = sb.st_dev;
    id->ino = sb.st_ino;
    return true;
}

}  // namespace

bool find_same_file(const RunPath *paths, int count, const int allowed[2], int *first, int *second) {
    std::vector<FileIdentity> ids((size_t)count);
    std::vector<bool> known((size_t)count, false);
    for (int i = 0; i < count; i++) {
        if (paths[i].path == nullptr) continue;
        known[(size_t)i] = paths[i].written ? output_identity(paths[i].path, &ids[(size_t)i])
                                            : input_identity(paths[i].path, &ids[(size_t)i]);
    }
    for (int i = 0; i < count; i++) {
        for (int j = i + 1; j < count; j++) {
            if (!known[(size_t)i] || !known[(size_t)j] || !(paths[i].written || paths[j].written)) continue;
            if (!(ids[(size_t)i] == ids[(size_t)j])) continue;
            if (allowed != nullptr && allowed[0] == i && allowed[1] == j) continue;
            *first = i;
            *second = j;
            return true;
        }
    }
    return false;
}
