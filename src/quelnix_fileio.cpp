// WAV input and the temporary-file output. The only unit that calls the WAV
// library (libsndfile).
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quelnix_errors.h"
#include "quelnix_fileio.h"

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

struct StdioFile {
    FILE *f;
    ~StdioFile() {
        if (f != nullptr) fclose(f);
    }
};

// The WAV library refuses files that declare no channels or a rate of 0
// without saying which; this walk over the RIFF chunks finds the format
// chunk's fields so that those files get the precise message.
bool peek_wav_format(const char *path, DeclaredFormat *format) {
    // Only regular files: reading a pipe or device again could block.
    struct stat sb;
    if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    StdioFile file{fopen(path, "rb")};
    FILE *f = file.f;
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
    file = sf_open(in_path, SFM_READ, &info);
    if (file == nullptr) {
        DeclaredFormat declared;
        const bool peeked = peek_wav_format(in_path, &declared);
        if (peeked && declared.channels != 1 && declared.channels != 2) {
            set_error("Unsupported channel count: %u (need 1 or 2)", declared.channels);
        } else if (peeked && declared.sample_rate == 0) {
            set_error("Unsupported sample rate: %u", declared.sample_rate);
        } else {
            set_error("Failed to open input WAV: %s", in_path);
        }
        return false;
    }
    const unsigned ch = (unsigned)info.channels;
    if (ch != 1 && ch != 2) {
        set_error("Unsupported channel count: %u (need 1 or 2)", ch);
        return false;
    }
    if (info.samplerate <= 0) {
        set_error("Unsupported sample rate: %u", (unsigned)info.samplerate);
        return false;
    }
    if (info.frames < 0) info.frames = 0;
    return true;
}

uint64_t WavInput::read(float *out, uint64_t frames) {
    uint64_t got = 0;
    while (got < frames) {
        const sf_count_t n = sf_readf_float(file, out + got * (uint64_t)info.channels, (sf_count_t)(frames - got));
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    return got;
}

// ----------------------------------------------------------- WAV output

static uint64_t name_entropy(unsigned attempt) {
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
// descriptor and its malloc'd name, or -1 when no file could be made.
static int create_temp_beside(const char *target, char **temp_path) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char *slash = strrchr(target, '/');
    const size_t dir_len = slash != nullptr ? (size_t)(slash - target) + 1 : 0;
    const char *base = target + dir_len;
    const size_t len = dir_len + 1 + strlen(base) + 1 + 8 + 1;
    char *name = (char *)malloc(len);
    if (name == nullptr) return -1;
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        uint64_t bits = name_entropy(attempt);
        char suffix[9];
        for (int k = 0; k < 8; k++) {
            suffix[k] = alphabet[bits % 62];
            bits /= 62;
        }
        suffix[8] = '\0';
        snprintf(name, len, "%.*s.%s.%s", (int)dir_len, target, base, suffix);
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp_path = name;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    free(name);
    return -1;
}

WavOutput::~WavOutput() {
    if (file != nullptr) sf_close(file);
    if (fd >= 0) close(fd);
    if (temp_path != nullptr) unlink(temp_path);
    free(temp_path);
    free(final_path);
}

bool WavOutput::open(const char *path, int sample_rate, int channel_count) {
    out_path = path;
    channels = channel_count;
    struct stat sb;
    if (lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode)) final_path = realpath(path, nullptr);
    if (final_path == nullptr) final_path = strdup(path);
    const char *slash = final_path != nullptr ? strrchr(final_path, '/') : nullptr;
    const char *base = slash != nullptr ? slash + 1 : final_path;
    // A path that names a directory cannot be opened as the output file;
    // refusing it here keeps that an open failure rather than a failed
    // rename after the whole file has been written.
    if (final_path == nullptr || *base == '\0' || (stat(final_path, &sb) == 0 && S_ISDIR(sb.st_mode)) ||
        (fd = create_temp_beside(final_path, &temp_path)) < 0) {
        set_error("Failed to open output WAV: %s", path);
        return false;
    }
    SF_INFO out_info;
    memset(&out_info, 0, sizeof out_info);
    out_info.samplerate = sample_rate;
    out_info.channels = channels;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file = sf_open_fd(fd, SFM_WRITE, &out_info, SF_FALSE);
    if (file == nullptr) {
        set_error("Failed to open output WAV: %s", path);
        return false;
    }
    return true;
}

uint64_t WavOutput::write(const float *interleaved, uint64_t frames) {
    enum { CHUNK = 4096 };
    int16_t pcm[CHUNK];
    const uint64_t per_chunk = CHUNK / (uint64_t)channels;
    uint64_t written = 0;
    while (written < frames) {
        const uint64_t n = frames - written < per_chunk ? frames - written : per_chunk;
        float_to_s16(pcm, interleaved + written * (uint64_t)channels, (size_t)(n * (uint64_t)channels));
        uint64_t done = 0;
        while (done < n) {
            const sf_count_t k = sf_writef_short(file, pcm + done * (uint64_t)channels, (sf_count_t)(n - done));
            if (k <= 0) return written + done;
            done += (uint64_t)k;
        }
        written += n;
    }
    return written;
}

bool WavOutput::commit() {
    // Closing writes the final header sizes.
    bool ok = sf_close(file) == 0;
    file = nullptr;
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    fd = -1;
    ok = ok && rename(temp_path, final_path) == 0;
    if (!ok) {
        set_error("Failed to write output WAV: %s", out_path);
        return false;
    }
    free(temp_path);
    temp_path = nullptr;
    return true;
}
