// quelnix-denoise: denoises WAV files, or a raw stream, from the command
// line.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/common.h"
#include "base/errors.h"
#include "base/owned.h"
#include "file/file_path.h"
#include "file/sound_io.h"
#include "quelnix.h"

namespace {

const char *const PROGRAM = "quelnix-denoise";

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

void print_help(FILE *to) {
    fprintf(to,
            "Usage: %s [options] IN.wav OUT.wav\n"
            "  or:  %s --raw [options] IN OUT\n"
            "\n"
            "Removes background noise from speech. Reads a mono or stereo sound file\n"
            "(WAV, FLAC, ... any format libsndfile reads) of any sample rate from 8 to\n"
            "768 kHz and writes one of the same container, sample format, rate, channel\n"
            "count and length, time-aligned with the input. '-' reads standard input\n"
            "(WAV and other formats that need no seeking) and writes standard output\n"
            "when it is a file or a device (a sound file cannot be written to a pipe).\n"
            "A regular OUT is replaced only when the whole run succeeded, together with\n"
            "the VAD file; a device or FIFO is written directly. IN and OUT may be the\n"
            "same file; no other two paths may.\n"
            "\n"
            "Options:\n"
            "  -m, --model FILE             use the model blob FILE instead of the\n"
            "                               built-in model\n"
            "  -8, --int8                   use the built-in model's int8 form (about\n"
            "                               twice as fast, the same quality within a\n"
            "                               small margin)\n"
            "  -t, --type wav|flac|aiff|caf|ogg|same\n"
            "                               container of OUT (same: the input's)\n"
            "      --format s16|s24|s32|f32|same\n"
            "                               sample format of OUT (same: the input's)\n"
            "  -v, --vad FILE.csv           ('-' for standard output) write the\n"
            "                               voice-activity probability of every\n"
            "                               10 ms frame, one line per frame:\n"
            "                               start time in seconds,probability (stereo\n"
            "                               channels apart: the larger of the two)\n"
            "  -a, --attenuation-limit DB   suppress noise by at most DB decibels (DB >= 0):\n"
            "                               out = (1 - a) * denoised + a * input, where\n"
            "                               a = 10^(-DB/20) and input is the high-pass\n"
            "                               filtered input, time-aligned; every band is\n"
            "                               kept at no less than a times its level, and\n"
            "                               DB = 0 passes the filtered input through\n"
            "  -c, --channels separate|mix  stereo files: denoise each channel on its own\n"
            "                               (separate, the default) or the mono mix,\n"
            "                               written to both channels (mix)\n"
            "  -r, --raw                    stream raw little-endian audio, '-' for\n"
            "                               stdin/stdout; each 10 ms block is written as\n"
            "                               soon as it is processed, so the output lags\n"
            "                               the input by the stream latency (1440 samples,\n"
            "                               30 ms, at 48 kHz) and has the input's length\n"
            "                               (the last 30 ms of input are not represented)\n"
            "      --rate HZ                raw: sample rate, 8000 to 192000 (48000)\n"
            "  -c, --channels 1|2           raw: interleaved channels (1)\n"
            "      --format s16|s24|f32     raw: signed 16 or 24-bit, or 32-bit float\n"
            "                               samples (s16)\n"
            "  -q, --quiet                  no progress line and no summary\n"
            "  -h, --help                   show this help and exit\n"
            "  -V, --version                show the version and exit\n"
            "\n"
            "A progress line (share done, time elapsed, time left) is shown on stderr\n"
            "when it is a terminal and the input is longer than a few seconds; a\n"
            "one-line summary (audio duration, processing time, real-time factor)\n"
            "follows unless --quiet is given. Failures name the system's reason after\n"
            "the message.\n"
            "\n"
            "Exit status: 0 on success, 1 when processing fails, 2 on bad usage.\n",
            PROGRAM, PROGRAM);
}

int usage_error(const char *format, const char *arg) {
    fprintf(stderr, "%s: ", PROGRAM);
    fprintf(stderr, format, arg);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", PROGRAM);
    return EXIT_USAGE;
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// -------------------------------------------------------------- progress

// Shown only for inputs longer than this many 10 ms frames (5 s); for an
// input of unknown length, once that much has been processed.
const uint64_t PROGRESS_MIN_FRAMES = 500;
// A total of frames the file path does not know yet.
const uint64_t UNKNOWN_TOTAL = UINT64_MAX;

struct Progress {
    bool enabled;
    bool drawn;
    double start;       // now_seconds() when processing began
    double last_drawn;  // when the line was last drawn
    int last_percent;
};

// "m:ss" (or "h:mm:ss") of a duration in seconds.
std::string clock_text(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) seconds = 0;
    const long t = (long)(seconds + 0.5);
    char text[32];
    if (t >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", t / 60, t % 60);
    return text;
}

// One line, redrawn in place: the bar, the share done, the time taken and
// the time left estimated from the pace so far. Without a known total: the
// audio done and the time taken.
void draw_progress(Progress *p, uint64_t done, uint64_t total) {
    if (!p->enabled) return;
    const double now = now_seconds();
    const double elapsed = now - p->start;
    if (total == UNKNOWN_TOTAL) {
        if (done <= PROGRESS_MIN_FRAMES || now - p->last_drawn < 0.1) return;
        fprintf(stderr, "\r%.1f s of audio, %s elapsed   ", (double)done * 0.01, clock_text(elapsed).c_str());
    } else {
        if (total <= PROGRESS_MIN_FRAMES) return;
        const int percent = (int)(done * 100 / total);
        if (percent == p->last_percent && now - p->last_drawn < 0.5) return;
        p->last_percent = percent;
        const int width = 30;
        const int filled = percent * width / 100;
        char bar[width + 1];
        for (int i = 0; i < width; i++) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        const double left = done > 0 ? elapsed * (double)(total - done) / (double)done : 0.0;
        fprintf(stderr, "\r[%s] %3d%%  %s elapsed, %s left   ", bar, percent, clock_text(elapsed).c_str(),
                clock_text(left).c_str());
    }
    p->last_drawn = now;
    fflush(stderr);
    p->drawn = true;
}

void clear_progress(Progress *p) {
    if (p->drawn) fprintf(stderr, "\r%*s\r", 72, "");
    p->drawn = false;
}

// ------------------------------------------------------------ callbacks

// The VAD file: written to its output target while the audio is processed,
// and put in place only with the audio output.
struct VadOutput {
    OutputFile target;
    FILE *stream = nullptr;
    bool failed = false;
    int error = 0;

    bool open(const char *path) {
        if (!target.open(path)) return false;
        const int fd = fcntl(target.fd, F_DUPFD_CLOEXEC, 3);
        stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (stream == nullptr && fd >= 0) close(fd);
        return stream != nullptr;
    }
    // Everything written and durable; false when any line failed.
    bool finish() {
        if (stream != nullptr) {
            if (fflush(stream) != 0 || ferror(stream)) note_failure();
            if (fclose(stream) != 0) note_failure();
            stream = nullptr;
            if (!target.finish()) note_failure();
        }
        return !failed;
    }
    void note_failure() {
        if (!failed) error = errno;
        failed = true;
    }
};

struct Session {
    VadOutput *vad;
    Progress progress;
};

void on_vad(void *user, uint64_t frame_index, float probability) {
    Session *s = (Session *)user;
    if (s->vad == nullptr || s->vad->stream == nullptr) return;
    if (fprintf(s->vad->stream, "%.2f,%.6f\n", (double)frame_index * 0.01, (double)probability) < 0)
        s->vad->note_failure();
}

// The file path's last step before its output goes into place: the VAD
// file must be complete too.
bool vad_before_commit(void *user) {
    Session *s = (Session *)user;
    return s->vad == nullptr || s->vad->finish();
}

void on_progress(void *user, uint64_t done, uint64_t total) {
    draw_progress(&((Session *)user)->progress, done, total);
}

// The library's message, with the system's reason after a colon.
void print_failure() {
    const char *reason = error_reason();
    if (reason[0] != '\0')
        fprintf(stderr, "%s: %s: %s\n", PROGRAM, quelnix_get_error(), reason);
    else
        fprintf(stderr, "%s: %s\n", PROGRAM, quelnix_get_error());
}

// Refuses two paths of one run that name the same file (device and inode,
// so links and other spellings are caught), before anything is opened for
// writing. The one pair allowed is the input with the audio output of a
// file run: the input is read before the output replaces it. Returns the
// exit status to end with, or -1 to go on.
int refuse_colliding_paths(const char *in_path, const char *out_path, const char *vad_path, const char *model_path,
                           bool raw) {
    struct Named {
        const char *option;
        const char *path;
        bool written;
        FileIdentity id;
        bool known;
    } paths[] = {{"the input", in_path, false, {}, false},
                 {"the output", out_path, true, {}, false},
                 {"--vad", vad_path, true, {}, false},
                 {"--model", model_path, false, {}, false}};
    for (Named &p : paths) {
        if (p.path == nullptr) continue;
        p.known = p.written ? output_identity(p.path, &p.id) : input_identity(p.path, &p.id);
    }
    for (int i = 0; i < 4; i++) {
        for (int j = i + 1; j < 4; j++) {
            const Named &a = paths[i], &b = paths[j];
            if (!a.known || !b.known || !(a.written || b.written) || !(a.id == b.id)) continue;
            if (i == 0 && j == 1 && !raw) continue;
            fprintf(stderr, "%s: %s (%s) and %s (%s) are the same file; nothing was written\n", PROGRAM, a.option,
                    a.path, b.option, b.path);
            return EXIT_USAGE;
        }
    }
    return -1;
}

void print_summary(const char *what, double audio_seconds, double elapsed) {
    const double rtf = audio_seconds > 0 ? elapsed / audio_seconds : 0.0;
    fprintf(stderr, "%s: %.2f s of audio in %.3f s, real-time factor %.4f", what, audio_seconds, elapsed, rtf);
    if (elapsed > 0 && audio_seconds > 0) fprintf(stderr, " (%.1fx real time)", audio_seconds / elapsed);
    fputc('\n', stderr);
}

// ------------------------------------------------------------ raw stream

enum RawFormat { RAW_S16, RAW_S24, RAW_F32 };

struct RawLayout {
    int rate;
    int channels;
    RawFormat format;
    int bytes() const { return format == RAW_S16 ? 2 : format == RAW_S24 ? 3 : 4; }
};

// Frames per read: 10 ms, the length of the denoiser's frame.
constexpr int RAW_MAX_BLOCK = 192000 / 100;

// Reads up to `frames` little-endian frames into interleaved floats on the
// [-1, 1] scale; returns the whole frames read (a partial last frame is
// dropped).
size_t read_block(FILE *in, const RawLayout &l, float *x, size_t frames) {
    unsigned char bytes[RAW_MAX_BLOCK * 2 * 4];
    const size_t frame_bytes = (size_t)l.channels * (size_t)l.bytes();
    const size_t want = frames * frame_bytes;
    size_t got = 0;
    while (got < want) {
        const size_t n = fread(bytes + got, 1, want - got, in);
        if (n == 0) break;
        got += n;
    }
    const size_t samples = got / frame_bytes * (size_t)l.channels;
    for (size_t i = 0; i < samples; i++) {
        const unsigned char *b = bytes + i * (size_t)l.bytes();
        if (l.format == RAW_S16) {
            x[i] = (float)(int16_t)(uint16_t)(b[0] | b[1] << 8) * (1.0f / 32768.0f);
        } else if (l.format == RAW_S24) {
            const int32_t v = (int32_t)((uint32_t)b[0] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 24) >> 8;
            x[i] = (float)v * (1.0f / 8388608.0f);
        } else {
            const uint32_t u = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            memcpy(&x[i], &u, 4);
        }
    }
    return samples / (size_t)l.channels;
}

// Writes interleaved frames in the layout: 16 and 24 bits clamp to [-1, 1]
// and round as every written file does; 32-bit float as it is.
bool write_block(FILE *out, const RawLayout &l, const float *y, size_t frames) {
    unsigned char bytes[RAW_MAX_BLOCK * 2 * 4];
    const size_t samples = frames * (size_t)l.channels;
    if (l.format == RAW_S16) {
        int16_t pcm[RAW_MAX_BLOCK * 2];
        float_to_s16(pcm, y, samples);
        for (size_t i = 0; i < samples; i++) {
            bytes[2 * i] = (unsigned char)((uint16_t)pcm[i] & 0xff);
            bytes[2 * i + 1] = (unsigned char)((uint16_t)pcm[i] >> 8);
        }
    } else if (l.format == RAW_S24) {
        for (size_t i = 0; i < samples; i++) {
            const float v = y[i] != y[i] ? 0.0f : y[i] > 1.0f ? 1.0f : y[i] < -1.0f ? -1.0f : y[i];
            const uint32_t u = (uint32_t)(int32_t)lrint((double)v * 8388607.0);
            for (int k = 0; k < 3; k++) bytes[3 * i + k] = (unsigned char)(u >> (8 * k));
        }
    } else {
        for (size_t i = 0; i < samples; i++) {
            uint32_t u;
            memcpy(&u, &y[i], 4);
            for (int k = 0; k < 4; k++) bytes[4 * i + k] = (unsigned char)(u >> (8 * k));
        }
    }
    const size_t n = samples * (size_t)l.bytes();
    return fwrite(bytes, 1, n, out) == n && fflush(out) == 0;
}

void report_vad(QuelnixStream *stream, const FileDenoiseOptions *opt, uint64_t *frames) {
    float vad[64];
    int n;
    while ((n = quelnix_stream_read_vad(stream, vad, 64)) > 0) {
        for (int i = 0; i < n; i++, ++*frames)
            if (opt->vad_callback != nullptr) opt->vad_callback(opt->user, *frames, vad[i]);
    }
}

// Reads 10-ms blocks until the input ends, each denoised and written at
// once; *frames counts the frames read. EXIT_FAILED when a write failed
// (errno says why), otherwise EXIT_OK: a read error ends the input.
int stream_raw_blocks(QuelnixStream *stream, FILE *in, FILE *out, const RawLayout &layout,
                      const FileDenoiseOptions *opt, uint64_t *frames) {
    const size_t block = (size_t)(layout.rate / 100);
    uint64_t vad_frames = 0;
    float x[RAW_MAX_BLOCK * 2];
    for (;;) {
        const size_t got = read_block(in, layout, x, block);
        if (got == 0) return EXIT_OK;
        quelnix_stream_process(stream, x, x, (int)got);
        report_vad(stream, opt, &vad_frames);
        if (!write_block(out, layout, x, got)) return EXIT_FAILED;
        *frames += got;
        if (got < block) return EXIT_OK;
    }
}

// Streams 10-ms blocks through a stream, each written as soon as it is
// processed: the output lags the input by the stream's latency and has the
// input's length. Returns the exit status.
int run_raw(const char *in_name, const char *out_name, const RawLayout &layout, const FileDenoiseOptions *opt,
            bool quiet) {
    QuelnixStreamOptions so;
    quelnix_stream_options_init(&so);
    so.model = opt->model;
    if (opt->limit_attenuation) so.attenuation_limit_db = opt->attenuation_limit_db;
    StreamPtr owned_stream(quelnix_stream_create(layout.rate, layout.channels, &so));
    QuelnixStream *stream = owned_stream.get();
    if (stream == nullptr) {
        fprintf(stderr, "%s: %s\n", PROGRAM, quelnix_get_error());
        return EXIT_FAILED;
    }
    const bool from_stdin = strcmp(in_name, "-") == 0;
    FilePtr owned_in(from_stdin ? nullptr : fopen(in_name, "rb"));
    FILE *in = from_stdin ? stdin : owned_in.get();
    if (in == nullptr) {
        fprintf(stderr, "%s: cannot open %s: %s\n", PROGRAM, in_name, strerror(errno));
        return EXIT_FAILED;
    }
    // A regular file is written to a temporary file and put in place at the
    // end, with the VAD file, only when everything succeeded.
    OutputFile target;
    FilePtr out;
    if (target.open(out_name)) {
        const int fd = fcntl(target.fd, F_DUPFD_CLOEXEC, 3);
        out.reset(fd >= 0 ? fdopen(fd, "wb") : nullptr);
        if (out == nullptr && fd >= 0) close(fd);
    }
    if (out == nullptr) {
        fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, out_name, strerror(errno));
        return EXIT_FAILED;
    }

    const double start = now_seconds();
    uint64_t frames = 0;
    int status = stream_raw_blocks(stream, in, out.get(), layout, opt, &frames);
    if (status != EXIT_OK) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_name, strerror(errno));
    } else if (ferror(in)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", PROGRAM, in_name, strerror(errno));
        status = EXIT_FAILED;
    }
    const double elapsed = now_seconds() - start;
    owned_stream.reset();
    owned_in.reset();
    const bool closed = fclose(out.release()) == 0;
    if (status == EXIT_OK && (!closed || !target.finish())) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_name, strerror(errno));
        status = EXIT_FAILED;
    }
    if (status == EXIT_OK && !vad_before_commit(opt->user)) status = EXIT_FAILED;  // main says why
    if (status == EXIT_OK && !target.commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_name, strerror(errno));
        status = EXIT_FAILED;
    }
    if (status == EXIT_OK && !quiet) print_summary(in_name, (double)frames / (double)layout.rate, elapsed);
    return status;
}

