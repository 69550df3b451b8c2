// Whole-file denoising, sample-rate conversion and the per-thread message.
// The only unit that talks to the WAV library (libsndfile).
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sndfile.h>

#include "internal.h"
#include "quelnix_file.h"

// ------------------------------------------------------------ messages

// One message per thread, zero-filled when the thread's storage is created.
static thread_local char g_error[512];

void set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
}

extern "C" const char *quelnix_get_error(void) { return g_error; }

// ------------------------------------------------ sample-rate conversion

// Allocations of zero elements must succeed: an empty file is valid input.
static void *alloc_array(uint64_t count, size_t element_size) {
    if (count > (uint64_t)(SIZE_MAX / element_size)) return nullptr;
    size_t bytes = (size_t)count * element_size;
    return malloc(bytes > 0 ? bytes : 1);
}

// Linear interpolation between neighbouring samples, no anti-alias filter.
// A rate of 0 has no meaning here and gives null, like a failed allocation;
// the file operation refuses such files before it gets here.
float *resample(const float *src, uint64_t count, uint32_t from_rate, uint32_t to_rate, uint64_t *out_count) {
    if (from_rate == 0 || to_rate == 0) return nullptr;
    if (from_rate == to_rate) {
        float *copy = (float *)alloc_array(count, sizeof(float));
        if (copy == nullptr) return nullptr;
        if (count > 0) memcpy(copy, src, (size_t)count * sizeof(float));
        *out_count = count;
        return copy;
    }
    const double ratio = (double)to_rate / (double)from_rate;
    const double scaled = (double)count * ratio;
    // 2^64: beyond it the count does not fit, let alone the array.
    if (!(scaled < 18446744073709551616.0)) return nullptr;
    const uint64_t n = (uint64_t)scaled;
    if (n == UINT64_MAX) return nullptr;
    float *out = (float *)alloc_array(n + 1, sizeof(float));
    if (out == nullptr) return nullptr;
    for (uint64_t i = 0; i <= n; i++) {
        const double pos = (double)i / ratio;
        const uint64_t j = (uint64_t)pos;
        const double frac = pos - (double)j;
        if (j + 1 < count) {
            out[i] = (float)((double)src[j] * (1.0 - frac) + frac * (double)src[j + 1]);
        } else if (j < count) {
            out[i] = src[j];
        } else {
            // Position i falls exactly on count: the signal has ended.
            *out_count = i;
            return out;
        }
    }
    *out_count = n + 1;
    return out;
}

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

// --------------------------------------------------------- output file

// The output is written to a new file beside out_path and renamed over it
// only once complete, so a failure never touches an existing file and never
// leaves a partial one. The file is created with mode 0666 and O_EXCL: the
// process umask applies as for any new file, and an existing name is never
// reused.
struct TempOutput {
    char *temp_path;  // owned
    int fd;
};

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

static bool temp_output_open(TempOutput *t, const char *out_path) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char *slash = strrchr(out_path, '/');
    const size_t dir_len = slash != nullptr ? (size_t)(slash - out_path) + 1 : 0;
    const char *base = out_path + dir_len;
    const size_t base_len = strlen(base);
    // "<dir>/.<base>.XXXXXXXX" plus the terminator.
    const size_t len = dir_len + 1 + base_len + 1 + 8 + 1;
    t->temp_path = (char *)malloc(len);
    t->fd = -1;
    if (t->temp_path == nullptr) return false;
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        uint64_t bits = name_entropy(attempt);
        char suffix[9];
        for (int k = 0; k < 8; k++) {
            suffix[k] = alphabet[bits % 62];
            bits /= 62;
        }
        suffix[8] = '\0';
        snprintf(t->temp_path, len, "%.*s.%s.%s", (int)dir_len, out_path, base, suffix);
        t->fd = open(t->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (t->fd >= 0) return true;
        if (errno != EEXIST) break;
    }
    free(t->temp_path);
    t->temp_path = nullptr;
    return false;
}

// Removes an unfinished temporary file.
static void temp_output_discard(TempOutput *t) {
    if (t->fd >= 0) close(t->fd);
    if (t->temp_path != nullptr) {
        unlink(t->temp_path);
        free(t->temp_path);
    }
    t->fd = -1;
    t->temp_path = nullptr;
}

