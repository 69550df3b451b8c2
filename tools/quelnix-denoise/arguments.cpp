// quelnix-denoise: the command line.
#include "arguments.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/sound_io.h"

const char *const PROGRAM = "quelnix-denoise";

namespace {

void print_help(FILE *to) {
    fprintf(to,
            "Usage: %s [options] IN.wav OUT.wav\n"
            "  or:  %s --raw [options] IN OUT\n"
            "\n"
            "Removes background noise from speech. Reads a mono or stereo sound file\n"
            "(WAV, FLAC, Ogg, ... any format libsndfile reads) of any sample rate from 8\n"
            "to 768 kHz and writes one of the same sample format, rate, channel count\n"
            "and length, time-aligned with the input, in the container OUT's extension\n"
            "names (out.flac: FLAC), else the input's. '-' reads standard input (a\n"
            "pipe is first copied to a temporary file) and writes standard output\n"
            "when it is a file or a device (a sound file cannot be written to a pipe).\n"
            "A regular OUT (through a link, a descriptor or any other name) is\n"
            "replaced only when the whole run succeeded, together with the VAD file,\n"
            "keeping its mode and owner; one with other hard links or in a folder\n"
            "you may not write is rewritten in place once the result is complete; one\n"
            "you may not write is refused. A device or FIFO is written directly. IN\n"
            "and OUT may be the same file; no other two paths may. Interrupted, the\n"
            "tool leaves no temporary file and every old output as it was.\n"
            "\n"
            "Options:\n"
            "  -m, --model FILE             use the model blob FILE instead of the\n"
            "                               built-in model\n"
            "  -8, --int8                   use the built-in model's int8 form (about\n"
            "                               twice as fast, the same quality within a\n"
            "                               small margin)\n"
            "  -t, --type TYPE|same         container of OUT: wav, flac, ogg, opus, aiff,\n"
            "                               caf, mp3, au, w64, rf64, ... (default: from\n"
            "                               OUT's extension, else the input's; same: the\n"
            "                               input's whatever the extension)\n"
            "      --format s16|s24|s32|f32|same\n"
            "                               sample format of OUT (same: the input's)\n"
            "  -v, --vad FILE.csv           ('-' for standard output) write the\n"
            "                               voice-activity probability of every\n"
            "                               10 ms frame, one line per frame:\n"
            "                               start time in seconds,probability (stereo\n"
            "                               channels apart: the larger of the two)\n"
            "  -a, --attenuation-limit DB   suppress noise by at most DB decibels (0 to\n"
            "                               1000; negative: no limit, the default):\n"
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
            "Exit status: 0 on success, 1 when processing fails, 2 on bad usage; a\n"
            "run ended by a signal ends by that signal (130 for Ctrl-C).\n",
            PROGRAM, PROGRAM);
}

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
            case 'a': args->limit_arg = optarg; break;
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

// --attenuation-limit: a number of decibels. Its range is the stream's one
// check, made when the options are tried (main.cpp).
int parse_limit(Arguments *args) {
    if (args->limit_arg == nullptr) return PROCEED;
    char *end = nullptr;
    errno = 0;
    const double db = strtod(args->limit_arg, &end);
    if (end == args->limit_arg || *end != '\0' || errno == ERANGE)
        return usage_error("invalid attenuation limit '%s' (need decibels, 0 to 1000)", args->limit_arg);
    args->file.stream.attenuation_limit_db = (float)db;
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

// --type, --format and --channels of a sound file, with the library's
// names.
int parse_file_layout(Arguments *args) {
    QuelnixFileOptions &f = args->file;
    if (args->type_arg != nullptr) {
        if (strcmp(args->type_arg, "same") != 0 && sound_type_named(args->type_arg) == 0)
            return usage_error("invalid type '%s' (need wav, flac, ogg, opus, aiff, caf, mp3, ... or same)",
                               args->type_arg);
        f.type = args->type_arg;
    }
    if (args->format_arg != nullptr) {
        if (strcmp(args->format_arg, "same") != 0 && sample_format_named(args->format_arg) == 0)
            return usage_error("invalid format '%s' (need s16, s24, s32, f32 or same)", args->format_arg);
        f.sample_format = strcmp(args->format_arg, "same") != 0 ? args->format_arg : nullptr;
    }
    if (args->channels_arg != nullptr) {
        if (strcmp(args->channels_arg, "mix") == 0)
            f.mix_channels = 1;
        else if (strcmp(args->channels_arg, "separate") != 0)
            return usage_error("invalid channel mode '%s' (need separate or mix)", args->channels_arg);
    }
    return PROCEED;
}

}  // namespace

int usage_error(const char *format, const char *arg) {
    fprintf(stderr, "%s: ", PROGRAM);
    fprintf(stderr, format, arg);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", PROGRAM);
    return EXIT_USAGE;
}

int check_output_extension(const Arguments &args) {
    if (args.raw || args.type_arg != nullptr) return PROCEED;
    const std::string ext = path_extension(args.out_path);
    if (ext.empty() || sound_type_named(ext.c_str()) != 0) return PROCEED;
    const std::string what =
        "cannot write ." + ext + " files (" + args.out_path + "); give --type, or name another extension";
    return usage_error("%s", what.c_str());
}

int parse_arguments(int argc, char **argv, Arguments *args) {
    quelnix_file_options_init(&args->file);
    int step = parse_options(argc, argv, args);
    if (step != PROCEED) return step;
    if (!args->raw && args->rate_arg != nullptr) return usage_error("'%s' needs --raw", "--rate");
    if (args->raw && args->type_arg != nullptr) return usage_error("'%s' is for files, not --raw", "--type");
    if ((step = parse_limit(args)) != PROCEED) return step;
    if ((step = args->raw ? parse_raw_layout(args) : parse_file_layout(args)) != PROCEED) return step;
    if (args->int8 && args->model_path != nullptr) return usage_error("%s", "--int8 and --model exclude each other");
    return PROCEED;
}