// ---------------------------------------------------------- file format

// The libsndfile container named by --type, or 0.
int file_type(const char *name) {
    static const struct {
        const char *name;
        int type;
    } types[] = {{"wav", SF_FORMAT_WAV},
                 {"flac", SF_FORMAT_FLAC},
                 {"aiff", SF_FORMAT_AIFF},
                 {"caf", SF_FORMAT_CAF},
                 {"ogg", SF_FORMAT_OGG}};
    for (const auto &t : types)
        if (strcmp(name, t.name) == 0) return t.type;
    return 0;
}

// The written file's format from --type and --format: each part the user
// leaves out (or gives as "same") is the input's own. False for a name
// neither knows.
bool output_format_from(const char *type, const char *sample, int *format) {
    int wanted = FILE_FORMAT_SAME_AS_INPUT;
    if (type != nullptr && strcmp(type, "same") != 0) {
        const int t = file_type(type);
        if (t == 0) return false;
        wanted |= t;
    }
    if (sample != nullptr && strcmp(sample, "same") != 0) {
        static const struct {
            const char *name;
            int sub;
        } subs[] = {
            {"s16", SF_FORMAT_PCM_16}, {"s24", SF_FORMAT_PCM_24}, {"s32", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT}};
        int sub = 0;
        for (const auto &k : subs)
            if (strcmp(sample, k.name) == 0) sub = k.sub;
        if (sub == 0) return false;
        wanted |= sub;
    }
    *format = wanted;
    return true;
}

