// The 2-D convolution over time and height (portable only).
#include "engine/conv2d.h"

#include "engine/linear.h"

namespace {

constexpr int CONV2D_WINDOW = 8192;

}  // namespace

namespace {

// row[h] = x[h] * w + row[h].
void conv_tap(float *row, const float *x, float w, int height) {
    for (int h = 0; h < height; h++) row[h] = x[h] * w + row[h];
}

// Adds one input channel's 3x3 sum to the row; x0, x1, x2 are the channel
// in the oldest, middle and new frame.
void conv_3x3(float *row, const float *x0, const float *x1, const float *x2, const float *w9, int height) {
    float w[9];
    for (int k = 0; k < 9; k++) w[k] = load_f32(w9 + k);
    for (int h = 0; h < height; h++) {
        float t = x0[h] * w[0];
        t = t + x0[h + 1] * w[1];
        t = t + x0[h + 2] * w[2];
        t = t + x1[h] * w[3];
        t = t + x1[h + 1] * w[4];
        t = t + x1[h + 2] * w[5];
        t = t + x2[h] * w[6];
        t = t + x2[h + 1] * w[7];
        t = t + x2[h + 2] * w[8];
        row[h] = t + row[h];
    }
}

}  // namespace

void rnn_compute_conv2d_c(const Conv2dWeights *filter, float *out, float *history, const float *in, int out_height,
                          int channel_stride, int act_kind) {
    const MatrixKernels &k = matrix_kernels();
    float window[CONV2D_WINDOW];
    const int cin = filter->channels_in;
    const int cout = filter->channels_out;
    const int taps_t = filter->time_taps;
    const int taps_h = filter->height_taps;
    const int P = out_height + taps_h - 1;
    const int F = cin * P;
    const int hist_len = (taps_t - 1) * F;

    // The memory advances before and independently of the computation.
    if (hist_len > 0) memcpy(window, history, (size_t)hist_len * sizeof(float));
    memcpy(window + hist_len, in, (size_t)F * sizeof(float));
    if (hist_len > 0) memcpy(history, window + F, (size_t)hist_len * sizeof(float));

    const float *W = filter->weights_f32;
    const bool three = taps_t == 3 && taps_h == 3;
    for (int i = 0; i < cout; i++) {
        float *row = out + (ptrdiff_t)i * channel_stride;
        for (int h = 0; h < out_height; h++) row[h] = 0.0f;
        for (int j = 0; j < cin; j++) {
            const float *wij = W + ((ptrdiff_t)i * cin + j) * taps_t * taps_h;
            if (three) {
                conv_3x3(row, window + j * P, window + F + j * P, window + 2 * F + j * P, wij, out_height);
                continue;
            }
            for (int k = 0; k < taps_t; k++)
                for (int l = 0; l < taps_h; l++)
                    conv_tap(row, window + k * F + j * P + l, load_f32(wij + k * taps_h + l), out_height);
        }
    }
    if (filter->bias_vec) {
        for (int i = 0; i < cout; i++) {
            float *row = out + (ptrdiff_t)i * channel_stride;
            const float b = load_f32(filter->bias_vec + i);
            for (int h = 0; h < out_height; h++) row[h] = row[h] + b;
        }
    }
    for (int i = 0; i < cout; i++)
        compute_activation(k, out + (ptrdiff_t)i * channel_stride, out + (ptrdiff_t)i * channel_stride, out_height,
                           act_kind);
}
