// quelnix-denoise --raw: headerless little-endian samples streamed through
// the library's stream, each 10 ms block written as soon as it is made.
#ifndef QUELNIX_DENOISE_RAW_STREAM_H
#define QUELNIX_DENOISE_RAW_STREAM_H

#include "quelnix.h"

enum RawFormat { RAW_S16, RAW_S24, RAW_F32 };

struct RawLayout {
    int rate;
    int channels;
    RawFormat format;
    int bytes() const { return format == RAW_S16 ? 2 : format == RAW_S24 ? 3 : 4; }
};

// Streams `in_path` to `out_path` ("-": standard input and output) with the
// stream options given, and the VAD file when `vad_path` is not null. The
// output lags the input by the stream's latency and has its length; a
// regular output file and the VAD file change only when all succeeded.
// Returns the exit status, with the reason printed.
int run_raw(const char *in_path, const char *out_path, const char *vad_path, const RawLayout &layout,
            const QuelnixStreamOptions &options, bool quiet);

#endif
