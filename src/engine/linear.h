// A layer's matrix product and the activations (linear.cpp), on an explicit
// kernel table or on the chosen one. Not installed.
#ifndef QUELNIX_ENGINE_LINEAR_H
#define QUELNIX_ENGINE_LINEAR_H

#include "engine/layer.h"
#include "engine/matrix_kernels.h"

// The most streams the batched forms take at once.
enum { BATCH_CAPACITY = 8 };

void compute_linear(const MatrixKernels &k, const MatrixLayer *matrix, float *out, const float *in);
void compute_activation(const MatrixKernels &k, float *out, const float *in, int value_count, int act_kind);
// The product for n streams at once (n <= BATCH_CAPACITY), stream by stream
// equal to the single-stream call.
void compute_linear_batch(const MatrixKernels &k, const MatrixLayer *matrix, float *const *out, const float *const *in,
                          int n);

extern "C" {

// The exported product and activations under their released names: both
// run the variant matrix_kernels() chose (the `_c` is historical; it does
// not mean the portable kernels).
QX_EXPORT void rnn_compute_linear_c(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind);

}  // extern "C"

#endif