// ------------------------------------------------------ the command line

// What the command line asks for.
struct Arguments {
    const char *model_path = nullptr;
    const char *vad_path = nullptr;
    const char *channels_arg = nullptr, *rate_arg = nullptr, *format_arg = nullptr, *type_arg = nullptr;
    const char *in_path = nullptr, *out_path = nullptr;
    bool raw = false, quiet = false, int8 = false;
    RawLayout layout = {SAMPLE_RATE, 1, RAW_S16};
    FileDenoiseOptions opt = {};
};

// Parse steps return this to go on, or the exit status to stop with.
constexpr int PROCEED = -1;

// The options and the two paths.
int parse_options(int argc, char **argv, Arguments *args) {
    static const struct option long_options[] = {
        {"model", required_argument, nullptr, 'm'},
        {"int8", no_argument, nullptr, '8'},
        {"vad", required_argument, nullptr, 'v'},
        {"attenuation-limit", required_argument, nullptr, 'a'},
        {"raw", no_argument, nullptr, 'r'},
        {"channels", required_argument, nullptr, 'c'},
        {"rate", required_argument, nullptr, 'R'},
        {"format", required_argument, nullptr, 'F'},
        {"type", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":m:8v:a:rc:t:qhV", long_options, nullptr)) != -1) {
        switch (c) {
            case 'm': args->model_path = optarg; break;
            case '8': args->int8 = true; break;
            case 'v': args->vad_path = optarg; break;
            case 'a': {
                char *end = nullptr;
                errno = 0;
                const double db = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || errno != 0 || !isfinite(db) || db < 0.0 || db > 1000.0)
                    return usage_error("invalid attenuation limit '%s' (need decibels, 0 to 1000)", optarg);
                args->opt.limit_attenuation = true;
                args->opt.attenuation_limit_db = (float)db;
                break;
            }
            case 'r': args->raw = true; break;
            case 'c': args->channels_arg = optarg; break;
            case 'R': args->rate_arg = optarg; break;
            case 'F': args->format_arg = optarg; break;
            case 't': args->type_arg = optarg; break;
            case 'q': args->quiet = true; break;
            case 'h': print_help(stdout); return EXIT_OK;
            case 'V': printf("%s %s\n", PROGRAM, QUELNIX_VERSION_STRING); return EXIT_OK;
            case ':': {
                const char short_name[3] = {'-', (char)optopt, '\0'};
                return usage_error("option '%s' needs an argument", optopt != 0 ? short_name : argv[optind - 1]);
            }
            default: {
                const char short_name[3] = {'-', (char)optopt, '\0'};
                return usage_error("unknown option '%s'", optopt != 0 ? short_name : argv[optind - 1]);
            }
        }
    }
    if (argc - optind != 2) {
        return usage_error("%s", argc - optind < 2 ? "missing input or output file" : "too many arguments");
    }
    args->in_path = argv[optind];
    args->out_path = argv[optind + 1];
    return PROCEED;
}

