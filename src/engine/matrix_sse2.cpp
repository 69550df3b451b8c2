// SSE2 kernels of the engine: matrix products (float and int8, dense and
// block-sparse), activations and the GRU steps. SSE2 is the x86-64
// baseline; the AVX2 file sends its tails here.
//
// The 4-wide vectors always run across outputs (or elements), never across
// the summed index, so each lane performs exactly the scalar sequence of
// operations of the portable kernels. Weight arrays may start at any byte:
// vectors are read with unaligned loads, scalars through load_f32 / load_i32.
#include <immintrin.h>

#include "engine/matrix_blocks.h"
#include "engine/matrix_kernels.h"

namespace {

constexpr int SWISH_CAPACITY = 4096;

// Adds one 8x4 float block (four columns of eight) times in[p..p+3].
inline void sparse_step(__m128 &lo, __m128 &hi, const float *block, const float *in, int32_t p) {
    for (int t = 0; t < 4; t++) {
        const __m128 x = _mm_set1_ps(in[p + t]);
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(block + 8 * t), x));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(block + 8 * t + 4), x));
    }
}

// Continues the sums of one block from entry `from` to its end; the
// running sums live in out[0..7].
void sparse_finish(float *out, const BlockRun &run, int from, const float *in) {
    __m128 lo = _mm_loadu_ps(out), hi = _mm_loadu_ps(out + 4);
    for (int e = from; e < run.count; e++) sparse_step(lo, hi, run.weights + 32 * e, in, load_i32(run.positions + e));
    _mm_storeu_ps(out, lo);
    _mm_storeu_ps(out + 4, hi);
}

// ------------------------------------------------------- int8 products
//
// The int8 sums are exact in int32 (each product is at most 254 * 128 in
// magnitude and there are at most 2048 of them per output), so any order
// of accumulation gives the same integers; only the final conversion and
// scaling are floating-point, and they are done the same way everywhere.

// Quantised inputs are kept as int16 so that the four inputs of a group
// are one 64-bit load, ready for the 16-bit multiply-adds.
//
// q = floor(127 x + 0.5) + 127, saturated to 0..254 so that inputs beyond
// [-1, 1] clip instead of wrapping around the byte range. A NaN input
// quantises to the zero point 127.
//
// Single precision suffices for floor(p + 0.5), p = 127 x: with r the
// nearest integer to p (ties to even), p - r is exact (r = 0, or p and r
// within a factor of two), and floor(p + 0.5) is r + 1 when p - r is
// exactly 0.5, else r. Limiting p to +-200 first keeps r in the int32 range
// and does not change a saturated result, floor(p + 0.5) being monotonic.
inline __m128i quantize4(__m128 x) {
    __m128 p = _mm_mul_ps(_mm_set1_ps(127.0f), x);
    p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
    p = _mm_min_ps(p, _mm_set1_ps(200.0f));
    p = _mm_max_ps(p, _mm_set1_ps(-200.0f));
    const __m128i r = _mm_cvtps_epi32(p);
    const __m128 tie_up = _mm_cmpeq_ps(_mm_sub_ps(p, _mm_cvtepi32_ps(r)), _mm_set1_ps(0.5f));
    return _mm_sub_epi32(r, _mm_castps_si128(tie_up));
}

// Eight inputs to eight int16 values 0..254.
inline void quantize8(int16_t *q, const float *in) {
    __m128i v = _mm_packs_epi32(quantize4(_mm_loadu_ps(in)), quantize4(_mm_loadu_ps(in + 4)));
    v = _mm_min_epi16(_mm_set1_epi16(127), v);
    v = _mm_max_epi16(_mm_set1_epi16(-127), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_add_epi16(v, _mm_set1_epi16(127)));
}

// Four quantised inputs repeated: q0 q1 q2 q3 q0 q1 q2 q3.
inline __m128i input_group(const int16_t *q) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q));
    return _mm_unpacklo_epi64(x, x);
}

