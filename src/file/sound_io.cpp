// Sound-file input and output. The only unit that calls the WAV library
// (libsndfile).
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/errors.h"
#include "base/owned.h"
#include "file/output_file.h"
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

// Standard input as a descriptor the WAV library can seek in: itself when
// it is a file, else (a pipe) its whole content copied to an unnamed
// temporary file, since readers such as FLAC's go back to the start after
// looking at the header. -1 with errno set.
int seekable_stdin() {
    if (lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0) return dup(STDIN_FILENO);
    const int fd = unnamed_temp_file();
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write(fd, buf.data(), (size_t)n) != n) || (n == 0 && lseek(fd, 0, SEEK_SET) != 0)) {
            const int err = errno != 0 ? errno : EIO;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) return fd;
    }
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
    const int fd = from_stdin ? seekable_stdin() : ::open(in_path, O_RDONLY | O_CLOEXEC);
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

// ----------------------------------------------------------- sound output

const char kNotSeekable[] =
    "not seekable (a pipe, FIFO or terminal); a sound file must be written to a file or a device";

WavOutput::~WavOutput() {
    if (file != nullptr) sf_close(file);
}

namespace {

// Container names, with the codec a container implies where it has one.
// Other extensions are looked up in the library's own list.
const struct {
    const char *name;
    int format;
} kTypeNames[] = {
    {"wav", SF_FORMAT_WAV},
    {"wave", SF_FORMAT_WAV},
    {"flac", SF_FORMAT_FLAC},
    {"aiff", SF_FORMAT_AIFF},
    {"aif", SF_FORMAT_AIFF},
    {"caf", SF_FORMAT_CAF},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"au", SF_FORMAT_AU},
    {"snd", SF_FORMAT_AU},
    {"w64", SF_FORMAT_W64},
    {"rf64", SF_FORMAT_RF64},
};

const struct {
    const char *name;
    int sub;
} kSampleNames[] = {
    {"s16", SF_FORMAT_PCM_16}, {"s24", SF_FORMAT_PCM_24}, {"s32", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT}};

bool writable(int format, int rate, int channels) {
    SF_INFO probe = {};
    probe.samplerate = rate;
    probe.channels = channels;
    probe.format = format;
    return (format & SF_FORMAT_TYPEMASK) != 0 && (format & SF_FORMAT_SUBMASK) != 0 && sf_format_check(&probe);
}

}  // namespace

int sound_type_named(const char *name) {
    std::string lower(name);
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    for (const auto &t : kTypeNames)
        if (lower == t.name) return t.format;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO info = {};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr &&
            lower == info.extension)
            return info.format & SF_FORMAT_TYPEMASK;
    }
    return 0;
}

int sample_format_named(const char *name) {
    for (const auto &k : kSampleNames)
        if (strcmp(name, k.name) == 0) return k.sub;
    return 0;
}

std::string path_extension(const char *path) {
    const char *name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const char *dot = strrchr(name, '.');
    // ".name" has no extension, nor has "name.".
    return dot != nullptr && dot != name ? std::string(dot + 1) : std::string();
}

int choose_output_format(const SF_INFO &input, int channels, const char *out_path, const char *type,
                         const char *sample) {
    int chosen = 0;
    if (type != nullptr && strcmp(type, "same") == 0) {
        // The input's, whatever the name says.
    } else if (type != nullptr) {
        chosen = sound_type_named(type);
        if (chosen == 0) {
            set_error("Unknown output type: %s", type);
            return 0;
        }
    } else if (const std::string ext = path_extension(out_path); !ext.empty()) {
        chosen = sound_type_named(ext.c_str());
        // An extension of the input's own container keeps its variant (a
        // WAVEX input to out.wav stays WAVEX).
        SF_FORMAT_INFO own = {};
        own.format = input.format & SF_FORMAT_TYPEMASK;
        if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &own, sizeof own) == 0 && own.extension != nullptr &&
            strcasecmp(own.extension, ext.c_str()) == 0)
            chosen = 0;
        else if (chosen == 0) {
            set_error("Cannot write .%s files: %s (name another extension or give the type)", ext.c_str(), out_path);
            return 0;
        }
    }
    const bool own_type = chosen == 0;
    if (own_type) chosen = input.format & SF_FORMAT_TYPEMASK;
    const int container = chosen & SF_FORMAT_TYPEMASK;
    if (sample != nullptr) {
        const int sub = sample_format_named(sample);
        if (sub == 0) {
            set_error("Unknown sample format: %s", sample);
            return 0;
        }
        if (!writable(container | sub, input.samplerate, channels)) {
            set_error("Failed to open output WAV: %s", out_path);
            set_error_reason("the WAV library cannot write that format");
            return 0;
        }
        return container | sub;
    }
    // The input's sample format where the container holds it; else the
    // container's own codec, 16-bit PCM, and for the input's own type
    // (which may be one the library reads but cannot write) 16-bit WAV.
    const int input_sub = input.format & SF_FORMAT_SUBMASK;
    const int tries[] = {container | input_sub, chosen, container | SF_FORMAT_PCM_16,
                         own_type ? (SF_FORMAT_WAV | SF_FORMAT_PCM_16) : 0};
    for (int format : tries)
        if (writable(format, input.samplerate, channels)) return format;
    set_error("Failed to open output WAV: %s", out_path);
    set_error_reason("the WAV library cannot write that format");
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
            errno = 0;
            const sf_count_t k = s16 ? sf_writef_short(file, pcm + at, (sf_count_t)(n - done))
                                     : sf_writef_float(file, from + at, (sf_count_t)(n - done));
            if (k <= 0) {
                // The system's reason where a write failed (a full disk),
                // else the library's.
                set_error_reason(errno != 0 ? strerror(errno) : sf_strerror(file));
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
