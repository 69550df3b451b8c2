// Owners for C resources outside the frame path: memory from malloc/calloc
// and stdio streams. Not installed.
#ifndef QUELNIX_OWNED_H
#define QUELNIX_OWNED_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>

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
// input, and for output given up on.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

#endif