// Makes the finished temporary file durable and moves it to out_path.
static bool temp_output_commit(TempOutput *t, const char *out_path) {
    bool ok = fsync(t->fd) == 0;
    ok = close(t->fd) == 0 && ok;
    t->fd = -1;
    ok = ok && rename(t->temp_path, out_path) == 0;
    if (!ok) {
        temp_output_discard(t);
        return false;
    }
    free(t->temp_path);
    t->temp_path = nullptr;
    return true;
}

// ------------------------------------------------------ whole-file path

// The frame path lags by two frames: two frames of zeros are fed after the
// input and the first LATENCY output samples are dropped, so the written
// signal is time-aligned with the input and represents all of it.
static const int LATENCY = 2 * FRAME_LEN;

static const FileDenoiseOptions DEFAULT_OPTIONS = {nullptr, false, 0.0f, nullptr, nullptr, nullptr};

struct DeclaredFormat {
    unsigned channels;
    uint32_t sample_rate;
};

// The WAV library refuses files that declare no channels or a rate of 0
// without saying which; this walk over the RIFF chunks finds the format
// chunk's fields so that those files get the precise message.
static bool peek_wav_format(const char *path, DeclaredFormat *format) {
    // Only regular files: reading a pipe or device again could block.
    struct stat sb;
    if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char head[12];
    bool found = false;
    if (fread(head, 1, 12, f) == 12 && (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0) &&
        memcmp(head + 8, "WAVE", 4) == 0) {
        for (int chunk = 0; chunk < 64 && !found; chunk++) {
            unsigned char hdr[8];
            if (fread(hdr, 1, 8, f) != 8) break;
            const uint32_t size = (uint32_t)hdr[4] | (uint32_t)hdr[5] << 8 | (uint32_t)hdr[6] << 16 |
                                  (uint32_t)hdr[7] << 24;
            if (memcmp(hdr, "fmt ", 4) == 0) {
                unsigned char body[8];
                if (size < 16 || fread(body, 1, 8, f) != 8) break;
                format->channels = (unsigned)body[2] | (unsigned)body[3] << 8;
                format->sample_rate = (uint32_t)body[4] | (uint32_t)body[5] << 8 | (uint32_t)body[6] << 16 |
                                      (uint32_t)body[7] << 24;
                found = true;
            } else if (fseek(f, (long)size + (long)(size & 1), SEEK_CUR) != 0) {
                break;
            }
        }
    }
    fclose(f);
    return found;
}

