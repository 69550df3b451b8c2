// quelnix-denoise: the command line, its help and its checks.
#ifndef QUELNIX_DENOISE_ARGUMENTS_H
#define QUELNIX_DENOISE_ARGUMENTS_H

#include "quelnix.h"
#include "raw_stream.h"

extern const char *const PROGRAM;

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };
// Steps return this to go on, or the exit status to stop with.
constexpr int PROCEED = -1;

// What the command line asks for.
struct Arguments {
    const char *model_path = nullptr;
    const char *vad_path = nullptr;
    const char *channels_arg = nullptr, *rate_arg = nullptr, *format_arg = nullptr, *type_arg = nullptr;
    const char *limit_arg = nullptr;
    const char *in_path = nullptr, *out_path = nullptr;
    bool raw = false, quiet = false, int8 = false;
    RawLayout layout = {48000, 1, RAW_S16};
    // The file run's options; their stream part serves --raw too. The model
    // is set once it is loaded.
    QuelnixFileOptions file;
};

// Parses the options and the two paths, then checks what depends on --raw
// and what excludes each other. PROCEED, or the exit status (help and
// version printed, or a usage error reported).
int parse_arguments(int argc, char **argv, Arguments *args);

// Without --type, OUT's extension must name a type the library writes (an
// error before anything is opened, rather than a file of another type
// under that name).
int check_output_extension(const Arguments &args);

// A usage error: the message, a hint, EXIT_USAGE.
int usage_error(const char *format, const char *arg);

#endif
