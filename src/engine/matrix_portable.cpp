// The portable matrix kernels: products (float and int8, dense and
// block-sparse), activations and the GRU steps.
//
// Every floating-point sum runs in ascending order of its summed index, a
// multiply then an add, never fused. The kernels here are the
// reference in plain C++; the SSE2 and AVX2 kernels (matrix_sse2.cpp,
// matrix_avx2.cpp) give the same bits.
//
// Weight arrays may start at any byte: scalars are read through load_f32 /
// load_i32.
#include <math.h>

#include "engine/layer.h"
#include "engine/matrix_blocks.h"
#include "engine/matrix_kernels.h"

namespace {

// The vector minimum and maximum: the second operand when either is NaN,
// so min(c, y) and max(c, y) with the constant first keep a NaN y.
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }

// Conversion to the nearest integer, ties to even; NaN and values out of
// range give INT32_MIN, as the vector conversion does.
inline int32_t convert_nearest(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return (int32_t)nearbyintf(v);
}

}  // namespace

// ------------------------------------------------------ float products

// Dense column-major product: W[i][j] at w[j * rows + i].
void dense_f32_portable(float *out, const float *w, int rows, int cols, const float *in) {
    for (int i = 0; i < rows; i++) out[i] = 0.0f;
    for (int j = 0; j < cols; j++) {
        const float *col = w + (ptrdiff_t)j * rows;
        const float x = in[j];
        for (int i = 0; i < rows; i++) out[i] = out[i] + load_f32(col + i) * x;
    }
}

// Sparse product over 8x4 blocks: block element t*8 + k weighs input p + t
// for output k of the block. `shared` changes only the vector kernels'
// order of loads, never a sum.
void sparse_f32_portable(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in) {
    (void)shared;
    const int blocks = (rows + 7) / 8;
    for (int b = 0; b < blocks; b++) {
        const BlockRun run = next_block(&index, &w);
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int e = 0; e < run.count; e++) {
            const float *block = run.weights + 32 * e;
            const int32_t p = load_i32(run.positions + e);
            for (int t = 0; t < 4; t++)
                for (int k = 0; k < 8; k++) acc[k] = acc[k] + load_f32(block + 8 * t + k) * in[p + t];
        }
        for (int k = 0; k < 8; k++) out[8 * b + k] = acc[k];
    }
}

// ------------------------------------------------------- int8 products
//
// The int8 sums are exact in int32 (each product is at most 254 * 128 in
// magnitude and there are at most 2048 of them per output), so any order
// of accumulation gives the same integers; only the final conversion and
// scaling are floating-point, and they are done the same way everywhere.
//
// q = floor(127 x + 0.5) + 127, saturated to 0..254 so that inputs beyond
// [-1, 1] clip instead of wrapping around the byte range. A NaN input
// quantises to the zero point 127. Single precision suffices for
// floor(p + 0.5), p = 127 x: with r the nearest integer to p (ties to
// even), p - r is exact, and floor(p + 0.5) is r + 1 when p - r is exactly
// 0.5, else r. Limiting p to +-200 first keeps r in the int32 range and
// does not change a saturated result.

namespace {

inline int16_t quantize1(float x) {
    float p = 127.0f * x;
    if (p != p) p = 0.0f;
    p = vmin(p, 200.0f);
    p = vmax(p, -200.0f);
    const int32_t r = convert_nearest(p);
    int32_t v = p - (float)r == 0.5f ? r + 1 : r;
    v = v > 127 ? 127 : v;
    v = v < -127 ? -127 : v;
    return (int16_t)(v + 127);
}

// One 8-output block of 32-byte blocks (byte k*4 + t weighs input group
// entry t for output k), scaled, with the bias when not null.
inline void int8_finish(float *out, const int32_t *acc, const float *scales, const float *bias) {
    for (int k = 0; k < 8; k++) {
        float v = (float)acc[k] * load_f32(scales + k);
        if (bias) v = v + load_f32(bias + k);
        out[k] = v;
    }
}

inline void int8_block(int32_t *acc, const int8_t *block, const int16_t *q) {
    for (int k = 0; k < 8; k++)
        for (int t = 0; t < 4; t++) acc[k] += (int32_t)block[4 * k + t] * (int32_t)q[t];
}

}  // namespace

void dense_i8_portable(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                       const float *in) {
    int16_t q[QUANT_CAPACITY];
    for (int j = 0; j < cols; j++) q[j] = quantize1(in[j]);
    const int groups = cols / 4;
    for (int i = 0; i < rows; i += 8) {
        int32_t acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int g = 0; g < groups; g++, w += 32) int8_block(acc, w, q + 4 * g);
        int8_finish(out + i, acc, scales + i, bias ? bias + i : nullptr);
    }
}

