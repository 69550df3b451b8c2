// Processor variants of the numeric kernels (kernels.cpp).
//
// Each variant is a table of function pointers: the portable reference
// (the `_c` kernels, plain C++), SSE2 (the x86-64 baseline) and AVX2. The
// table of the widest variant the processor runs is chosen once, at the
// first call of kernels() (state initialisation calls it, so the frame path
// only reads it). Every variant gives the same results bit for bit: the
// vectors run across outputs or elements, never across a summed index, and
// every lane performs the operations of the scalar form in its order.
//
// The kernels of each instruction set live in their own files (*_c.cpp or
// the portable unit, *_sse2.cpp, *_avx2.cpp), each compiled with its own
// flags; no kernel queries the processor.
#ifndef QUELNIX_KERNELS_H
#define QUELNIX_KERNELS_H

#include <stdint.h>

#include "dsp/fft.h"
#include "engine/nnet.h"

struct KernelTable {
    const char *name;

    // Matrix products (nnet_default.cpp, nnet_sse2.cpp, nnet_avx2.cpp).
    // Float: out = W in over all rows, no bias. Int8: out = scale * (W8 q)
    // (+ bias when not null), rows a multiple of 8. The sparse forms walk a
    // block index of 8x4 blocks.
    void (*dense_f32)(float *out, const float *w, int rows, int cols, const float *in);
    void (*sparse_f32)(float *out, const float *w, const int32_t *index, int rows, const float *in);
    void (*dense_i8)(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                     const float *in);
    void (*sparse_i8)(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                      int rows, int cols, const float *in);
    // The same four products for n streams in one pass over the weights:
    // stream s reads in[s] and writes out[s], with exactly the operations
    // of the single-stream kernel, so every stream's result is bit for bit
    // the one of a separate call.
    void (*dense_f32_batch)(float *const *out, const float *w, int rows, int cols, const float *const *in, int n);
    void (*sparse_f32_batch)(float *const *out, const float *w, const int32_t *index, int rows, const float *const *in,
                             int n);
    void (*dense_i8_batch)(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows,
                           int cols, const float *const *in, int n);
    void (*sparse_i8_batch)(float *const *out, const int8_t *w, const int32_t *index, const float *scales,
                            const float *bias, int rows, int cols, const float *const *in, int n);
    // out[i] = out[i] + v[i]; out[i] = out[i] + d[i] * x[i].
    void (*add_vector)(float *out, const float *v, int n);
    void (*add_product)(float *out, const float *d, const float *x, int n);

    // Activations, in place allowed.
    void (*sigmoid)(float *out, const float *in, int n);
    void (*tanh)(float *out, const float *in, int n);
    void (*relu)(float *out, const float *in, int n);
    void (*softmax)(float *out, const float *in, int n);
    void (*swish)(float *out, const float *in, int n);

    // GRU element-wise steps: c[i] = bc[i] * r[i] + c[i];
    // h[i] = (1 - z[i]) * c[i] + h[i] * z[i].
    void (*gru_reset)(float *c, const float *bc, const float *r, int n);
    void (*gru_update)(float *h, const float *z, const float *c, int n);

    // FFT butterfly passes (fft.cpp, fft_sse2.cpp, fft_avx2.cpp): data f of
    // `groups` groups of p * m elements, twiddle stride t. The scatter
    // writes the scaled input in digit-reversed order and runs the radix-4
    // span-1 pass on it.
    void (*bfly3)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly4)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly5)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly4_span1)(ComplexF *f, int groups);
    void (*scatter_bfly4_span1)(const FftPlan *plan, const ComplexF *in, ComplexF *out);

    // Pitch correlation (pitch.cpp, pitch_sse2.cpp, pitch_avx2.cpp):
    // out[i] = sum over j < len of x[j] * y[i + j], i < max_pitch.
    void (*pitch_xcorr)(const float *x, const float *y, float *out, int len, int max_pitch);
    // The fine search's correlations (len samples) at the lags 0 .. n - 1
    // within 2 of the candidates 2 best[0] and 2 best[1], floored at -1;
    // 0 at the other lags.
    void (*pitch_fine_xcorr)(const float *x, const float *y, float *xcorr, int len, int n, const int *best);
};

enum KernelVariant {
    KERNELS_C = 0,
    KERNELS_SSE2 = 1,
    KERNELS_AVX2 = 2,
    KERNEL_VARIANT_COUNT = 3,
};

// The table of a variant, or null when the processor cannot run it.
const KernelTable *kernel_table(int variant);

// The widest variant the processor runs; chosen at the first call
// (thread-safe), the same table for the life of the process.
const KernelTable &kernels();

