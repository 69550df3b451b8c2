// Sound-file input, output targets and sound-file output. The only unit that
// calls the WAV library (libsndfile).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/errors.h"
#include "base/owned.h"
#include "file/sound_io.h"

// ------------------------------------------------------- 16-bit samples

void float_to_s16(int16_t *out, const float *in, size_t count) {
    for (size_t i = 0; i < count; i++) {
        float v = in[i];
        if (v != v) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        // |v * 32767| <= 32767, so roundf's result always fits.
        out[i] = (int16_t)roundf(v * 32767.0f);
    }
}

// ------------------------------------------------------------ WAV input

namespace {

struct DeclaredFormat {
    unsigned channels;
    uint32_t sample_rate;
};

// The WAV library refuses files that declare no channels or a rate of 0
// without saying which; this walk over the RIFF chunks finds the format
// chunk's fields so that those files get the precise message.
bool peek_wav_format(const char *path, DeclaredFormat *format) {
    // Only regular files: reading a pipe or device again could block.
    struct stat sb;
    if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    const FilePtr file(fopen(path, "rb"));
    FILE *f = file.get();
    if (f == nullptr) return false;
    unsigned char head[12];
    if (fread(head, 1, 12, f) != 12 || (memcmp(head, "RIFF", 4) != 0 && memcmp(head, "RF64", 4) != 0) ||
        memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    for (int chunk = 0; chunk < 64; chunk++) {
        unsigned char hdr[8];
        if (fread(hdr, 1, 8, f) != 8) return false;
        const uint32_t size =
            (uint32_t)hdr[4] | (uint32_t)hdr[5] << 8 | (uint32_t)hdr[6] << 16 | (uint32_t)hdr[7] << 24;
        if (memcmp(hdr, "fmt ", 4) == 0) {
            unsigned char body[8];
            if (size < 16 || fread(body, 1, 8, f) != 8) return false;
            format->channels = (unsigned)body[2] | (unsigned)body[3] << 8;
            format->sample_rate =
                (uint32_t)body[4] | (uint32_t)body[5] << 8 | (uint32_t)body[6] << 16 | (uint32_t)body[7] << 24;
            return true;
        }
        if (fseek(f, (long)size + (long)(size & 1), SEEK_CUR) != 0) return false;
    }
    return false;
}

}  // namespace

WavInput::~WavInput() {
    if (file != nullptr) sf_close(file);
}

bool WavInput::open(const char *in_path) {
    memset(&info, 0, sizeof info);
    const bool from_stdin = strcmp(in_path, "-") == 0;
    // The descriptor is opened here rather than by the library, so that a
    // failure has the system's reason, and the library's global error state
    // is never read.
    const int fd = from_stdin ? dup(STDIN_FILENO) : ::open(in_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        set_error("Failed to open input WAV: %s", in_path);
        set_error_reason(strerror(err));
        return false;
    }
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        close(fd);
        set_error("Failed to open input WAV: %s", in_path);
        set_error_reason(strerror(EISDIR));
        return false;
    }
    file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) {
        DeclaredFormat declared;
        const bool peeked = !from_stdin && peek_wav_format(in_path, &declared);
        if (peeked && declared.channels != 1 && declared.channels != 2) {
            set_error("Unsupported channel count: %u (need 1 or 2)", declared.channels);
        } else if (peeked &&
                   (declared.sample_rate < (uint32_t)FILE_MIN_RATE || declared.sample_rate > (uint32_t)FILE_MAX_RATE)) {
            set_error("Unsupported sample rate: %u", declared.sample_rate);
        } else {
            set_error("Failed to open input WAV: %s", in_path);
            set_error_reason("not a sound file in a format the WAV library reads");
        }
        return false;
    }
    const unsigned ch = (unsigned)info.channels;
    if (ch != 1 && ch != 2) {
        set_error("Unsupported channel count: %u (need 1 or 2)", ch);
        return false;
    }
    if (info.samplerate < FILE_MIN_RATE || info.samplerate > FILE_MAX_RATE) {
        set_error("Unsupported sample rate: %u", (unsigned)info.samplerate);
        return false;
    }
    // A length the library cannot know comes as the largest count (a
    // truncated compressed stream); on a pipe it is only what the header
    // claims (streaming writers put the largest size there). Such inputs are
    // read to their end instead.
    if (info.frames < 0 || info.frames == SF_COUNT_MAX || !info.seekable) {
        frames_known = false;
        info.frames = 0;
    }
    return true;
}

uint64_t WavInput::read(float *out, uint64_t frames) {
    uint64_t got = 0;
    failed = false;
    while (got < frames) {
        const sf_count_t n = sf_readf_float(file, out + got * (uint64_t)info.channels, (sf_count_t)(frames - got));
        if (n <= 0) {
            // The handle's own error, never the library's global one.
            if (sf_error(file) != SF_ERR_NO_ERROR) {
                failed = true;
                set_error_reason(sf_strerror(file));
            }
            break;
        }
        got += (uint64_t)n;
    }
    return got;
}

// ---------------------------------------------------------- output targets