// Bytes 0..7 / 8..15 of v sign-extended to int16.
inline __m128i widen_lo(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i widen_hi(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

// Eight row accumulators as four pairs of half sums (rows 2c and 2c+1 in
// accumulator c). Integer sums are exact, so the split is harmless.
struct Int8Block {
    __m128i a0, a1, a2, a3;
};

inline void int8_step(Int8Block &acc, const int8_t *block, const int16_t *q) {
    const __m128i x = input_group(q);
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16));
    acc.a0 = _mm_add_epi32(acc.a0, _mm_madd_epi16(widen_lo(w0), x));
    acc.a1 = _mm_add_epi32(acc.a1, _mm_madd_epi16(widen_hi(w0), x));
    acc.a2 = _mm_add_epi32(acc.a2, _mm_madd_epi16(widen_lo(w1), x));
    acc.a3 = _mm_add_epi32(acc.a3, _mm_madd_epi16(widen_hi(w1), x));
}

// Sums of the half pairs of a and b: rows (a01, a23, b01, b23).
inline __m128i pair_sums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

inline void int8_store(float *out, const Int8Block &acc, const float *scales) {
    const __m128 lo = _mm_cvtepi32_ps(pair_sums(acc.a0, acc.a1));
    const __m128 hi = _mm_cvtepi32_ps(pair_sums(acc.a2, acc.a3));
    _mm_storeu_ps(out, _mm_mul_ps(lo, _mm_loadu_ps(scales)));
    _mm_storeu_ps(out + 4, _mm_mul_ps(hi, _mm_loadu_ps(scales + 4)));
}

inline Int8Block int8_zero() {
    const __m128i z = _mm_setzero_si128();
    return Int8Block{z, z, z, z};
}

// min(c, y) and max(c, y) with the operands in this order keep a NaN y.
//
// Past |x| of about 2e9 the rational functions overflow to inf / inf and
// would turn a finite input into NaN. The input is therefore limited to
// +-1e6 first; from |x| = 14 on the results are already clamped to their
// end values, so the limit changes no result of a smaller input.
inline __m128 limit_input(__m128 x) {
    x = _mm_min_ps(_mm_set1_ps(1e6f), x);
    return _mm_max_ps(_mm_set1_ps(-1e6f), x);
}

inline __m128 sigmoid4(__m128 x) {
    x = limit_input(x);
    const __m128 s = _mm_mul_ps(x, x);
    __m128 num = _mm_add_ps(_mm_mul_ps(s, _mm_set1_ps(0.00950985f)), _mm_set1_ps(6.0245223f));
    num = _mm_add_ps(_mm_mul_ps(num, s), _mm_set1_ps(238.132f));
    num = _mm_mul_ps(num, x);
    __m128 den = _mm_add_ps(_mm_mul_ps(s, _mm_set1_ps(0.7428756f)), _mm_set1_ps(103.342f));
    den = _mm_add_ps(_mm_mul_ps(den, s), _mm_set1_ps(952.724f));
    // Exact reciprocal: the estimate instruction differs between vendors.
    const __m128 r = _mm_div_ps(_mm_set1_ps(1.0f), den);
    __m128 y = _mm_add_ps(_mm_mul_ps(num, r), _mm_set1_ps(0.5f));
    y = _mm_min_ps(_mm_set1_ps(1.0f), y);
    return _mm_max_ps(_mm_setzero_ps(), y);
}

inline __m128 tanh4(__m128 x) {
    x = limit_input(x);
    const __m128 s = _mm_mul_ps(x, x);
    __m128 num = _mm_add_ps(_mm_mul_ps(s, _mm_set1_ps(0.6086304f)), _mm_set1_ps(96.39236f));
    num = _mm_add_ps(_mm_mul_ps(num, s), _mm_set1_ps(952.528f));
    num = _mm_mul_ps(num, x);
    __m128 den = _mm_add_ps(_mm_mul_ps(s, _mm_set1_ps(11.886009f)), _mm_set1_ps(413.368f));
    den = _mm_add_ps(_mm_mul_ps(den, s), _mm_set1_ps(952.724f));
    const __m128 r = _mm_div_ps(_mm_set1_ps(1.0f), den);
    __m128 y = _mm_mul_ps(num, r);
    y = _mm_min_ps(_mm_set1_ps(1.0f), y);
    return _mm_max_ps(_mm_set1_ps(-1.0f), y);
}