// --rate, --channels and --format of a raw stream.
int parse_raw_layout(Arguments *args) {
    RawLayout &layout = args->layout;
    if (args->rate_arg != nullptr) {
        char *end = nullptr;
        errno = 0;
        const long rate = strtol(args->rate_arg, &end, 10);
        if (end == args->rate_arg || *end != '\0' || errno != 0 || rate < 8000 || rate > 192000)
            return usage_error("invalid rate '%s' (need hertz, 8000 to 192000)", args->rate_arg);
        layout.rate = (int)rate;
    }
    if (args->channels_arg != nullptr) {
        if (strcmp(args->channels_arg, "1") != 0 && strcmp(args->channels_arg, "2") != 0)
            return usage_error("invalid channel count '%s' for --raw (need 1 or 2)", args->channels_arg);
        layout.channels = args->channels_arg[0] - '0';
    }
    if (args->format_arg != nullptr) {
        if (strcmp(args->format_arg, "s16") == 0)
            layout.format = RAW_S16;
        else if (strcmp(args->format_arg, "s24") == 0)
            layout.format = RAW_S24;
        else if (strcmp(args->format_arg, "f32") == 0)
            layout.format = RAW_F32;
        else
            return usage_error("invalid format '%s' (need s16, s24 or f32)", args->format_arg);
    }
    return PROCEED;
}

