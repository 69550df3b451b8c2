// Complex arithmetic shared by the FFT passes of every instruction set.
// Internal linkage only (static inline): a file compiled for a wider
// instruction set must not lend its copy to the others.
#ifndef QUELNIX_FFT_COMPLEX_H
#define QUELNIX_FFT_COMPLEX_H

#include "common.h"

static inline ComplexF cmul(ComplexF a, ComplexF b) { return ComplexF{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
static inline ComplexF cadd(ComplexF a, ComplexF b) { return ComplexF{a.r + b.r, a.i + b.i}; }
static inline ComplexF csub(ComplexF a, ComplexF b) { return ComplexF{a.r - b.r, a.i - b.i}; }

// Twiddles of a stage are the same for every group, so the vector passes
// with several groups gather them once into split arrays (same floats, no
// arithmetic) for spans up to this length; longer spans gather per group.
enum { kSplitTwiddles = 256 };

#endif