// Reads the whole input as interleaved floats on the 1.0 scale. Returns the
// samples or null with the message set.
static float *read_input(const char *in_path, SF_INFO *info) {
    memset(info, 0, sizeof *info);
    SNDFILE *reader = sf_open(in_path, SFM_READ, info);
    if (reader == nullptr) {
        DeclaredFormat declared;
        const bool peeked = peek_wav_format(in_path, &declared);
        if (peeked && declared.channels != 1 && declared.channels != 2) {
            set_error("Unsupported channel count: %u (need 1 or 2)", declared.channels);
        } else if (peeked && declared.sample_rate == 0) {
            set_error("Unsupported sample rate: %u", declared.sample_rate);
        } else {
            set_error("Failed to open input WAV: %s", in_path);
        }
        return nullptr;
    }
    const unsigned ch = (unsigned)info->channels;
    if (ch != 1 && ch != 2) {
        set_error("Unsupported channel count: %u (need 1 or 2)", ch);
        sf_close(reader);
        return nullptr;
    }
    if (info->samplerate <= 0) {
        set_error("Unsupported sample rate: %u", (unsigned)info->samplerate);
        sf_close(reader);
        return nullptr;
    }
    const uint64_t frames = info->frames > 0 ? (uint64_t)info->frames : 0;
    const uint64_t samples = frames * ch;
    float *data = samples / ch == frames ? (float *)alloc_array(samples, sizeof(float)) : nullptr;
    if (data == nullptr) {
        set_error("Out of memory reading %zu samples", (size_t)samples);
        sf_close(reader);
        return nullptr;
    }
    // Integer encodings arrive divided by their full scale (1.0 scale);
    // float encodings arrive as stored.
    uint64_t got = 0;
    while (got < frames) {
        const sf_count_t n = sf_readf_float(reader, data + got * ch, (sf_count_t)(frames - got));
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    sf_close(reader);
    if (got < frames) {
        set_error("Read only %llu of %llu frames", (unsigned long long)got, (unsigned long long)frames);
        free(data);
        return nullptr;
    }
    info->frames = (sf_count_t)frames;
    return data;
}

// Denoises L samples at 48 kHz on the 16-bit scale into L aligned samples
// on the 1.0 scale, clamped to [-1, 1]. Takes ownership of `in48`. Returns
// null with the message set.
static float *denoise_48k(float *in48, uint64_t L, const FileDenoiseOptions *opt) {
    DenoiserState *st = quelnix_create(opt->model);
    if (st == nullptr) {
        set_error("Failed to create Quelnix state");
        free(in48);
        return nullptr;
    }
    const uint64_t M = (L + FRAME_LEN - 1) / FRAME_LEN;
    const uint64_t total_frames = M + 2;
    const uint64_t padded = total_frames * FRAME_LEN;
    // The 48 kHz signal grows in place into the zero-filled frames, so the
    // largest moment holds only the input and output frames.
    float *frames_in = padded <= (uint64_t)(SIZE_MAX / sizeof(float))
                           ? (float *)realloc(in48, (size_t)padded * sizeof(float))
                           : nullptr;
    if (frames_in == nullptr) {
        set_error("Out of memory allocating processing buffer");
        quelnix_destroy(st);
        free(in48);
        return nullptr;
    }
    memset(frames_in + L, 0, (size_t)(padded - L) * sizeof(float));

    float *frames_out = (float *)alloc_array(padded, sizeof(float));
    if (frames_out == nullptr) {
        set_error("Out of memory allocating output buffer");
        quelnix_destroy(st);
        free(frames_in);
        return nullptr;
    }
    for (uint64_t k = 0; k < total_frames; k++) {
        const float vad = quelnix_process_frame(st, frames_out + k * FRAME_LEN, frames_in + k * FRAME_LEN);
        if (opt->vad_callback != nullptr && k < M) opt->vad_callback(opt->user, k, vad);
        if (opt->progress_callback != nullptr) opt->progress_callback(opt->user, k + 1, total_frames);
    }
    quelnix_destroy(st);

    float *aligned = frames_out + LATENCY;
    const float limit_db = opt->attenuation_limit_db;
    if (opt->limit_attenuation && limit_db >= 0.0f && isfinite(limit_db)) {
        // The denoised signal is the high-pass filtered input with band
        // gains applied; mixing back the same filtered input, aligned, caps
        // the suppression. The filter starts from rest, as in a new state.
        const float a = (float)pow(10.0, -(double)limit_db / 20.0);
        float mem[2] = {0.0f, 0.0f};
        for (uint64_t done = 0; done < L;) {
            const int n = L - done > (uint64_t)FRAME_LEN ? FRAME_LEN : (int)(L - done);
            rnn_biquad(frames_in + done, mem, frames_in + done, b_hp, a_hp, n);
            done += (uint64_t)n;
        }
        for (uint64_t i = 0; i < L; i++) aligned[i] = (1.0f - a) * aligned[i] + a * frames_in[i];
    }
    free(frames_in);

    // Exact division by 32768, back to the 1.0 scale, and clamp.
    for (uint64_t i = 0; i < L; i++) {
        float v = aligned[i] * 3.0517578125e-05f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        aligned[i] = v;
    }
    if (L > 0) memmove(frames_out, aligned, (size_t)L * sizeof(float));
    return frames_out;
}

int denoise_file(const char *in_path, const char *out_path, const FileDenoiseOptions *options,
                 FileDenoiseStats *stats) {
    g_error[0] = '\0';
    if (in_path == nullptr || out_path == nullptr) {
        set_error(in_path == nullptr ? "Failed to open input WAV: %s" : "Failed to open output WAV: %s", "(null)");
        return -1;
    }
    const FileDenoiseOptions *opt = options != nullptr ? options : &DEFAULT_OPTIONS;

    SF_INFO info;
    float *samples = read_input(in_path, &info);
    if (samples == nullptr) return -1;
    const unsigned ch = (unsigned)info.channels;
    const uint32_t R = (uint32_t)info.samplerate;
    const uint64_t F = (uint64_t)info.frames;
    if (stats != nullptr) {
        stats->frames = F;
        stats->sample_rate = R;
        stats->channels = ch;
    }

    float *mono = samples;
    if (ch == 2) {
        mono = (float *)alloc_array(F, sizeof(float));
        if (mono == nullptr) {
            free(samples);
            set_error("Out of memory converting stereo to mono");
            return -1;
        }
        for (uint64_t i = 0; i < F; i++) mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
        free(samples);
    }

    uint64_t L = 0;
    float *in48 = resample(mono, F, R, SAMPLE_RATE, &L);
    free(mono);
    if (in48 == nullptr) {
        set_error("Out of memory resampling to 48kHz");
        return -1;
    }
    for (uint64_t i = 0; i < L; i++) in48[i] *= 32768.0f;

    float *out48 = denoise_48k(in48, L, opt);
    if (out48 == nullptr) return -1;

    uint64_t P = 0;
    float *back = resample(out48, L, SAMPLE_RATE, R, &P);
    free(out48);
    if (back == nullptr) {
        set_error("Out of memory resampling back to %u Hz", R);
        return -1;
    }
    // The output has exactly F frames. The conversion there and back gives
    // F or F + 1 samples at the usual rates; should rounding ever give fewer,
    // the last sample is held.
    const uint64_t W = F;
    if (P < W) {
        float *grown = (float *)realloc(back, (size_t)W * sizeof(float));
        if (grown == nullptr) {
            free(back);
            set_error("Out of memory resampling back to %u Hz", R);
            return -1;
        }
        back = grown;
        for (uint64_t i = P; i < W; i++) back[i] = P > 0 ? back[P - 1] : 0.0f;
    }

    float *interleaved = back;
    if (ch == 2) {
        interleaved = (float *)alloc_array(2 * W, sizeof(float));
        if (interleaved == nullptr) {
            free(back);
            set_error("Out of memory converting mono to stereo");
            return -1;
        }
        for (uint64_t i = 0; i < W; i++) interleaved[2 * i] = interleaved[2 * i + 1] = back[i];
        free(back);
    }

    TempOutput temp;
    if (!temp_output_open(&temp, out_path)) {
        free(interleaved);
        set_error("Failed to open output WAV: %s", out_path);
        return -1;
    }
    SF_INFO out_info;
    memset(&out_info, 0, sizeof out_info);
    out_info.samplerate = (int)R;
    out_info.channels = (int)ch;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *writer = sf_open_fd(temp.fd, SFM_WRITE, &out_info, SF_FALSE);
    if (writer == nullptr) {
        temp_output_discard(&temp);
        free(interleaved);
        set_error("Failed to open output WAV: %s", out_path);
        return -1;
    }

    int16_t *pcm = (int16_t *)alloc_array((uint64_t)ch * W, sizeof(int16_t));
    if (pcm == nullptr) {
        sf_close(writer);
        temp_output_discard(&temp);
        free(interleaved);
        set_error("Out of memory allocating int16 buffer");
        return -1;
    }
    float_to_s16(pcm, interleaved, (size_t)(ch * W));
    free(interleaved);

    uint64_t written = 0;
    while (written < W) {
        const sf_count_t n = sf_writef_short(writer, pcm + written * ch, (sf_count_t)(W - written));
        if (n <= 0) break;
        written += (uint64_t)n;
    }
    free(pcm);
    // Closing writes the final header sizes.
    const int close_status = sf_close(writer);
    if (written < W) {
        temp_output_discard(&temp);
        set_error("Wrote only %llu of %llu frames", (unsigned long long)written, (unsigned long long)W);
        return -1;
    }
    if (close_status != 0 || !temp_output_commit(&temp, out_path)) {
        temp_output_discard(&temp);
        set_error("Failed to write output WAV: %s", out_path);
        return -1;
    }
    return 0;
}

extern "C" int quelnix_process_file(const char *in_path, const char *out_path) {
    return denoise_file(in_path, out_path, nullptr, nullptr);
}
