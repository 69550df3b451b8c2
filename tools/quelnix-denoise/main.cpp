// quelnix-denoise: denoises sound files, or a raw stream, from the command
// line. Sound files go through quelnix_denoise_file, the library's file
// route; --raw through a stream (raw_stream.cpp).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "arguments.h"
#include "base/owned.h"
#include "file/output_file.h"
#include "progress.h"
#include "quelnix.h"

namespace {

// Refuses two paths of one run that name the same file (device and inode,
// so links and other spellings are caught), before anything is opened for
// writing. The one pair allowed is the input with the audio output of a
// file run: the input is read before the output replaces it.
int refuse_same_files(const Arguments &args) {
    const RunPath paths[] = {{"the input", args.in_path, false},
                             {"the output", args.out_path, true},
                             {"--vad", args.vad_path, true},
                             {"--model", args.model_path, false}};
    const int input_and_output[2] = {0, 1};
    int a, b;
    if (!find_same_file(paths, 4, args.raw ? nullptr : input_and_output, &a, &b)) return PROCEED;
    fprintf(stderr, "%s: %s (%s) and %s (%s) are the same file; nothing was written\n", PROGRAM, paths[a].what,
            paths[a].path, paths[b].what, paths[b].path);
    return EXIT_USAGE;
}

// The model and the attenuation limit, tried on a stream as the run will
// make it, so that what the library refuses is reported before any output
// is created: a model as a failure, a limit out of range as bad usage.
int try_options(Arguments *args, ModelPtr *model) {
    QuelnixStreamOptions &so = args->file.stream;
    if (args->int8) so.model = quelnix_model_builtin_int8();
    if (args->model_path != nullptr) {
        model->reset(quelnix_model_from_filename(args->model_path));
        if (*model == nullptr) {
            fprintf(stderr, "%s: %s: cannot read the model file: %s\n", PROGRAM, args->model_path, quelnix_get_error());
            return EXIT_FAILED;
        }
        so.model = model->get();
    }
    if (args->model_path == nullptr && args->limit_arg == nullptr) return PROCEED;
    QuelnixStreamOptions model_only;
    quelnix_stream_options_init(&model_only);
    model_only.model = so.model;
    StreamPtr probe(quelnix_stream_create(48000, 1, &model_only));
    if (probe == nullptr) {
        fprintf(stderr, "%s: %s: not a usable model: %s\n", PROGRAM, args->model_path, quelnix_get_error());
        return EXIT_FAILED;
    }
    if (quelnix_stream_set_attenuation_limit(probe.get(), so.attenuation_limit_db) != 0)
        return usage_error("%s", quelnix_get_error());
    return PROCEED;
}

struct FileRun {
    Progress progress;
};

void on_progress(void *user, uint64_t done, uint64_t total) {
    draw_progress(&((FileRun *)user)->progress, done, total);
}

// Denoises a sound file through the library's file route. Returns the exit
// status.
int run_file(Arguments *args) {
    FileRun run;
    run.progress.enabled = !args->quiet && isatty(STDERR_FILENO);
    QuelnixFileOptions &opt = args->file;
    opt.vad_path = args->vad_path;
    opt.on_progress = on_progress;
    opt.user = &run;
    QuelnixFileInfo info;
    memset(&info, 0, sizeof info);
    const double start = now_seconds();
    run.progress.start = start;
    const int result = quelnix_denoise_file(args->in_path, args->out_path, &opt, &info);
    const double elapsed = now_seconds() - start;
    clear_progress(&run.progress);
    if (result != 0) {
        fprintf(stderr, "%s: %s\n", PROGRAM, quelnix_get_error());
        return EXIT_FAILED;
    }
    if (!args->quiet)
        print_summary(args->in_path, info.sample_rate > 0 ? (double)info.frames / info.sample_rate : 0.0, elapsed);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    install_output_cleanup();
    Arguments args;
    int step = parse_arguments(argc, argv, &args);
    if (step == PROCEED) step = refuse_same_files(args);
    if (step == PROCEED) step = check_output_extension(args);
    ModelPtr model;
    if (step == PROCEED) step = try_options(&args, &model);
    if (step != PROCEED) return step;
    return args.raw ? run_raw(args.in_path, args.out_path, args.vad_path, args.layout, args.file.stream, args.quiet)
                    : run_file(&args);
}