// --type, --format and --channels of a sound file.
int parse_file_layout(Arguments *args) {
    if (!output_format_from(args->type_arg, args->format_arg, &args->opt.output_format))
        return usage_error("%s", args->type_arg != nullptr && file_type(args->type_arg) == 0
                                     ? "invalid type (need wav, flac, aiff, caf, ogg or same)"
                                     : "invalid format (need s16, s24, s32, f32 or same)");
    // Stereo files are denoised channel by channel unless asked to mix.
    args->opt.separate_channels = true;
    if (args->channels_arg != nullptr) {
        if (strcmp(args->channels_arg, "mix") == 0)
            args->opt.separate_channels = false;
        else if (strcmp(args->channels_arg, "separate") != 0)
            return usage_error("invalid channel mode '%s' (need separate or mix)", args->channels_arg);
    }
    return PROCEED;
}

// The options that depend on --raw, then the ones that exclude each other.
int check_arguments(Arguments *args) {
    if (!args->raw && args->rate_arg != nullptr) return usage_error("'%s' needs --raw", "--rate");
    if (args->raw && args->type_arg != nullptr) return usage_error("'%s' is for files, not --raw", "--type");
    const int layout = args->raw ? parse_raw_layout(args) : parse_file_layout(args);
    if (layout != PROCEED) return layout;
    if (args->int8 && args->model_path != nullptr) return usage_error("%s", "--int8 and --model exclude each other");
    return PROCEED;
}

