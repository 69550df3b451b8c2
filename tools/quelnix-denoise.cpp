// quelnix-denoise: denoises WAV files, or a raw 48 kHz stream, from the
// command line.
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "quelnix.h"
#include "quelnix_file.h"
#include "quelnix_fileio.h"

namespace {

const char *const PROGRAM = "quelnix-denoise";

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

void print_help(FILE *to) {
    fprintf(to,
            "Usage: %s [options] IN.wav OUT.wav\n"
            "  or:  %s --raw [options] IN OUT\n"
            "\n"
            "Removes background noise from speech. Reads a mono or stereo WAV file of\n"
            "any sample rate and sample format and writes a 16-bit PCM WAV file with the\n"
            "same rate, channel count and length, time-aligned with the input (stereo\n"
            "input is denoised as its mono mix, written to both channels). OUT is\n"
            "replaced only when the whole file was written; IN and OUT may be the same.\n"
            "\n"
            "Options:\n"
            "  -m, --model FILE             use the model blob FILE instead of the\n"
            "                               built-in model\n"
            "  -v, --vad FILE.csv           write the voice-activity probability of every\n"
            "                               10 ms frame, one line per frame:\n"
            "                               start time in seconds,probability\n"
            "  -a, --attenuation-limit DB   suppress noise by at most DB decibels (DB >= 0):\n"
            "                               out = (1 - a) * denoised + a * input, where\n"
            "                               a = 10^(-DB/20) and input is the high-pass\n"
            "                               filtered input, time-aligned; every band is\n"
            "                               kept at no less than a times its level, and\n"
            "                               DB = 0 passes the filtered input through\n"
            "  -r, --raw                    stream raw audio: 48 kHz mono signed 16-bit\n"
            "                               little-endian samples, '-' for stdin/stdout;\n"
            "                               each 10 ms frame is written as soon as it is\n"
            "                               processed, so the output lags the input by\n"
            "                               960 samples (20 ms) and has the input's length\n"
            "                               (the last 20 ms of input are not represented)\n"
            "  -q, --quiet                  no progress bar and no summary\n"
            "  -h, --help                   show this help and exit\n"
            "  -V, --version                show the version and exit\n"
            "\n"
            "A progress bar is shown on stderr when it is a terminal and the input is\n"
            "longer than a few seconds; a one-line summary (audio duration, processing\n"
            "time, real-time factor) follows unless --quiet is given.\n"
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

// Shown only for inputs longer than this many 10 ms frames (5 s).
const uint64_t PROGRESS_MIN_FRAMES = 500;

struct Progress {
    bool enabled;
    bool drawn;
    int last_percent;
};

void draw_progress(Progress *p, uint64_t done, uint64_t total) {
    if (!p->enabled || total <= PROGRESS_MIN_FRAMES) return;
    const int percent = (int)(done * 100 / total);
    if (percent == p->last_percent) return;
    p->last_percent = percent;
    const int width = 40;
    const int filled = percent * width / 100;
    char bar[width + 1];
    for (int i = 0; i < width; i++) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    fprintf(stderr, "\r[%s] %3d%%", bar, percent);
    fflush(stderr);
    p->drawn = true;
}

void clear_progress(Progress *p) {
    if (p->drawn) fprintf(stderr, "\r%*s\r", 48, "");
    p->drawn = false;
}

// ------------------------------------------------------------ callbacks

struct Session {
    FILE *vad_file;
    bool vad_failed;
    Progress progress;
};

void on_vad(void *user, uint64_t frame_index, float probability) {
    Session *s = (Session *)user;
    if (s->vad_file == nullptr) return;
    if (fprintf(s->vad_file, "%.2f,%.6f\n", (double)frame_index * 0.01, (double)probability) < 0)
        s->vad_failed = true;
}

void on_progress(void *user, uint64_t done, uint64_t total) {
    draw_progress(&((Session *)user)->progress, done, total);
}

void print_summary(const char *what, double audio_seconds, double elapsed) {
    const double rtf = audio_seconds > 0 ? elapsed / audio_seconds : 0.0;
    fprintf(stderr, "%s: %.2f s of audio in %.3f s, real-time factor %.4f", what, audio_seconds, elapsed, rtf);
    if (elapsed > 0 && audio_seconds > 0) fprintf(stderr, " (%.1fx real time)", audio_seconds / elapsed);
    fputc('\n', stderr);
}

// ------------------------------------------------------------ raw stream

// Reads up to FRAME_LEN little-endian 16-bit samples; returns how many.
size_t read_frame(FILE *in, float *frame) {
    unsigned char bytes[2 * FRAME_LEN];
    size_t got = 0;
    while (got < sizeof bytes) {
        const size_t n = fread(bytes + got, 1, sizeof bytes - got, in);
        if (n == 0) break;
        got += n;
    }
    const size_t samples = got / 2;
    for (size_t i = 0; i < samples; i++) {
        const int16_t v = (int16_t)(uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        frame[i] = (float)v;
    }
    for (size_t i = samples; i < FRAME_LEN; i++) frame[i] = 0.0f;
    return samples;
}

bool write_frame(FILE *out, const float *frame, size_t count) {
    float scaled[FRAME_LEN];
    int16_t pcm[FRAME_LEN];
    unsigned char bytes[2 * FRAME_LEN];
    for (size_t i = 0; i < count; i++) scaled[i] = frame[i] * 3.0517578125e-05f;
    float_to_s16(pcm, scaled, count);
    for (size_t i = 0; i < count; i++) {
        bytes[2 * i] = (unsigned char)((uint16_t)pcm[i] & 0xff);
        bytes[2 * i + 1] = (unsigned char)((uint16_t)pcm[i] >> 8);
    }
    return fwrite(bytes, 1, 2 * count, out) == 2 * count && fflush(out) == 0;
}

// Streams frames through one state. The attenuation limit mixes in the
// filtered input of two frames earlier, which is what the output frame
// reproduces. Returns the exit status.
int run_raw(const char *in_name, const char *out_name, DenoiserModel *model, const FileDenoiseOptions *opt,
            bool quiet) {
    FILE *in = strcmp(in_name, "-") == 0 ? stdin : fopen(in_name, "rb");
    if (in == nullptr) {
        fprintf(stderr, "%s: cannot open %s: %s\n", PROGRAM, in_name, strerror(errno));
        return EXIT_FAILED;
    }
    FILE *out = strcmp(out_name, "-") == 0 ? stdout : fopen(out_name, "wb");
    if (out == nullptr) {
        fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, out_name, strerror(errno));
        if (in != stdin) fclose(in);
        return EXIT_FAILED;
    }
    DenoiserState *st = quelnix_create(model);
    if (st == nullptr) {
        fprintf(stderr, "%s: Failed to create Quelnix state\n", PROGRAM);
        if (in != stdin) fclose(in);
        if (out != stdout) fclose(out);
        return EXIT_FAILED;
    }
    const bool limit = opt->limit_attenuation;
    const float a = limit ? (float)pow(10.0, -(double)opt->attenuation_limit_db / 20.0) : 0.0f;
    float hp_mem[2] = {0.0f, 0.0f};
    // Filtered input frames n-2, n-1 and n, oldest first.
    float filtered[3][FRAME_LEN];
    memset(filtered, 0, sizeof filtered);

    const double start = now_seconds();
    uint64_t frames = 0, samples_total = 0;
    int status = EXIT_OK;
    float frame[FRAME_LEN], result[FRAME_LEN];
    for (;;) {
        const size_t got = read_frame(in, frame);
        if (got == 0) break;
        const float vad = quelnix_process_frame(st, result, frame);
        if (opt->vad_callback != nullptr) opt->vad_callback(opt->user, frames, vad);
        if (limit) {
            memmove(filtered[0], filtered[1], sizeof filtered[0] * 2);
            rnn_biquad(filtered[2], hp_mem, frame, b_hp, a_hp, FRAME_LEN);
            for (int i = 0; i < FRAME_LEN; i++) result[i] = (1.0f - a) * result[i] + a * filtered[0][i];
        }
        if (!write_frame(out, result, got)) {
            fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_name, strerror(errno));
            status = EXIT_FAILED;
            break;
        }
        frames++;
        samples_total += got;
        if (got < FRAME_LEN) break;
    }
    if (status == EXIT_OK && ferror(in)) {
        fprintf(stderr, "%s: cannot read %s\n", PROGRAM, in_name);
        status = EXIT_FAILED;
    }
    const double elapsed = now_seconds() - start;
    quelnix_destroy(st);
    if (in != stdin) fclose(in);
    if (out != stdout && fclose(out) != 0 && status == EXIT_OK) {
        fprintf(stderr, "%s: cannot write %s\n", PROGRAM, out_name);
        status = EXIT_FAILED;
    }
    if (status == EXIT_OK && !quiet) print_summary(in_name, (double)samples_total / (double)SAMPLE_RATE, elapsed);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option long_options[] = {
        {"model", required_argument, nullptr, 'm'},
        {"vad", required_argument, nullptr, 'v'},
        {"attenuation-limit", required_argument, nullptr, 'a'},
        {"raw", no_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char *model_path = nullptr;
    const char *vad_path = nullptr;
    bool raw = false, quiet = false;
    FileDenoiseOptions opt;
    memset(&opt, 0, sizeof opt);

    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":m:v:a:rqhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'm': model_path = optarg; break;
        case 'v': vad_path = optarg; break;
        case 'a': {
            char *end = nullptr;
            errno = 0;
            const double db = strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !isfinite(db) || db < 0.0 || db > 1000.0)
                return usage_error("invalid attenuation limit '%s' (need decibels, 0 to 1000)", optarg);
            opt.limit_attenuation = true;
            opt.attenuation_limit_db = (float)db;
            break;
        }
        case 'r': raw = true; break;
        case 'q': quiet = true; break;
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
    const char *in_path = argv[optind];
    const char *out_path = argv[optind + 1];
    if (!raw && (strcmp(in_path, "-") == 0 || strcmp(out_path, "-") == 0))
        return usage_error("%s", "'-' (standard input/output) needs --raw");

    DenoiserModel *model = nullptr;
    if (model_path != nullptr) {
        model = quelnix_model_from_filename(model_path);
        DenoiserState *probe = model != nullptr ? quelnix_create(model) : nullptr;
        if (probe == nullptr) {
            fprintf(stderr, "%s: %s: %s\n", PROGRAM, model_path,
                    model == nullptr ? "cannot read the model file" : "not a usable model");
            quelnix_model_free(model);
            return EXIT_FAILED;
        }
        quelnix_destroy(probe);
    }

    Session session;
    memset(&session, 0, sizeof session);
    session.progress.enabled = !quiet && !raw && isatty(STDERR_FILENO);
    session.progress.last_percent = -1;
    if (vad_path != nullptr) {
        session.vad_file = fopen(vad_path, "w");
        if (session.vad_file == nullptr) {
            fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, vad_path, strerror(errno));
            quelnix_model_free(model);
            return EXIT_FAILED;
        }
        opt.vad_callback = on_vad;
    }
    opt.model = model;
    opt.progress_callback = on_progress;
    opt.user = &session;

    int status;
    if (raw) {
        status = run_raw(in_path, out_path, model, &opt, quiet);
    } else {
        FileDenoiseStats stats;
        memset(&stats, 0, sizeof stats);
        const double start = now_seconds();
        const int result = denoise_file(in_path, out_path, &opt, &stats);
        const double elapsed = now_seconds() - start;
        clear_progress(&session.progress);
        if (result != 0) {
            fprintf(stderr, "%s: %s\n", PROGRAM, quelnix_get_error());
            status = EXIT_FAILED;
        } else {
            status = EXIT_OK;
            if (!quiet)
                print_summary(in_path, stats.sample_rate > 0 ? (double)stats.frames / stats.sample_rate : 0.0,
                              elapsed);
        }
    }
    if (session.vad_file != nullptr) {
        if (fclose(session.vad_file) != 0) session.vad_failed = true;
        if (status == EXIT_OK && session.vad_failed) {
            fprintf(stderr, "%s: cannot write %s\n", PROGRAM, vad_path);
            status = EXIT_FAILED;
        }
        if (status != EXIT_OK) remove(vad_path);
    }
    quelnix_model_free(model);
    return status;
}
