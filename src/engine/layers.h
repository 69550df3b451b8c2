// The layers built on the matrix product and the activations (layers.cpp):
// dense, GRU, GLU and 1-D convolution over time, for one stream and for
// several at once. Not installed.
#ifndef QUELNIX_ENGINE_LAYERS_H
#define QUELNIX_ENGINE_LAYERS_H

#include "engine/layer.h"
#include "engine/matrix_kernels.h"

extern "C" {

QX_EXPORT void rnn_compute_generic_dense(const MatrixLayer *matrix, float *out, const float *in, int act_kind,
                                         int arch);
QX_EXPORT void rnn_compute_generic_gru(const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                                       float *hidden, const float *in, int arch);
QX_EXPORT void rnn_compute_glu(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_generic_conv1d(const MatrixLayer *matrix, float *out, float *history, const float *in,
                                          int frame_size, int act_kind, int arch);

}  // extern "C"

// The GRU on an explicit table, and the GRU and the 1-D convolution for n
// streams at once (n <= BATCH_CAPACITY of linear.h), stream by stream equal
// to the single-stream calls.
void compute_gru(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                 float *hidden, const float *in);
void compute_gru_batch(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                       float *const *hidden, const float *const *in, int n);
void compute_conv1d_batch(const MatrixKernels &k, const MatrixLayer *matrix, float *const *out, float *const *history,
                          const float *const *in, int frame_size, int act_kind, int n);

#endif