namespace {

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

// Creates "<dir>/.<base>.XXXXXXXX" beside `target` with O_EXCL; the new
// descriptor, or -1 with errno set.
int create_temp_beside(const std::string &target, std::string *temp_path) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        uint64_t bits = name_entropy(attempt);
        char suffix[9];
        for (int k = 0; k < 8; k++) {
            suffix[k] = alphabet[bits % 62];
            bits /= 62;
        }
        suffix[8] = '\0';
        std::string name = dir + "." + base + "." + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp_path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// How an output path resolves.
struct Resolved {
    int descriptor = -1;     // one of the process's own descriptors, or -1
    bool direct = false;     // an existing file that is not regular
    bool exists = false;     // final names an existing regular file
    std::string final_path;  // the name a temporary file is renamed to
    struct stat st = {};     // of the existing file
};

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

bool resolve_output(const char *path, Resolved *r) {
    r->descriptor = own_descriptor(path);
    if (r->descriptor >= 0) {
        r->direct = true;
        return true;
    }
    std::string cur = path;
    for (int hops = 0; hops < 40; hops++) {
        if (cur.empty() || cur.back() == '/') {
            errno = EISDIR;
            return false;
        }
        // Links into /proc lead to descriptors or other magic, never to
        // a name a file could be renamed to.
        if (cur.compare(0, 6, "/proc/") == 0) {
            r->direct = true;
            r->final_path = cur;
            return true;
        }
        struct stat sb;
        if (lstat(cur.c_str(), &sb) != 0) {
            if (errno != ENOENT) return false;
            r->final_path = cur;  // created by the rename
            return true;
        }
        if (!S_ISLNK(sb.st_mode)) {
            r->final_path = cur;
            if (S_ISDIR(sb.st_mode)) {
                errno = EISDIR;
                return false;
            }
            if (S_ISREG(sb.st_mode)) {
                r->exists = true;
                r->st = sb;
            } else {
                r->direct = true;
            }
            return true;
        }
        std::vector<char> buf((size_t)sb.st_size + 256);
        const ssize_t n = readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return false;
        std::string target(buf.data(), (size_t)n);
        if (target.empty() || target[0] != '/') {
            const size_t slash = cur.rfind('/');
            target = (slash == std::string::npos ? "" : cur.substr(0, slash + 1)) + target;
        }
        cur = target;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

bool input_identity(const char *path, FileIdentity *id) {
    struct stat sb;
    if (strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &sb) != 0 : stat(path, &sb) != 0) return false;
    id->dev = sb.st_dev;
    id->ino = sb.st_ino;
    id->name.clear();
    return true;
}

bool output_identity(const char *path, FileIdentity *id) {
    Resolved r;
    if (!resolve_output(path, &r)) return false;
    struct stat sb;
    id->name.clear();
    if (r.descriptor >= 0) {
        if (fstat(r.descriptor, &sb) != 0) return false;
    } else if (stat(r.final_path.c_str(), &sb) != 0) {
        if (errno != ENOENT) return false;
        // Not there yet: its folder and its name.
        const size_t slash = r.final_path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : r.final_path.substr(0, slash + 1);
        if (stat(dir.c_str(), &sb) != 0) return false;
        id->name = slash == std::string::npos ? r.final_path : r.final_path.substr(slash + 1);
    }
    id->dev = sb.st_dev;
    id->ino = sb.st_ino;
    return true;
}

OutputFile::~OutputFile() {
    if (fd >= 0) close(fd);
    if (!direct && !temp_path.empty()) unlink(temp_path.c_str());
}

bool OutputFile::open(const char *path, bool must_seek) {
    Resolved r;
    if (!resolve_output(path, &r)) return false;
    final_path = r.final_path;
    if (must_seek && r.direct) {
        struct stat sb;
        const bool got = r.descriptor >= 0 ? fstat(r.descriptor, &sb) == 0 : stat(final_path.c_str(), &sb) == 0;
        if (got && (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode))) {
            errno = ESPIPE;
            return false;
        }
    }
    if (r.descriptor >= 0) {
        direct = true;
        fd = fcntl(r.descriptor, F_DUPFD_CLOEXEC, 3);
        return fd >= 0;
    }
    if (r.direct) {
        // A device or FIFO is written where it is; O_TRUNC means nothing to
        // either.
        direct = true;
        fd = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        return fd >= 0;
    }
    fd = create_temp_beside(final_path, &temp_path);
    if (fd < 0) return false;
    if (r.exists) {
        // The replacement looks like the file it replaces. The owner can only
        // be given by a privileged process, the group by a member of it; the
        // mode is set last, as changing the owner may clear set-id bits.
        if (fchown(fd, r.st.st_uid, r.st.st_gid) != 0 && fchown(fd, (uid_t)-1, r.st.st_gid) != 0) {
            // Neither allowed: the new file keeps this process's owner.
        }
        if (fchmod(fd, r.st.st_mode & 07777) != 0) {
            const int err = errno;
            close(fd);
            fd = -1;
            unlink(temp_path.c_str());
            temp_path.clear();
            errno = err;
            return false;
        }
    }
    return true;
}

bool OutputFile::seekable() const { return fd >= 0 && lseek(fd, 0, SEEK_CUR) >= 0; }

bool OutputFile::finish() {
    if (fd < 0) return true;
    // Devices and pipes cannot sync (EINVAL, EROFS): only the temporary file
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
    if (rename(temp_path.c_str(), final_path.c_str()) != 0) return false;
    temp_path.clear();
    return true;
}

// ----------------------------------------------------------- sound output

const char kNotSeekable[] =
    "not seekable (a pipe, FIFO or terminal); a sound file must be written to a file or a device";

WavOutput::~WavOutput() {
    if (file != nullptr) sf_close(file);
}

int same_format_as(const SF_INFO &input, int channels, int wanted) {
    const int want_type = wanted & SF_FORMAT_TYPEMASK, want_sub = wanted & SF_FORMAT_SUBMASK;
    const int type = want_type != 0 ? want_type : input.format & SF_FORMAT_TYPEMASK;
    const int sub = want_sub != 0 ? want_sub : input.format & SF_FORMAT_SUBMASK;
    SF_INFO probe = {};
    probe.samplerate = input.samplerate;
    probe.channels = channels;
    const int tries[3] = {type | sub, want_sub == 0 ? (type | SF_FORMAT_PCM_16) : 0,
                          want_type == 0 && want_sub == 0 ? (SF_FORMAT_WAV | SF_FORMAT_PCM_16) : 0};
    for (int format : tries) {
        probe.format = format;
        if (format != 0 && sf_format_check(&probe)) return format;
    }
    return 0;
}

bool WavOutput::open(const char *path, int sample_rate, int channel_count, int sound_format) {
    out_path = path;
    channels = channel_count;
    format = sound_format;
    if (!target.open(path, true)) {
        const int err = errno;
        set_error("Failed to open output WAV: %s", path);
        set_error_reason(err == ESPIPE ? kNotSeekable : strerror(err));
        return false;
    }
    SF_INFO out_info;
    memset(&out_info, 0, sizeof out_info);
    out_info.samplerate = sample_rate;
    out_info.channels = channels;
    out_info.format = format;
    if (format == 0 || !sf_format_check(&out_info)) {
        set_error("Failed to open output WAV: %s", path);
        set_error_reason("the WAV library cannot write that format");
        return false;
    }
    // A sound file's header is finished by seeking back to it; a pipe or a
    // terminal cannot be written so.
    if (!target.seekable()) {
        set_error("Failed to open output WAV: %s", path);
        set_error_reason(kNotSeekable);
        return false;
    }
    errno = 0;
    file = sf_open_fd(target.fd, SFM_WRITE, &out_info, SF_FALSE);
    if (file == nullptr) {
        // The header is written at once: a failed write leaves its errno.
        const int err = errno;
        set_error("Failed to open output WAV: %s", path);
        set_error_reason(err != 0 ? strerror(err) : "the WAV library refused the output");
        return false;
    }
    // Float samples beyond full scale clip rather than wrap in integer formats.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

uint64_t WavOutput::write(const float *interleaved, uint64_t frames) {
    enum { CHUNK = 4096 };
    const uint64_t per_chunk = CHUNK / (uint64_t)channels;
    const int sub = format & SF_FORMAT_SUBMASK;
    const bool s16 = sub == SF_FORMAT_PCM_16;
    const bool as_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    uint64_t written = 0;
    while (written < frames) {
        const uint64_t n = frames - written < per_chunk ? frames - written : per_chunk;
        const float *from = interleaved + written * (uint64_t)channels;
        const size_t count = (size_t)(n * (uint64_t)channels);
        int16_t pcm[CHUNK];
        float clamped[CHUNK];
        if (s16) {
            float_to_s16(pcm, from, count);
        } else if (!as_float) {
            for (size_t i = 0; i < count; i++) {
                const float v = from[i];
                clamped[i] = v != v ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
            }
            from = clamped;
        }
        uint64_t done = 0;
        while (done < n) {
            const size_t at = (size_t)(done * (uint64_t)channels);
            const sf_count_t k = s16 ? sf_writef_short(file, pcm + at, (sf_count_t)(n - done))
                                     : sf_writef_float(file, from + at, (sf_count_t)(n - done));
            if (k <= 0) {
                set_error_reason(sf_strerror(file));
                return written + done;
            }
            done += (uint64_t)k;
        }
        written += n;
    }
    return written;
}

bool WavOutput::finish() {
    if (finished) return finish_ok;
    // Closing writes the final header sizes.
    bool ok = sf_close(file) == 0;
    file = nullptr;
    const int before = errno;
    ok = target.finish() && ok;
    finished = true;
    finish_ok = ok;
    if (!ok) {
        set_error("Failed to write output WAV: %s", out_path);
        set_error_reason(strerror(errno != 0 ? errno : before));
    }
    return ok;
}

bool WavOutput::commit() {
    if (!finish()) return false;
    if (!target.commit()) {
        const int err = errno;
        set_error("Failed to write output WAV: %s", out_path);
        set_error_reason(strerror(err));
        return false;
    }
    return true;
}
