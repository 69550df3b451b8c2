// The layers built on the matrix product and the activations (layers.cpp):
// dense, GRU, GLU and 1-D convolution over time, for one stream and for
// several at once. Not installed.
#ifndef QUELNIX_ENGINE_LAYERS_H
#define QUELNIX_ENGINE_LAYERS_H

#include "engine/layer.h"
#include "engine/linear.h"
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
// to the single-stream calls. The batched layers keep their intermediate
// vectors in the caller's LayerScratch, sized for the network's GRUs and
// convolutions (the binder checks their shapes).
void compute_gru(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                 float *hidden, const float *in);
constexpr int CONV_WINDOW = 3 * FEATURE_COUNT > 3 * CONV1_OUT ? 3 * FEATURE_COUNT : 3 * CONV1_OUT;
struct LayerScratch {
    float gates_in[BATCH_CAPACITY][3 * GRU_SIZE];   // a GRU's input product
    float gates_rec[BATCH_CAPACITY][3 * GRU_SIZE];  // its recurrent product
    float window[BATCH_CAPACITY][CONV_WINDOW];      // a convolution's frames
};
void compute_gru_batch(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                       float *const *hidden, const float *const *in, int n, LayerScratch *scratch);
void compute_conv1d_batch(const MatrixKernels &k, const MatrixLayer *matrix, float *const *out, float *const *history,
                          const float *const *in, int frame_size, int act_kind, int n, LayerScratch *scratch);

#endif