// Polynomial exponential with the integer part added to the exponent field.
inline __m128 exp4(__m128 x) {
    __m128 t = _mm_mul_ps(x, _mm_set1_ps(1.442695f));
    t = _mm_min_ps(_mm_set1_ps(50.0f), t);
    t = _mm_max_ps(_mm_set1_ps(-50.0f), t);
    const __m128i k = _mm_cvtps_epi32(_mm_sub_ps(t, _mm_set1_ps(0.5f)));
    const __m128 f = _mm_sub_ps(t, _mm_cvtepi32_ps(k));
    __m128 p = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(0.07802452f)), _mm_set1_ps(0.22606716f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(0.69583356f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(0.9999252f));
    const __m128i bits = _mm_add_epi32(_mm_castps_si128(p), _mm_slli_epi32(k, 23));
    return _mm_castsi128_ps(_mm_and_si128(bits, _mm_set1_epi32(0x7fffffff)));
}

inline __m128 relu4(__m128 x) {
    // maxps returns its second operand for equal zeros and for NaN, so -0
    // and NaN pass through unchanged.
    return _mm_max_ps(_mm_setzero_ps(), x);
}

// Applies op to n elements: vectors of four, then the remaining elements
// one at a time through the same vector formula, so every element gets
// the same result wherever it sits.
template <__m128 (*op)(__m128)>
void apply4(float *out, const float *in, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, op(_mm_loadu_ps(in + i)));
    for (; i < n; i++) _mm_store_ss(out + i, op(_mm_set_ss(in[i])));
}

}  // namespace

// ------------------------------------------------------ float products

// Dense column-major product: W[i][j] at w[j * rows + i]; outputs from
// `first` on.
void dense_f32_rows_sse2(float *out, const float *w, int rows, int cols, const float *in, int first) {
    int i = first;
    // 32 outputs keep eight independent sum chains in flight.
    for (; i + 32 <= rows; i += 32) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const __m128 x = _mm_set1_ps(in[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(col), x));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(col + 4), x));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(col + 8), x));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(col + 12), x));
            a4 = _mm_add_ps(a4, _mm_mul_ps(_mm_loadu_ps(col + 16), x));
            a5 = _mm_add_ps(a5, _mm_mul_ps(_mm_loadu_ps(col + 20), x));
            a6 = _mm_add_ps(a6, _mm_mul_ps(_mm_loadu_ps(col + 24), x));
            a7 = _mm_add_ps(a7, _mm_mul_ps(_mm_loadu_ps(col + 28), x));
        }
        _mm_storeu_ps(out + i, a0);
        _mm_storeu_ps(out + i + 4, a1);
        _mm_storeu_ps(out + i + 8, a2);
        _mm_storeu_ps(out + i + 12, a3);
        _mm_storeu_ps(out + i + 16, a4);
        _mm_storeu_ps(out + i + 20, a5);
        _mm_storeu_ps(out + i + 24, a6);
        _mm_storeu_ps(out + i + 28, a7);
    }
    for (; i + 16 <= rows; i += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const __m128 x = _mm_set1_ps(in[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(col), x));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(col + 4), x));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(col + 8), x));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(col + 12), x));
        }
        _mm_storeu_ps(out + i, a0);
        _mm_storeu_ps(out + i + 4, a1);
        _mm_storeu_ps(out + i + 8, a2);
        _mm_storeu_ps(out + i + 12, a3);
    }
    for (; i + 8 <= rows; i += 8) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const __m128 x = _mm_set1_ps(in[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(col), x));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(col + 4), x));
        }
        _mm_storeu_ps(out + i, a0);
        _mm_storeu_ps(out + i + 4, a1);
    }
    for (; i + 4 <= rows; i += 4) {
        __m128 a0 = _mm_setzero_ps();
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows)
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(col), _mm_set1_ps(in[j])));
        _mm_storeu_ps(out + i, a0);
    }
    for (; i < rows; i++) {
        float acc = 0.0f;
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) acc = acc + load_f32(col) * in[j];
        out[i] = acc;
    }
}

void dense_f32_sse2(float *out, const float *w, int rows, int cols, const float *in) {
    dense_f32_rows_sse2(out, w, rows, cols, in, 0);
}