// A count of zero or below leaves the block at zero and consumes no weights.
void sparse_i8_portable(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                        int rows, int cols, const float *in) {
    int16_t q[QUANT_CAPACITY];
    for (int j = 0; j < cols; j++) q[j] = quantize1(in[j]);
    for (int i = 0; i < rows; i += 8) {
        const int32_t n = load_i32(index++);
        int32_t acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int32_t e = 0; e < n; e++, w += 32) int8_block(acc, w, q + load_i32(index++));
        int8_finish(out + i, acc, scales + i, bias ? bias + i : nullptr);
    }
}

void add_vector_portable(float *out, const float *v, int n) {
    for (int i = 0; i < n; i++) out[i] = out[i] + load_f32(v + i);
}

void add_product_portable(float *out, const float *d, const float *x, int n) {
    for (int i = 0; i < n; i++) out[i] = out[i] + load_f32(d + i) * x[i];
}

// ---------------------------------------------------------- activations
//
// Past |x| of about 2e9 the rational functions overflow to inf / inf and
// would turn a finite input into NaN. The input is therefore limited to
// +-1e6 first; from |x| = 14 on the results are already clamped to their
// end values, so the limit changes no result of a smaller input. The
// reciprocal is exact: the estimate instruction differs between vendors.

namespace {

inline float limit_input(float x) { return vmax(-1e6f, vmin(1e6f, x)); }

inline float sigmoid1(float x) {
    x = limit_input(x);
    const float s = x * x;
    float num = s * 0.00950985f + 6.0245223f;
    num = num * s + 238.132f;
    num = num * x;
    float den = s * 0.7428756f + 103.342f;
    den = den * s + 952.724f;
    const float r = 1.0f / den;
    const float y = num * r + 0.5f;
    return vmax(0.0f, vmin(1.0f, y));
}

inline float tanh1(float x) {
    x = limit_input(x);
    const float s = x * x;
    float num = s * 0.6086304f + 96.39236f;
    num = num * s + 952.528f;
    num = num * x;
    float den = s * 11.886009f + 413.368f;
    den = den * s + 952.724f;
    const float r = 1.0f / den;
    const float y = num * r;
    return vmax(-1.0f, vmin(1.0f, y));
}

// Polynomial exponential with the integer part added to the exponent field.
inline float exp1(float x) {
    float t = x * 1.442695f;
    t = vmax(-50.0f, vmin(50.0f, t));
    const int32_t k = convert_nearest(t - 0.5f);
    const float f = t - (float)k;
    float p = f * 0.07802452f + 0.22606716f;
    p = p * f + 0.69583356f;
    p = p * f + 0.9999252f;
    uint32_t bits;
    memcpy(&bits, &p, sizeof bits);
    bits = (bits + ((uint32_t)k << 23)) & 0x7fffffffu;
    memcpy(&p, &bits, sizeof p);
    return p;
}

}  // namespace

void sigmoid_portable(float *out, const float *in, int n) {
    for (int i = 0; i < n; i++) out[i] = sigmoid1(in[i]);
}

void tanh_portable(float *out, const float *in, int n) {
    for (int i = 0; i < n; i++) out[i] = tanh1(in[i]);
}

// -0 and NaN pass through unchanged.
void relu_portable(float *out, const float *in, int n) {
    for (int i = 0; i < n; i++) out[i] = vmax(0.0f, in[i]);
}

void softmax_portable(float *out, const float *in, int n) {
    for (int i = 0; i < n; i++) out[i] = exp1(in[i]);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum = sum + out[i];
    const float c = (float)(1.0 / ((double)sum + 1e-30));
    for (int i = 0; i < n; i++) out[i] = out[i] * c;
}

void swish_portable(float *out, const float *in, int n) {
    for (int i = 0; i < n; i++) {
        const float x = in[i];
        out[i] = x * sigmoid1(x);
    }
}

// ------------------------------------------------------------ GRU steps

void gru_reset_portable(float *c, const float *bc, const float *r, int n) {
    for (int i = 0; i < n; i++) c[i] = bc[i] * r[i] + c[i];
}

void gru_update_portable(float *h, const float *z, const float *c, int n) {
    for (int i = 0; i < n; i++) h[i] = (1.0f - z[i]) * c[i] + h[i] * z[i];
}