// The model asked for, tried by making one state from it, so that a
// refused model is reported before any output is created. Null in *model
// stands for the built-in model.
int load_model(const Arguments &args, ModelPtr *model) {
    if (args.int8) model->reset(quelnix_model_builtin_int8());
    if (args.model_path == nullptr) return PROCEED;
    model->reset(quelnix_model_from_filename(args.model_path));
    StatePtr probe(*model != nullptr ? quelnix_create(model->get()) : nullptr);
    if (probe == nullptr) {
        fprintf(stderr, "%s: %s: %s: %s\n", PROGRAM, args.model_path,
                *model == nullptr ? "cannot read the model file" : "not a usable model", quelnix_get_error());
        return EXIT_FAILED;
    }
    return PROCEED;
}

// Denoises a sound file through the library's file path. Returns the exit
// status.
int run_file(const Arguments &args, Session *session, const VadOutput &vad) {
    FileDenoiseStats stats;
    memset(&stats, 0, sizeof stats);
    const double start = now_seconds();
    session->progress.start = start;
    const int result = denoise_file(args.in_path, args.out_path, &args.opt, &stats);
    const double elapsed = now_seconds() - start;
    clear_progress(&session->progress);
    if (result != 0) {
        // A VAD failure stopped the file path: it is reported below.
        if (!vad.failed) print_failure();
        return EXIT_FAILED;
    }
    if (!args.quiet)
        print_summary(args.in_path, stats.sample_rate > 0 ? (double)stats.frames / stats.sample_rate : 0.0, elapsed);
    return EXIT_OK;
}