// The building blocks on an explicit table (the exported operations use
// kernels()).
void compute_linear(const KernelTable &k, const MatrixLayer *matrix, float *out, const float *in);
void compute_activation(const KernelTable &k, float *out, const float *in, int value_count, int act_kind);
void compute_gru(const KernelTable &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                 float *hidden, const float *in);
// The products and the GRU for n streams at once (n <= BATCH_CAPACITY),
// stream by stream equal to the single-stream calls.
enum { BATCH_CAPACITY = 8 };
void compute_linear_batch(const KernelTable &k, const MatrixLayer *matrix, float *const *out, const float *const *in,
                          int n);
void compute_gru_batch(const KernelTable &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                       float *const *hidden, const float *const *in, int n);
void compute_conv1d_batch(const KernelTable &k, const MatrixLayer *matrix, float *const *out, float *const *history,
                          const float *const *in, int frame_size, int act_kind, int n);
void fft_forward(const KernelTable &k, const FftPlan *plan, const ComplexF *in, ComplexF *out);
void fft_inverse(const KernelTable &k, const FftPlan *plan, const ComplexF *in, ComplexF *out);

// ------------------------------------------------------------- kernels
// Portable reference (nnet_default.cpp, fft.cpp, pitch.cpp).
void dense_f32_c(float *out, const float *w, int rows, int cols, const float *in);
void sparse_f32_c(float *out, const float *w, const int32_t *index, int rows, const float *in);
void dense_i8_c(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                const float *in);
void sparse_i8_c(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias, int rows,
                 int cols, const float *in);
void add_vector_c(float *out, const float *v, int n);
void add_product_c(float *out, const float *d, const float *x, int n);
void sigmoid_c(float *out, const float *in, int n);
void tanh_c(float *out, const float *in, int n);
void relu_c(float *out, const float *in, int n);
void softmax_c(float *out, const float *in, int n);
void swish_c(float *out, const float *in, int n);
void gru_reset_c(float *c, const float *bc, const float *r, int n);
void gru_update_c(float *h, const float *z, const float *c, int n);
void bfly3_c(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_c(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_c(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_span1_c(ComplexF *f, int groups);
void scatter_bfly4_span1_c(const FftPlan *plan, const ComplexF *in, ComplexF *out);
void pitch_xcorr_c(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_c(const float *x, const float *y, float *xcorr, int len, int n, const int *best);

// SSE2.
void dense_f32_sse2(float *out, const float *w, int rows, int cols, const float *in);
void dense_f32_rows_sse2(float *out, const float *w, int rows, int cols, const float *in, int first);
void sparse_f32_sse2(float *out, const float *w, const int32_t *index, int rows, const float *in);
void quantize_inputs_sse2(int16_t *q, const float *in, int n);
void dense_i8_sse2(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                   const float *in);
void sparse_i8_sse2(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias, int rows,
                    int cols, const float *in);
void add_vector_sse2(float *out, const float *v, int n);
void add_product_sse2(float *out, const float *d, const float *x, int n);
void sigmoid_sse2(float *out, const float *in, int n);
void tanh_sse2(float *out, const float *in, int n);
void relu_sse2(float *out, const float *in, int n);
void softmax_sse2(float *out, const float *in, int n);
void swish_sse2(float *out, const float *in, int n);
void gru_reset_sse2(float *c, const float *bc, const float *r, int n);
void gru_update_sse2(float *h, const float *z, const float *c, int n);
void bfly3_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_span1_sse2(ComplexF *f, int groups);
void scatter_bfly4_span1_sse2(const FftPlan *plan, const ComplexF *in, ComplexF *out);
void pitch_xcorr_sse2(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_sse2(const float *x, const float *y, float *xcorr, int len, int n, const int *best);

// AVX2 (the tails and the cases without an 8-wide form go to SSE2).
void dense_f32_avx2(float *out, const float *w, int rows, int cols, const float *in);
void sparse_f32_avx2(float *out, const float *w, const int32_t *index, int rows, const float *in);
void dense_i8_avx2(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                   const float *in);
void sparse_i8_avx2(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias, int rows,
                    int cols, const float *in);
void dense_f32_batch_avx2(float *const *out, const float *w, int rows, int cols, const float *const *in, int n);
void sparse_f32_batch_avx2(float *const *out, const float *w, const int32_t *index, int rows, const float *const *in,
                           int n);
void dense_i8_batch_avx2(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                         const float *const *in, int n);
void sparse_i8_batch_avx2(float *const *out, const int8_t *w, const int32_t *index, const float *scales,
                          const float *bias, int rows, int cols, const float *const *in, int n);
void add_vector_avx2(float *out, const float *v, int n);
void add_product_avx2(float *out, const float *d, const float *x, int n);
void sigmoid_avx2(float *out, const float *in, int n);
void tanh_avx2(float *out, const float *in, int n);
void gru_reset_avx2(float *c, const float *bc, const float *r, int n);
void gru_update_avx2(float *h, const float *z, const float *c, int n);
void bfly3_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void pitch_xcorr_avx2(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_avx2(const float *x, const float *y, float *xcorr, int len, int n, const int *best);

#endif
