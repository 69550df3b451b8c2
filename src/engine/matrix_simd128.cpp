// WebAssembly SIMD128 kernels of the engine: the matrix products (float and
// int8, dense and block-sparse), the vector additions and the GRU steps.
// The activations, run on a few hundred values per frame, stay portable.
//
// As in the SSE2 file, the 4-wide vectors run across outputs (or elements),
// never across the summed index, so each lane performs exactly the scalar
// sequence of operations of the portable kernels; WebAssembly's float
// operations are IEEE single precision without contraction. Weight arrays
// may start at any byte: vector loads and stores are unaligned in
// WebAssembly, scalars are read through load_f32 / load_i32.
#include <string.h>
#include <wasm_simd128.h>

#include "engine/matrix_blocks.h"
#include "engine/matrix_kernels.h"

namespace {

inline v128_t load4(const float *p) { return wasm_v128_load(p); }
inline void store4(float *p, v128_t v) { wasm_v128_store(p, v); }
inline v128_t madd(v128_t acc, v128_t w, v128_t x) { return wasm_f32x4_add(acc, wasm_f32x4_mul(w, x)); }

// Adds one 8x4 float block (four columns of eight) times in[p..p+3].
inline void sparse_step(v128_t &lo, v128_t &hi, const float *block, const float *in, int32_t p) {
    for (int t = 0; t < 4; t++) {
        const v128_t x = wasm_f32x4_splat(in[p + t]);
        lo = madd(lo, load4(block + 8 * t), x);
        hi = madd(hi, load4(block + 8 * t + 4), x);
    }
}

// ------------------------------------------------------- int8 products
//
// The integer sums are exact (see matrix_portable.cpp), so the pairwise
// dot products change no result; the quantisation is the portable
// kernels', lane by lane.

// The portable conversion to the nearest integer: ties to even, and
// INT32_MIN for NaN and values out of range.
inline v128_t convert_nearest(v128_t v) {
    const v128_t r = wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(v));
    const v128_t in_range = wasm_v128_and(wasm_f32x4_ge(v, wasm_f32x4_splat(-2147483648.0f)),
                                          wasm_f32x4_lt(v, wasm_f32x4_splat(2147483648.0f)));
    return wasm_v128_bitselect(r, wasm_i32x4_splat(INT32_MIN), in_range);
}

// q = floor(127 x + 0.5) + 127 saturated to 0..254, NaN to 127.
// pmin(b, a) and pmax(b, a) are the portable vmin(a, b) and vmax(a, b).
inline v128_t quantize4(v128_t x) {
    v128_t p = wasm_f32x4_mul(wasm_f32x4_splat(127.0f), x);
    p = wasm_v128_and(p, wasm_f32x4_eq(p, p));
    p = wasm_f32x4_pmin(wasm_f32x4_splat(200.0f), p);
    p = wasm_f32x4_pmax(wasm_f32x4_splat(-200.0f), p);
    const v128_t r = convert_nearest(p);
    const v128_t tie_up = wasm_f32x4_eq(wasm_f32x4_sub(p, wasm_f32x4_convert_i32x4(r)), wasm_f32x4_splat(0.5f));
    v128_t v = wasm_i32x4_sub(r, tie_up);
    v = wasm_i32x4_min(v, wasm_i32x4_splat(127));
    v = wasm_i32x4_max(v, wasm_i32x4_splat(-127));
    return wasm_i32x4_add(v, wasm_i32x4_splat(127));
}

// q[0 .. n rounded up to 8) as int16; the entries past n are those of zero
// inputs and are never read by a product.
void quantize_inputs(int16_t *q, const float *in, int n) {
    int j = 0;
    for (; j + 8 <= n; j += 8)
        wasm_v128_store(q + j, wasm_i16x8_narrow_i32x4(quantize4(load4(in + j)), quantize4(load4(in + j + 4))));
    if (j < n) {
        float rest[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(rest, in + j, (size_t)(n - j) * sizeof(float));
        wasm_v128_store(q + j, wasm_i16x8_narrow_i32x4(quantize4(load4(rest)), quantize4(load4(rest + 4))));
    }
}

// Eight row accumulators as four pairs of half sums (rows 2c and 2c+1 in
// accumulator c).
struct Int8Block {
    v128_t a0, a1, a2, a3;
};

inline void int8_step(Int8Block &acc, const int8_t *block, const int16_t *q) {
    const v128_t x = wasm_v128_load64_splat(q);  // q0 q1 q2 q3 q0 q1 q2 q3
    const v128_t w0 = wasm_v128_load(block), w1 = wasm_v128_load(block + 16);
    acc.a0 = wasm_i32x4_add(acc.a0, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_low_i8x16(w0), x));
    acc.a1 = wasm_i32x4_add(acc.a1, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_high_i8x16(w0), x));
    acc.a2 = wasm_i32x4_add(acc.a2, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_low_i8x16(w1), x));
    acc.a3 = wasm_i32x4_add(acc.a3, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_high_i8x16(w1), x));
}

// Sums of the half pairs of a and b: rows (a01, a23, b01, b23).
inline v128_t pair_sums(v128_t a, v128_t b) {
    return wasm_i32x4_add(wasm_i32x4_shuffle(a, b, 0, 2, 4, 6), wasm_i32x4_shuffle(a, b, 1, 3, 5, 7));
}

