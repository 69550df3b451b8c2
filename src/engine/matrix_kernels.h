// The matrix products, activations and GRU steps per processor variant
// (matrix_kernels.cpp): the portable reference in matrix_portable.cpp, the
// vector forms in matrix_sse2.cpp, matrix_avx2.cpp, matrix_avx_vnni.cpp and
// matrix_avx512.cpp. Not installed.
#ifndef QUELNIX_ENGINE_MATRIX_KERNELS_H
#define QUELNIX_ENGINE_MATRIX_KERNELS_H

#include <stdint.h>

#include "base/kernel_variant.h"

struct MatrixKernels {
    const char *name;

    // Matrix products. Float: out = W in over all rows, no bias. Int8: out = scale * (W8 q)
    // (+ bias when not null), rows a multiple of 8. The sparse forms walk a
    // block index of 8x4 blocks; `shared` is the layer's shared_positions.
    void (*dense_f32)(float *out, const float *w, int rows, int cols, const float *in);
    void (*sparse_f32)(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in);
    void (*dense_i8)(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                     const float *in);
    void (*sparse_i8)(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                      int rows, int cols, const float *in);
    // The same four products for n streams in one pass over the weights:
    // stream s reads in[s] and writes out[s], with exactly the operations
    // of the single-stream kernel, so every stream's result is bit for bit
    // the one of a separate call.
    void (*dense_f32_batch)(float *const *out, const float *w, int rows, int cols, const float *const *in, int n);
    void (*sparse_f32_batch)(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                             const float *const *in, int n);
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
};

// The table of a variant, or null when the processor cannot run it.
const MatrixKernels *matrix_kernel_table(int variant);
// The table of kernel_variant().
const MatrixKernels &matrix_kernels();

// Portable (matrix_portable.cpp).
void dense_f32_portable(float *out, const float *w, int rows, int cols, const float *in);
void sparse_f32_portable(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in);
void dense_i8_portable(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                       const float *in);
void sparse_i8_portable(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                        int rows, int cols, const float *in);
void add_vector_portable(float *out, const float *v, int n);
void add_product_portable(float *out, const float *d, const float *x, int n);
void sigmoid_portable(float *out, const float *in, int n);
void tanh_portable(float *out, const float *in, int n);
void relu_portable(float *out, const float *in, int n);
void softmax_portable(float *out, const float *in, int n);
void swish_portable(float *out, const float *in, int n);
void gru_reset_portable(float *c, const float *bc, const float *r, int n);
void gru_update_portable(float *h, const float *z, const float *c, int n);

// SSE2 (matrix_sse2.cpp).
void dense_f32_sse2(float *out, const float *w, int rows, int cols, const float *in);
void dense_f32_rows_sse2(float *out, const float *w, int rows, int cols, const float *in, int first);
void sparse_f32_sse2(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in);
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

// AVX2 (matrix_avx2.cpp; the tails and the cases without an 8-wide form go
// to SSE2).
void dense_f32_avx2(float *out, const float *w, int rows, int cols, const float *in);
void sparse_f32_avx2(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in);
void dense_i8_avx2(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                   const float *in);
void sparse_i8_avx2(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias, int rows,
                    int cols, const float *in);
void dense_f32_batch_avx2(float *const *out, const float *w, int rows, int cols, const float *const *in, int n);
void sparse_f32_batch_avx2(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                           const float *const *in, int n);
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
// The int8 kernels' quantised inputs as bytes, for the VNNI kernels.
void quantize_inputs_u8_avx2(uint8_t *q, const float *in, int n);

// AVX-VNNI (matrix_avx_vnni.cpp; the AVX2 table with these products).
void dense_i8_avx_vnni(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                       const float *in);
void sparse_i8_avx_vnni(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                        int rows, int cols, const float *in);

// AVX-512 F, BW, DQ, VL and VNNI (matrix_avx512.cpp; the AVX2 table with
// these products).
void dense_i8_avx512(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                     const float *in);
void sparse_i8_avx512(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                      int rows, int cols, const float *in);
void dense_f32_batch_avx512(float *const *out, const float *w, int rows, int cols, const float *const *in, int n);
void sparse_f32_batch_avx512(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                             const float *const *in, int n);
void dense_i8_batch_avx512(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows,
                           int cols, const float *const *in, int n);
void sparse_i8_batch_avx512(float *const *out, const int8_t *w, const int32_t *index, const float *scales,
                            const float *bias, int rows, int cols, const float *const *in, int n);

// WebAssembly SIMD128 (matrix_simd128.cpp; the activations stay portable).
void dense_f32_simd128(float *out, const float *w, int rows, int cols, const float *in);
void sparse_f32_simd128(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in);
void dense_i8_simd128(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                      const float *in);
void sparse_i8_simd128(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                       int rows, int cols, const float *in);
void add_vector_simd128(float *out, const float *v, int n);
void add_product_simd128(float *out, const float *d, const float *x, int n);
void gru_reset_simd128(float *c, const float *bc, const float *r, int n);
void gru_update_simd128(float *h, const float *z, const float *c, int n);

#endif
