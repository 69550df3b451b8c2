// Inline functions shared by the matrix kernels of every instruction set.
// Internal linkage only (static inline): a file compiled for a wider
// instruction set must not lend its copy of one to the others.
#ifndef QUELNIX_ENGINE_MATRIX_BLOCKS_H
#define QUELNIX_ENGINE_MATRIX_BLOCKS_H

#include <stdint.h>

#include "engine/layer.h"

// Bound of the int8 kernels' inputs (checked by the binder).
enum { QUANT_CAPACITY = 2048 };

// One output block's place in the sparse float arrays.
struct BlockRun {
    const int32_t *positions;
    const float *weights;
    int32_t count;
};

// Reads the record at *index and advances *index and *weights past it. A
// count of zero or below is an empty block.
static inline BlockRun next_block(const int32_t **index, const float **weights) {
    BlockRun run;
    const int32_t n = load_i32(*index);
    run.count = n > 0 ? n : 0;
    run.positions = *index + 1;
    run.weights = *weights;
    *index += 1 + run.count;
    *weights += 32 * run.count;
    return run;
}

// The several-streams form of a single-stream product: one call per stream
// (the same results, without the shared pass over the weights), for the
// variants without a batched kernel of their own.
template <void (*single)(float *, const float *, int, int, const float *)>
void dense_f32_each(float *const *out, const float *w, int rows, int cols, const float *const *in, int n) {
    for (int s = 0; s < n; s++) single(out[s], w, rows, cols, in[s]);
}

template <void (*single)(float *, const float *, const int32_t *, int, bool, const float *)>
void sparse_f32_each(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                     const float *const *in, int n) {
    for (int s = 0; s < n; s++) single(out[s], w, index, rows, shared, in[s]);
}

template <void (*single)(float *, const int8_t *, const float *, const float *, int, int, const float *)>
void dense_i8_each(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                   const float *const *in, int n) {
    for (int s = 0; s < n; s++) single(out[s], w, scales, bias, rows, cols, in[s]);
}

template <void (*single)(float *, const int8_t *, const int32_t *, const float *, const float *, int, int,
                         const float *)>
void sparse_i8_each(float *const *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                    int rows, int cols, const float *const *in, int n) {
    for (int s = 0; s < n; s++) single(out[s], w, index, scales, bias, rows, cols, in[s]);
}

#endif
