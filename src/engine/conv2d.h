// The 2-D convolution over time and height (conv2d.cpp). Not installed.
#ifndef QUELNIX_ENGINE_CONV2D_H
#define QUELNIX_ENGINE_CONV2D_H

#include "engine/layer.h"

extern "C" {

QX_EXPORT void rnn_compute_conv2d_c(const Conv2dWeights *filter, float *out, float *history, const float *in,
                                    int out_height, int channel_stride, int act_kind);

}  // extern "C"

#endif
