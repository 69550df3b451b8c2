// The records the engine computes on: activation kinds, matrix layers and
// 2-D convolution weights, and the loads of weight data. Not installed.
//
// Weight pointers may be misaligned (blob arrays start at any byte), so the
// kernels read them through load_f32 and load_i32, never by plain dereference.
#ifndef QUELNIX_ENGINE_LAYER_H
#define QUELNIX_ENGINE_LAYER_H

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
    // 1 when every output block of the sparse index lists the same input
    // positions (a fully populated index), set when the layer is bound: the
    // float kernels then broadcast each input once for several blocks.
    int32_t shared_positions;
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

#endif
