// Owners for resources outside the frame path: memory from malloc/calloc,
// stdio streams and the library's own handles. Not installed.
#ifndef QUELNIX_OWNED_H
#define QUELNIX_OWNED_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "quelnix.h"

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
// Memory from malloc, calloc or realloc.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
// A stream from fopen or fdopen, closed without looking at the result: for
// input, and for output given up on. Output that succeeded is closed with
// fclose(file.release()) and the result checked.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct ModelDeleter {
    void operator()(DenoiserModel *m) const { quelnix_model_free(m); }
};
using ModelPtr = std::unique_ptr<DenoiserModel, ModelDeleter>;

struct StateDeleter {
    void operator()(DenoiserState *st) const { quelnix_destroy(st); }
};
using StatePtr = std::unique_ptr<DenoiserState, StateDeleter>;

struct StreamDeleter {
    void operator()(QuelnixStream *s) const { quelnix_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<QuelnixStream, StreamDeleter>;

#endif
