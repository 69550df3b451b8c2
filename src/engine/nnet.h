// The engine: matrix layers, activations and the layers built on them
// (nnet_default.cpp, nnet.cpp). Not installed.
//
// Weight pointers may be misaligned (blob arrays start at any byte), so the
// kernels read them through load_f32 and load_i32, never by plain dereference.
#ifndef QUELNIX_NNET_H
#define QUELNIX_NNET_H

#include "base/common.h"

enum ActivationKind {
    Identity = 0,
    Sigmoid = 1,
    Tanh = 2,
    Relu = 3,
    Softmax = 4,
    Swish = 5,
};

struct MatrixLayer {
    const float *bias_vec;
    const float *subias_vec;
    const int8_t *weights_i8;
    const float *weights_f32;
    const int32_t *block_index;
    const float *diag_vec;
    const float *scale_vec;
    int32_t input_count;
    int32_t output_count;
};

struct Conv2dWeights {
    const float *bias_vec;
    const float *weights_f32;
    int32_t channels_in;
    int32_t channels_out;
    int32_t time_taps;
    int32_t height_taps;
};

// Unaligned-safe loads of weight data.
static inline float load_f32(const float *p) {
    float v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline int32_t load_i32(const int32_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

extern "C" {

// nnet_default.cpp: the products, the activations and the 2-D convolution.
QX_EXPORT void rnn_compute_linear_c(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind);
QX_EXPORT void rnn_compute_conv2d_c(const Conv2dWeights *filter, float *out, float *history, const float *in,
                                    int out_height, int channel_stride, int act_kind);

// nnet.cpp: dense, GRU, GLU and 1-D convolution layers.
QX_EXPORT void rnn_compute_generic_dense(const MatrixLayer *matrix, float *out, const float *in, int act_kind,
                                         int arch);
QX_EXPORT void rnn_compute_generic_gru(const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                                       float *hidden, const float *in, int arch);
QX_EXPORT void rnn_compute_glu(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_generic_conv1d(const MatrixLayer *matrix, float *out, float *history, const float *in,
                                          int frame_size, int act_kind, int arch);

}  // extern "C"

#endif