inline void int8_store(float *out, const Int8Block &acc, const float *scales) {
    store4(out, wasm_f32x4_mul(wasm_f32x4_convert_i32x4(pair_sums(acc.a0, acc.a1)), load4(scales)));
    store4(out + 4, wasm_f32x4_mul(wasm_f32x4_convert_i32x4(pair_sums(acc.a2, acc.a3)), load4(scales + 4)));
}

inline Int8Block int8_zero() {
    const v128_t z = wasm_i32x4_splat(0);
    return Int8Block{z, z, z, z};
}

}  // namespace

// ------------------------------------------------------ float products

// Dense column-major product: W[i][j] at w[j * rows + i]; sixteen outputs
// per pass keep four independent sum chains in flight.
void dense_f32_simd128(float *out, const float *w, int rows, int cols, const float *in) {
    int i = 0;
    for (; i + 16 <= rows; i += 16) {
        v128_t a0 = wasm_f32x4_splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const v128_t x = wasm_f32x4_splat(in[j]);
            a0 = madd(a0, load4(col), x);
            a1 = madd(a1, load4(col + 4), x);
            a2 = madd(a2, load4(col + 8), x);
            a3 = madd(a3, load4(col + 12), x);
        }
        store4(out + i, a0);
        store4(out + i + 4, a1);
        store4(out + i + 8, a2);
        store4(out + i + 12, a3);
    }
    for (; i + 4 <= rows; i += 4) {
        v128_t a0 = wasm_f32x4_splat(0.0f);
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) a0 = madd(a0, load4(col), wasm_f32x4_splat(in[j]));
        store4(out + i, a0);
    }
    for (; i < rows; i++) {
        float acc = 0.0f;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) acc = acc + load_f32(col) * in[j];
        out[i] = acc;
    }
}

// Sparse float product over 8x4 blocks, block by block, each output adding
// its products in its own index order (`shared`, the x86 kernels' hint of
// one position list for all blocks, is not used).
void sparse_f32_simd128(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in) {
    (void)shared;
    const int blocks = (rows + 7) / 8;
    for (int b = 0; b < blocks; b++) {
        const BlockRun r = next_block(&index, &w);
        v128_t lo = wasm_f32x4_splat(0.0f), hi = lo;
        for (int e = 0; e < r.count; e++) sparse_step(lo, hi, r.weights + 32 * e, in, load_i32(r.positions + e));
        store4(out + 8 * b, lo);
        store4(out + 8 * b + 4, hi);
    }
}

// Int8 dense product over 8x4 row-major blocks, output block by output
// block.
void dense_i8_simd128(float *out, const int8_t *weights, const float *scales, const float *bias, int row_count,
                      int col_count, const float *in) {
    int16_t q[QUANT_CAPACITY];
    quantize_inputs(q, in, col_count);
    const int groups = col_count / 4;
    for (int i = 0; i < row_count; i += 8) {
        Int8Block acc = int8_zero();
        for (int g = 0; g < groups; g++, weights += 32) int8_step(acc, weights, q + 4 * g);
        int8_store(out + i, acc, scales + i);
    }
    if (bias) add_vector_simd128(out, bias, row_count);
}

// Int8 sparse product: per output block, one 32-byte block per index
// entry. A count of zero or below leaves the block at zero and consumes no
// weights.
void sparse_i8_simd128(float *out, const int8_t *weights, const int32_t *index, const float *scales, const float *bias,
                       int row_count, int col_count, const float *in) {
    int16_t q[QUANT_CAPACITY];
    quantize_inputs(q, in, col_count);
    for (int i = 0; i < row_count; i += 8) {
        const int32_t n = load_i32(index++);
        Int8Block acc = int8_zero();
        for (int32_t e = 0; e < n; e++, weights += 32) int8_step(acc, weights, q + load_i32(index++));
        int8_store(out + i, acc, scales + i);
    }
    if (bias) add_vector_simd128(out, bias, row_count);
}

// out[i] += v[i] for i < n.
void add_vector_simd128(float *out, const float *v, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) store4(out + i, wasm_f32x4_add(load4(out + i), load4(v + i)));
    for (; i < n; i++) out[i] = out[i] + load_f32(v + i);
}

// out[i] += d[i] * x[i] for i < n.
void add_product_simd128(float *out, const float *d, const float *x, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) store4(out + i, madd(load4(out + i), load4(d + i), load4(x + i)));
    for (; i < n; i++) out[i] = out[i] + load_f32(d + i) * x[i];
}

// ------------------------------------------------------------ GRU steps

void gru_reset_simd128(float *c, const float *bc, const float *r, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) store4(c + i, wasm_f32x4_add(wasm_f32x4_mul(load4(bc + i), load4(r + i)), load4(c + i)));
    for (; i < n; i++) c[i] = bc[i] * r[i] + c[i];
}

void gru_update_simd128(float *h, const float *z, const float *c, int n) {
    const v128_t one = wasm_f32x4_splat(1.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const v128_t zv = load4(z + i);
        const v128_t keep = wasm_f32x4_mul(load4(h + i), zv);
        const v128_t fresh = wasm_f32x4_mul(wasm_f32x4_sub(one, zv), load4(c + i));
        store4(h + i, wasm_f32x4_add(fresh, keep));
    }
    for (; i < n; i++) h[i] = (1.0f - z[i]) * c[i] + h[i] * z[i];
}