// Puts the VAD file in place when the run succeeded. Returns the exit status.
int finish_vad(const char *vad_path, VadOutput *vad, int status) {
    if (!vad->finish() || (status == EXIT_OK && !vad->target.commit())) {
        if (!vad->failed) vad->note_failure();
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, vad_path, strerror(vad->error));
        return EXIT_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Arguments args;
    int step = parse_options(argc, argv, &args);
    if (step == PROCEED) step = check_arguments(&args);
    if (step != PROCEED) return step;

    const int collided = refuse_colliding_paths(args.in_path, args.out_path, args.vad_path, args.model_path, args.raw);
    if (collided >= 0) return collided;

    ModelPtr model;
    step = load_model(args, &model);
    if (step != PROCEED) return step;

    Session session;
    memset(&session, 0, sizeof session);
    session.progress.enabled = !args.quiet && !args.raw && isatty(STDERR_FILENO);
    session.progress.last_percent = -1;
    VadOutput vad;
    if (args.vad_path != nullptr) {
        if (!vad.open(args.vad_path)) {
            fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, args.vad_path, strerror(errno));
            return EXIT_FAILED;
        }
        session.vad = &vad;
        args.opt.vad_callback = on_vad;
    }
    args.opt.model = model.get();
    args.opt.progress_callback = on_progress;
    args.opt.before_commit = vad_before_commit;
    args.opt.user = &session;

    int status = args.raw ? run_raw(args.in_path, args.out_path, args.layout, &args.opt, args.quiet)
                          : run_file(args, &session, vad);
    if (args.vad_path != nullptr) status = finish_vad(args.vad_path, &vad, status);
    return status;
}