// Sparse float product over 8x4 blocks. Four output blocks are advanced
// together over their common number of entries, which keeps eight
// independent sum chains in flight; each output still adds its products
// in its own index order.
void sparse_f32_sse2(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in) {
    const int blocks = (rows + 7) / 8;
    int b = 0;
    for (; b + 4 <= blocks; b += 4) {
        BlockRun r[4];
        for (int c = 0; c < 4; c++) r[c] = next_block(&index, &w);
        int common = r[0].count;
        for (int c = 1; c < 4; c++)
            if (r[c].count < common) common = r[c].count;
        __m128 l0 = _mm_setzero_ps(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
        if (shared) {
            // Same input positions in all four blocks (a fully populated
            // index): each input value is broadcast once for 32 outputs.
            const float *w0 = r[0].weights, *w1 = r[1].weights, *w2 = r[2].weights, *w3 = r[3].weights;
            for (int e = 0; e < common; e++, w0 += 32, w1 += 32, w2 += 32, w3 += 32) {
                const int32_t p = load_i32(r[0].positions + e);
                for (int t = 0; t < 4; t++) {
                    const __m128 x = _mm_set1_ps(in[p + t]);
                    l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(w0 + 8 * t), x));
                    h0 = _mm_add_ps(h0, _mm_mul_ps(_mm_loadu_ps(w0 + 8 * t + 4), x));
                    l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(w1 + 8 * t), x));
                    h1 = _mm_add_ps(h1, _mm_mul_ps(_mm_loadu_ps(w1 + 8 * t + 4), x));
                    l2 = _mm_add_ps(l2, _mm_mul_ps(_mm_loadu_ps(w2 + 8 * t), x));
                    h2 = _mm_add_ps(h2, _mm_mul_ps(_mm_loadu_ps(w2 + 8 * t + 4), x));
                    l3 = _mm_add_ps(l3, _mm_mul_ps(_mm_loadu_ps(w3 + 8 * t), x));
                    h3 = _mm_add_ps(h3, _mm_mul_ps(_mm_loadu_ps(w3 + 8 * t + 4), x));
                }
            }
        } else {
            for (int e = 0; e < common; e++) {
                sparse_step(l0, h0, r[0].weights + 32 * e, in, load_i32(r[0].positions + e));
                sparse_step(l1, h1, r[1].weights + 32 * e, in, load_i32(r[1].positions + e));
                sparse_step(l2, h2, r[2].weights + 32 * e, in, load_i32(r[2].positions + e));
                sparse_step(l3, h3, r[3].weights + 32 * e, in, load_i32(r[3].positions + e));
            }
        }
        float *o = out + 8 * b;
        _mm_storeu_ps(o, l0);
        _mm_storeu_ps(o + 4, h0);
        _mm_storeu_ps(o + 8, l1);
        _mm_storeu_ps(o + 12, h1);
        _mm_storeu_ps(o + 16, l2);
        _mm_storeu_ps(o + 20, h2);
        _mm_storeu_ps(o + 24, l3);
        _mm_storeu_ps(o + 28, h3);
        for (int c = 0; c < 4; c++)
            if (r[c].count > common) sparse_finish(o + 8 * c, r[c], common, in);
    }
    for (; b < blocks; b++) {
        const BlockRun r = next_block(&index, &w);
        float *o = out + 8 * b;
        _mm_storeu_ps(o, _mm_setzero_ps());
        _mm_storeu_ps(o + 4, _mm_setzero_ps());
        sparse_finish(o, r, 0, in);
    }
}

// Writes q[0 .. n rounded up to 8); the entries past n are those of zero
// inputs and are never read by a product.
void quantize_inputs_sse2(int16_t *q, const float *in, int n) {
    int j = 0;
    for (; j + 8 <= n; j += 8) quantize8(q + j, in + j);
    if (j < n) {
        float rest[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(rest, in + j, (size_t)(n - j) * sizeof(float));
        quantize8(q + j, rest);
    }
}

// Int8 dense product over 8x4 row-major blocks, output block by output
// block; four input groups (sixteen inputs) per step.
void dense_i8_sse2(float *out, const int8_t *weights, const float *scales, const float *bias, int row_count,
                   int col_count, const float *in) {
    int16_t q[QUANT_CAPACITY];
    quantize_inputs_sse2(q, in, col_count);
    const int groups = col_count / 4;
    for (int i = 0; i < row_count; i += 8) {
        Int8Block acc = int8_zero();
        int g = 0;
        for (; g + 4 <= groups; g += 4, weights += 128) {
            int8_step(acc, weights, q + 4 * g);
            int8_step(acc, weights + 32, q + 4 * g + 4);
            int8_step(acc, weights + 64, q + 4 * g + 8);
            int8_step(acc, weights + 96, q + 4 * g + 12);
        }
        for (; g < groups; g++, weights += 32) int8_step(acc, weights, q + 4 * g);
        int8_store(out + i, acc, scales + i);
    }
    if (bias) add_vector_sse2(out, bias, row_count);
}

// Int8 sparse product: per output block, one 32-byte block per index
// entry, four entries per step. A count of zero or below leaves the block
// at zero and consumes no weights.
void sparse_i8_sse2(float *out, const int8_t *weights, const int32_t *index, const float *scales, const float *bias,
                    int row_count, int col_count, const float *in) {
    int16_t q[QUANT_CAPACITY];
    quantize_inputs_sse2(q, in, col_count);
    for (int i = 0; i < row_count; i += 8) {
        const int32_t n = load_i32(index++);
        Int8Block acc = int8_zero();
        int32_t e = 0;
        for (; e + 4 <= n; e += 4, weights += 128, index += 4) {
            int8_step(acc, weights, q + load_i32(index));
            int8_step(acc, weights + 32, q + load_i32(index + 1));
            int8_step(acc, weights + 64, q + load_i32(index + 2));
            int8_step(acc, weights + 96, q + load_i32(index + 3));
        }
        for (; e < n; e++, weights += 32) int8_step(acc, weights, q + load_i32(index++));
        int8_store(out + i, acc, scales + i);
    }
    if (bias) add_vector_sse2(out, bias, row_count);
}

// out[i] += v[i] for i < n.
void add_vector_sse2(float *out, const float *v, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_loadu_ps(v + i)));
    for (; i < n; i++) out[i] = out[i] + load_f32(v + i);
}

// out[i] += d[i] * x[i] for i < n.
void add_product_sse2(float *out, const float *d, const float *x, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(d + i), _mm_loadu_ps(x + i));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), p));
    }
    for (; i < n; i++) out[i] = out[i] + load_f32(d + i) * x[i];
}

// ---------------------------------------------------------- activations

void sigmoid_sse2(float *out, const float *in, int n) { apply4<sigmoid4>(out, in, n); }

void tanh_sse2(float *out, const float *in, int n) { apply4<tanh4>(out, in, n); }

void relu_sse2(float *out, const float *in, int n) { apply4<relu4>(out, in, n); }

void softmax_sse2(float *out, const float *in, int n) {
    apply4<exp4>(out, in, n);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum = sum + out[i];
    const float c = (float)(1.0 / ((double)sum + 1e-30));
    const __m128 cv = _mm_set1_ps(c);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(out + i), cv));
    for (; i < n; i++) out[i] = out[i] * c;
}

// The gate values of a stretch are complete before any of its outputs is
// written, so the operation works in place. Longer vectors go through the
// buffer in stretches; each output depends on its own input only.
void swish_sse2(float *out, const float *in, int value_count) {
    float g[SWISH_CAPACITY];
    for (int start = 0; start < value_count; start += SWISH_CAPACITY) {
        const int n = value_count - start < SWISH_CAPACITY ? value_count - start : SWISH_CAPACITY;
        const float *x = in + start;
        float *y = out + start;
        apply4<sigmoid4>(g, x, n);
        int i = 0;
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(g + i)));
        for (; i < n; i++) y[i] = x[i] * g[i];
    }
}

// ------------------------------------------------------------ GRU steps

void gru_reset_sse2(float *c, const float *bc, const float *r, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(bc + i), _mm_loadu_ps(r + i));
        _mm_storeu_ps(c + i, _mm_add_ps(p, _mm_loadu_ps(c + i)));
    }
    for (; i < n; i++) c[i] = bc[i] * r[i] + c[i];
}

void gru_update_sse2(float *h, const float *z, const float *c, int n) {
    const __m128 one = _mm_set1_ps(1.0f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 zv = _mm_loadu_ps(z + i);
        const __m128 keep = _mm_mul_ps(_mm_loadu_ps(h + i), zv);
        const __m128 fresh = _mm_mul_ps(_mm_sub_ps(one, zv), _mm_loadu_ps(c + i));
        _mm_storeu_ps(h + i, _mm_add_ps(fresh, keep));
    }
    for (; i < n; i++) h[i] = (1.0f - z[i]) * c[i] + h[i] * z[i];
}
