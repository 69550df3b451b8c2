// Portable kernels of the engine: matrix products, activations, 2-D
// convolution.
//
// Every floating-point sum runs in ascending order of its summed index.
// The 4-wide vectors therefore always run across outputs (or elements),
// never across the summed index, so each lane performs exactly the scalar
// sequence of operations and the results do not depend on the grouping.
// SSE2, which every x86-64 processor has, is the baseline; the float and
// int8 products also have an AVX2 form, chosen per call by a processor check.
//
// Weight arrays may start at any byte: vectors are read with unaligned
// loads, scalars through load_f32 / load_i32.
#include "internal.h"

#include <immintrin.h>

namespace {

constexpr int QUANT_CAPACITY = 2048;  // int8 input bound
constexpr int SWISH_CAPACITY = 4096;
constexpr int CONV2D_WINDOW = 8192;

// ------------------------------------------------------ float products

// Dense column-major product: W[i][j] at w[j * rows + i]; outputs from
// `first` on.
void dense_f32(float *out, const float *w, int rows, int cols, const float *in, int first)
{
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
        for (int j = 0; j < cols; j++, col += rows)
            acc = acc + load_f32(col) * in[j];
        out[i] = acc;
    }
}

// One output block's place in the sparse arrays.
struct BlockRun {
    const int32_t *positions;
    const float *weights;
    int32_t count;
};

// Reads the record at *index and advances *index and *weights past it.
inline BlockRun next_block(const int32_t **index, const float **weights)
{
    BlockRun run;
    const int32_t n = load_i32(*index);
    run.count = n > 0 ? n : 0;
    run.positions = *index + 1;
    run.weights = *weights;
    *index += 1 + run.count;
    *weights += 32 * run.count;
    return run;
}

// Adds one 8x4 float block (four columns of eight) times in[p..p+3].
inline void sparse_step(__m128 &lo, __m128 &hi, const float *block, const float *in, int32_t p)
{
    for (int t = 0; t < 4; t++) {
        const __m128 x = _mm_set1_ps(in[p + t]);
        lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(block + 8 * t), x));
        hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(block + 8 * t + 4), x));
    }
}

// Continues the sums of one block from entry `from` to its end; the
// running sums live in out[0..7].
void sparse_finish(float *out, const BlockRun &run, int from, const float *in)
{
    __m128 lo = _mm_loadu_ps(out), hi = _mm_loadu_ps(out + 4);
    for (int e = from; e < run.count; e++)
        sparse_step(lo, hi, run.weights + 32 * e, in, load_i32(run.positions + e));
    _mm_storeu_ps(out, lo);
    _mm_storeu_ps(out + 4, hi);
}

// Sparse float product over 8x4 blocks. Four output blocks are advanced
// together over their common number of entries, which keeps eight
// independent sum chains in flight; each output still adds its products
// in its own index order.
void sparse_f32(float *out, const float *w, const int32_t *index, int rows, const float *in)
{
    const int blocks = (rows + 7) / 8;
    int b = 0;
    for (; b + 4 <= blocks; b += 4) {
        BlockRun r[4];
        for (int c = 0; c < 4; c++) r[c] = next_block(&index, &w);
        int common = r[0].count;
        for (int c = 1; c < 4; c++)
            if (r[c].count < common) common = r[c].count;
        __m128 l0 = _mm_setzero_ps(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
        const size_t common_bytes = (size_t)common * sizeof(int32_t);
        if (memcmp(r[0].positions, r[1].positions, common_bytes) == 0 &&
            memcmp(r[0].positions, r[2].positions, common_bytes) == 0 &&
            memcmp(r[0].positions, r[3].positions, common_bytes) == 0) {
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

// ------------------------------------------- float products, AVX2 form
//
// The same sums eight lanes wide: every lane still performs the scalar
// sequence of one output (a multiply, then an add, no fused forms), so the
// results equal the SSE2 ones bit for bit.

#define QX_AVX2 __attribute__((target("avx2")))

QX_AVX2 void dense_f32_avx2(float *out, const float *w, int rows, int cols, const float *in)
{
    int i = 0;
    for (; i + 64 <= rows; i += 64) {
        __m256 a[8];
        for (auto &v : a) v = _mm256_setzero_ps();
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const __m256 x = _mm256_set1_ps(in[j]);
            for (int k = 0; k < 8; k++) a[k] = _mm256_add_ps(a[k], _mm256_mul_ps(_mm256_loadu_ps(col + 8 * k), x));
        }
        for (int k = 0; k < 8; k++) _mm256_storeu_ps(out + i + 8 * k, a[k]);
    }
    for (; i + 32 <= rows; i += 32) {
        __m256 a[4];
        for (auto &v : a) v = _mm256_setzero_ps();
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            const __m256 x = _mm256_set1_ps(in[j]);
            for (int k = 0; k < 4; k++) a[k] = _mm256_add_ps(a[k], _mm256_mul_ps(_mm256_loadu_ps(col + 8 * k), x));
        }
        for (int k = 0; k < 4; k++) _mm256_storeu_ps(out + i + 8 * k, a[k]);
    }
    _mm256_zeroupper();
    dense_f32(out, w, rows, cols, in, i);
}

QX_AVX2 void sparse_finish_avx2(float *out, const BlockRun &run, int from, const float *in)
{
    __m256 acc = _mm256_loadu_ps(out);
    for (int e = from; e < run.count; e++) {
        const float *block = run.weights + 32 * e;
        const int32_t p = load_i32(run.positions + e);
        for (int t = 0; t < 4; t++)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(block + 8 * t), _mm256_set1_ps(in[p + t])));
    }
    _mm256_storeu_ps(out, acc);
}

// Eight output blocks at a time, one 8-lane register each.
QX_AVX2 void sparse_f32_avx2(float *out, const float *w, const int32_t *index, int rows, const float *in)
{
    constexpr int G = 8;
    const int blocks = (rows + 7) / 8;
    int b = 0;
    for (; b + G <= blocks; b += G) {
        BlockRun r[G];
        for (int c = 0; c < G; c++) r[c] = next_block(&index, &w);
        int common = r[0].count;
        for (int c = 1; c < G; c++)
            if (r[c].count < common) common = r[c].count;
        bool shared = true;
        for (int c = 1; c < G && shared; c++)
            shared = memcmp(r[0].positions, r[c].positions, (size_t)common * sizeof(int32_t)) == 0;
        __m256 acc[G];
        for (auto &v : acc) v = _mm256_setzero_ps();
        if (shared) {
            for (int e = 0; e < common; e++) {
                const int32_t p = load_i32(r[0].positions + e);
                for (int t = 0; t < 4; t++) {
                    const __m256 x = _mm256_set1_ps(in[p + t]);
                    for (int c = 0; c < G; c++)
                        acc[c] = _mm256_add_ps(acc[c], _mm256_mul_ps(_mm256_loadu_ps(r[c].weights + 32 * e + 8 * t), x));
                }
            }
        } else {
            for (int e = 0; e < common; e++) {
                for (int c = 0; c < G; c++) {
                    const float *block = r[c].weights + 32 * e;
                    const int32_t p = load_i32(r[c].positions + e);
                    for (int t = 0; t < 4; t++)
                        acc[c] = _mm256_add_ps(acc[c],
                                               _mm256_mul_ps(_mm256_loadu_ps(block + 8 * t), _mm256_set1_ps(in[p + t])));
                }
            }
        }
        float *o = out + 8 * b;
        for (int c = 0; c < G; c++) _mm256_storeu_ps(o + 8 * c, acc[c]);
        for (int c = 0; c < G; c++)
            if (r[c].count > common) sparse_finish_avx2(o + 8 * c, r[c], common, in);
    }
    for (; b < blocks; b++) {
        const BlockRun r = next_block(&index, &w);
        _mm256_storeu_ps(out + 8 * b, _mm256_setzero_ps());
        sparse_finish_avx2(out + 8 * b, r, 0, in);
    }
    _mm256_zeroupper();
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
inline __m128i quantize4(__m128 x)
{
    __m128 p = _mm_mul_ps(_mm_set1_ps(127.0f), x);
    p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
    p = _mm_min_ps(p, _mm_set1_ps(200.0f));
    p = _mm_max_ps(p, _mm_set1_ps(-200.0f));
    const __m128i r = _mm_cvtps_epi32(p);
    const __m128 tie_up = _mm_cmpeq_ps(_mm_sub_ps(p, _mm_cvtepi32_ps(r)), _mm_set1_ps(0.5f));
    return _mm_sub_epi32(r, _mm_castps_si128(tie_up));
}

// Eight inputs to eight int16 values 0..254.
inline void quantize8(int16_t *q, const float *in)
{
    __m128i v = _mm_packs_epi32(quantize4(_mm_loadu_ps(in)), quantize4(_mm_loadu_ps(in + 4)));
    v = _mm_min_epi16(_mm_set1_epi16(127), v);
    v = _mm_max_epi16(_mm_set1_epi16(-127), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_add_epi16(v, _mm_set1_epi16(127)));
}

// Writes q[0 .. n rounded up to 8); the entries past n are those of zero
// inputs and are never read by a product.
void quantize_inputs(int16_t *q, const float *in, int n)
{
    int j = 0;
    for (; j + 8 <= n; j += 8) quantize8(q + j, in + j);
    if (j < n) {
        float rest[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(rest, in + j, (size_t)(n - j) * sizeof(float));
        quantize8(q + j, rest);
    }
}

// The same quantisation eight lanes wide, sixteen inputs per step: every
// lane runs the operations of quantize4 (the conversion rounds to nearest
// even in both forms), so the values are those of quantize_inputs.
__attribute__((target("avx2"))) inline __m256i quantize8_avx2(__m256 x)
{
    __m256 p = _mm256_mul_ps(_mm256_set1_ps(127.0f), x);
    p = _mm256_and_ps(p, _mm256_cmp_ps(p, p, _CMP_ORD_Q));
    p = _mm256_min_ps(p, _mm256_set1_ps(200.0f));
    p = _mm256_max_ps(p, _mm256_set1_ps(-200.0f));
    const __m256i r = _mm256_cvtps_epi32(p);
    const __m256 tie_up = _mm256_cmp_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(r)), _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
    return _mm256_sub_epi32(r, _mm256_castps_si256(tie_up));
}

__attribute__((target("avx2"))) void quantize_inputs_avx2(int16_t *q, const float *in, int n)
{
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        // packs works per 128-bit half: (a0-3 b0-3 a4-7 b4-7), reordered.
        __m256i v = _mm256_packs_epi32(quantize8_avx2(_mm256_loadu_ps(in + j)),
                                       quantize8_avx2(_mm256_loadu_ps(in + j + 8)));
        v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
        v = _mm256_min_epi16(_mm256_set1_epi16(127), v);
        v = _mm256_max_epi16(_mm256_set1_epi16(-127), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + j), _mm256_add_epi16(v, _mm256_set1_epi16(127)));
    }
    _mm256_zeroupper();
    quantize_inputs(q + j, in + j, n - j);
}

// Four quantised inputs repeated: q0 q1 q2 q3 q0 q1 q2 q3.
inline __m128i input_group(const int16_t *q)
{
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

inline void int8_step(Int8Block &acc, const int8_t *block, const int16_t *q)
{
    const __m128i x = input_group(q);
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16));
    acc.a0 = _mm_add_epi32(acc.a0, _mm_madd_epi16(widen_lo(w0), x));
    acc.a1 = _mm_add_epi32(acc.a1, _mm_madd_epi16(widen_hi(w0), x));
    acc.a2 = _mm_add_epi32(acc.a2, _mm_madd_epi16(widen_lo(w1), x));
    acc.a3 = _mm_add_epi32(acc.a3, _mm_madd_epi16(widen_hi(w1), x));
}

// Sums of the half pairs of a and b: rows (a01, a23, b01, b23).
inline __m128i pair_sums(__m128i a, __m128i b)
{
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

inline void int8_store(float *out, const Int8Block &acc, const float *scales)
{
    const __m128 lo = _mm_cvtepi32_ps(pair_sums(acc.a0, acc.a1));
    const __m128 hi = _mm_cvtepi32_ps(pair_sums(acc.a2, acc.a3));
    _mm_storeu_ps(out, _mm_mul_ps(lo, _mm_loadu_ps(scales)));
    _mm_storeu_ps(out + 4, _mm_mul_ps(hi, _mm_loadu_ps(scales + 4)));
}

inline Int8Block int8_zero()
{
    const __m128i z = _mm_setzero_si128();
    return Int8Block{z, z, z, z};
}

// ----------------------------------------------- int8 products, AVX2 form
//
// A 32-byte block is two 16-byte halves (rows 0..3 and 4..7), each widened
// to sixteen int16 and multiplied with the group's four inputs repeated
// four times; the 32-bit lanes hold half sums of one row, as in the SSE2
// form, and are paired up at the end.

QX_AVX2 inline __m256i input_group_avx2(const int16_t *q)
{
    long long four;
    memcpy(&four, q, sizeof four);
    return _mm256_set1_epi64x(four);
}

QX_AVX2 inline void int8_step_avx2(__m256i &lo, __m256i &hi, const int8_t *block, __m256i x)
{
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)));
    const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16)));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(w0, x));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(w1, x));
}

// lo holds rows 0..3 as half pairs, hi rows 4..7. With a bias the scaled
// sums get it added before the store: the same two roundings as scaling
// first and adding the bias in a later pass.
QX_AVX2 inline void int8_store_avx2(float *out, __m256i lo, __m256i hi, const float *scales, const float *bias)
{
    // Per 128-bit lane: (r0 r1 r4 r5) and (r2 r3 r6 r7).
    const __m256i sums = _mm256_hadd_epi32(lo, hi);
    const __m256i rows = _mm256_permute4x64_epi64(sums, _MM_SHUFFLE(3, 1, 2, 0));
    __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(rows), _mm256_loadu_ps(scales));
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias));
    _mm256_storeu_ps(out, v);
}

}  // namespace

// Int8 dense product over 8x4 row-major blocks, output block by output
// block; four input groups (sixteen inputs) per step.
static void cgemv8x4(float *out, const int8_t *weights, const float *scales, int row_count, int col_count,
                     const float *in)
{
    int16_t q[QUANT_CAPACITY];
    quantize_inputs(q, in, col_count);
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
}

// The AVX2 forms take one output block at a time as well: sharing an input
// broadcast between blocks measured no faster, since the two multiply-adds
// and two widenings per 32-byte block already fill their execution units.
QX_AVX2 static void cgemv8x4_avx2(float *out, const int8_t *weights, const float *scales, const float *bias,
                                  int row_count, int col_count, const float *in)
{
    int16_t q[QUANT_CAPACITY];
    quantize_inputs_avx2(q, in, col_count);
    const int groups = col_count / 4;
    for (int i = 0; i < row_count; i += 8) {
        __m256i lo = _mm256_setzero_si256(), hi = lo;
        int g = 0;
        for (; g + 4 <= groups; g += 4, weights += 128) {
            int8_step_avx2(lo, hi, weights, input_group_avx2(q + 4 * g));
            int8_step_avx2(lo, hi, weights + 32, input_group_avx2(q + 4 * g + 4));
            int8_step_avx2(lo, hi, weights + 64, input_group_avx2(q + 4 * g + 8));
            int8_step_avx2(lo, hi, weights + 96, input_group_avx2(q + 4 * g + 12));
        }
        for (; g < groups; g++, weights += 32) int8_step_avx2(lo, hi, weights, input_group_avx2(q + 4 * g));
        int8_store_avx2(out + i, lo, hi, scales + i, bias ? bias + i : nullptr);
    }
    _mm256_zeroupper();
}

// Int8 sparse product: per output block, one 32-byte block per index
// entry, four entries per step. A count of zero or below leaves the block
// at zero and consumes no weights.
static void sparse_cgemv8x4(float *out, const int8_t *weights, const int32_t *index, const float *scales,
                            int row_count, int col_count, const float *in)
{
    int16_t q[QUANT_CAPACITY];
    quantize_inputs(q, in, col_count);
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
}

QX_AVX2 static void sparse_cgemv8x4_avx2(float *out, const int8_t *weights, const int32_t *index,
                                         const float *scales, const float *bias, int row_count, int col_count,
                                         const float *in)
{
    int16_t q[QUANT_CAPACITY];
    quantize_inputs_avx2(q, in, col_count);
    for (int i = 0; i < row_count; i += 8) {
        const int32_t n = load_i32(index++);
        __m256i lo = _mm256_setzero_si256(), hi = lo;
        int32_t e = 0;
        for (; e + 4 <= n; e += 4, weights += 128, index += 4) {
            int8_step_avx2(lo, hi, weights, input_group_avx2(q + load_i32(index)));
            int8_step_avx2(lo, hi, weights + 32, input_group_avx2(q + load_i32(index + 1)));
            int8_step_avx2(lo, hi, weights + 64, input_group_avx2(q + load_i32(index + 2)));
            int8_step_avx2(lo, hi, weights + 96, input_group_avx2(q + load_i32(index + 3)));
        }
        for (; e < n; e++, weights += 32) int8_step_avx2(lo, hi, weights, input_group_avx2(q + load_i32(index++)));
        int8_store_avx2(out + i, lo, hi, scales + i, bias ? bias + i : nullptr);
    }
    _mm256_zeroupper();
}

namespace {

// out[i] += v[i] for i < n.
void add_vector(float *out, const float *v, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_loadu_ps(v + i)));
    for (; i < n; i++) out[i] = out[i] + load_f32(v + i);
}

// out[i] += d[i] * x[i] for i < n.
void add_product(float *out, const float *d, const float *x, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(d + i), _mm_loadu_ps(x + i));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), p));
    }
    for (; i < n; i++) out[i] = out[i] + load_f32(d + i) * x[i];
}

// The same two element-wise steps eight lanes wide (a multiply, then an
// add; no fused forms), bit for bit equal to the 4-wide ones.
QX_AVX2 void add_vector_avx2(float *out, const float *v, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(v + i)));
    _mm256_zeroupper();
    add_vector(out + i, v + i, n - i);
}

QX_AVX2 void add_product_avx2(float *out, const float *d, const float *x, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(x + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), p));
    }
    _mm256_zeroupper();
    add_product(out + i, d + i, x + i, n - i);
}

}  // namespace

void rnn_compute_linear_variant(const MatrixLayer *matrix, float *out, const float *in, int variant)
{
    const int rows = matrix->output_count;
    const int cols = matrix->input_count;
    const bool avx2 = variant == LINEAR_AVX2 && __builtin_cpu_supports("avx2");
    if (matrix->weights_f32) {
        if (matrix->block_index) {
            if (avx2)
                sparse_f32_avx2(out, matrix->weights_f32, matrix->block_index, rows, in);
            else
                sparse_f32(out, matrix->weights_f32, matrix->block_index, rows, in);
        } else {
            if (avx2)
                dense_f32_avx2(out, matrix->weights_f32, rows, cols, in);
            else
                dense_f32(out, matrix->weights_f32, rows, cols, in, 0);
        }
        if (matrix->bias_vec) (avx2 ? add_vector_avx2 : add_vector)(out, matrix->bias_vec, rows);
    } else if (matrix->weights_i8) {
        if (avx2) {
            // The AVX2 forms add the bias as they store (8-row blocks; rows
            // is a multiple of 8 for the int8 layers).
            if (matrix->block_index)
                sparse_cgemv8x4_avx2(out, matrix->weights_i8, matrix->block_index, matrix->scale_vec,
                                     matrix->subias_vec, rows, cols, in);
            else
                cgemv8x4_avx2(out, matrix->weights_i8, matrix->scale_vec, matrix->subias_vec, rows, cols, in);
        } else {
            if (matrix->block_index)
                sparse_cgemv8x4(out, matrix->weights_i8, matrix->block_index, matrix->scale_vec, rows, cols, in);
            else
                cgemv8x4(out, matrix->weights_i8, matrix->scale_vec, rows, cols, in);
            if (matrix->subias_vec) add_vector(out, matrix->subias_vec, rows);
        }
    } else {
        for (int i = 0; i < rows; i++) out[i] = 0.0f;
        if (matrix->bias_vec) add_vector(out, matrix->bias_vec, rows);
    }
    // The three gate blocks take their diagonal terms in ascending i; each
    // output receives exactly one term, so the blocks are independent.
    if (matrix->diag_vec) {
        const float *d = matrix->diag_vec;
        void (*const add)(float *, const float *, const float *, int) = avx2 ? add_product_avx2 : add_product;
        add(out, d, in, cols);
        add(out + cols, d + cols, in, cols);
        add(out + 2 * cols, d + 2 * cols, in, cols);
    }
}

// The processor's widest variant; the variants agree bit for bit, so the
// choice changes only the speed.
void rnn_compute_linear_c(const MatrixLayer *matrix, float *out, const float *in)
{
    rnn_compute_linear_variant(matrix, out, in, LINEAR_AVX2);
}

// ---------------------------------------------------------- activations

namespace {

// min(c, y) and max(c, y) with the operands in this order keep a NaN y.
//
// Past |x| of about 2e9 the rational functions overflow to inf / inf and
// would turn a finite input into NaN. The input is therefore limited to
// +-1e6 first; from |x| = 14 on the results are already clamped to their
// end values, so the limit changes no result of a smaller input.
inline __m128 limit_input(__m128 x)
{
    x = _mm_min_ps(_mm_set1_ps(1e6f), x);
    return _mm_max_ps(_mm_set1_ps(-1e6f), x);
}

inline __m128 sigmoid4(__m128 x)
{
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

inline __m128 tanh4(__m128 x)
{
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
inline __m128 exp4(__m128 x)
{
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

inline __m128 relu4(__m128 x)
{
    // maxps returns its second operand for equal zeros and for NaN, so -0
    // and NaN pass through unchanged.
    return _mm_max_ps(_mm_setzero_ps(), x);
}

// Applies op to n elements: vectors of four, then the remaining elements
// one at a time through the same vector formula, so every element gets
// the same result wherever it sits.
template <__m128 (*op)(__m128)>
void apply4(float *out, const float *in, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, op(_mm_loadu_ps(in + i)));
    for (; i < n; i++) _mm_store_ss(out + i, op(_mm_set_ss(in[i])));
}

// sigmoid4 and tanh4 eight lanes wide, operation for operation (min and
// max with the constant first, exact division), so every element gets the
// bits of the 4-wide form. Tails go through apply4.
QX_AVX2 inline __m256 limit_input8(__m256 x)
{
    x = _mm256_min_ps(_mm256_set1_ps(1e6f), x);
    return _mm256_max_ps(_mm256_set1_ps(-1e6f), x);
}

QX_AVX2 inline __m256 sigmoid8(__m256 x)
{
    x = limit_input8(x);
    const __m256 s = _mm256_mul_ps(x, x);
    __m256 num = _mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(0.00950985f)), _mm256_set1_ps(6.0245223f));
    num = _mm256_add_ps(_mm256_mul_ps(num, s), _mm256_set1_ps(238.132f));
    num = _mm256_mul_ps(num, x);
    __m256 den = _mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(0.7428756f)), _mm256_set1_ps(103.342f));
    den = _mm256_add_ps(_mm256_mul_ps(den, s), _mm256_set1_ps(952.724f));
    const __m256 r = _mm256_div_ps(_mm256_set1_ps(1.0f), den);
    __m256 y = _mm256_add_ps(_mm256_mul_ps(num, r), _mm256_set1_ps(0.5f));
    y = _mm256_min_ps(_mm256_set1_ps(1.0f), y);
    return _mm256_max_ps(_mm256_setzero_ps(), y);
}

QX_AVX2 inline __m256 tanh8(__m256 x)
{
    x = limit_input8(x);
    const __m256 s = _mm256_mul_ps(x, x);
    __m256 num = _mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(0.6086304f)), _mm256_set1_ps(96.39236f));
    num = _mm256_add_ps(_mm256_mul_ps(num, s), _mm256_set1_ps(952.528f));
    num = _mm256_mul_ps(num, x);
    __m256 den = _mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(11.886009f)), _mm256_set1_ps(413.368f));
    den = _mm256_add_ps(_mm256_mul_ps(den, s), _mm256_set1_ps(952.724f));
    const __m256 r = _mm256_div_ps(_mm256_set1_ps(1.0f), den);
    __m256 y = _mm256_mul_ps(num, r);
    y = _mm256_min_ps(_mm256_set1_ps(1.0f), y);
    return _mm256_max_ps(_mm256_set1_ps(-1.0f), y);
}

template <__m256 (*op8)(__m256), __m128 (*op4)(__m128)>
QX_AVX2 void apply8(float *out, const float *in, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op8(_mm256_loadu_ps(in + i)));
    _mm256_zeroupper();
    apply4<op4>(out + i, in + i, n - i);
}

}  // namespace

// The gate values of a stretch are complete before any of its outputs is
// written, so the operation works in place. Longer vectors go through the
// buffer in stretches; each output depends on its own input only.
static void vec_swish(float *out, const float *in, int value_count)
{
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

namespace {

void softmax(float *out, const float *in, int n)
{
    apply4<exp4>(out, in, n);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum = sum + out[i];
    const float c = (float)(1.0 / ((double)sum + 1e-30));
    const __m128 cv = _mm_set1_ps(c);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(out + i), cv));
    for (; i < n; i++) out[i] = out[i] * c;
}

}  // namespace

void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind)
{
    if (value_count <= 0) return;
    switch (act_kind) {
    case Sigmoid:
        if (__builtin_cpu_supports("avx2"))
            apply8<sigmoid8, sigmoid4>(out, in, value_count);
        else
            apply4<sigmoid4>(out, in, value_count);
        break;
    case Tanh:
        if (__builtin_cpu_supports("avx2"))
            apply8<tanh8, tanh4>(out, in, value_count);
        else
            apply4<tanh4>(out, in, value_count);
        break;
    case Relu:
        apply4<relu4>(out, in, value_count);
        break;
    case Softmax:
        softmax(out, in, value_count);
        break;
    case Swish:
        vec_swish(out, in, value_count);
        break;
    default:
        if (out != in) memmove(out, in, (size_t)value_count * sizeof(float));
        break;
    }
}

// ------------------------------------------------------ 2-D convolution

namespace {

// row[h] = x[h] * w + row[h], four positions at a time.
void conv_tap(float *row, const float *x, float w, int height)
{
    const __m128 wv = _mm_set1_ps(w);
    int h = 0;
    for (; h + 4 <= height; h += 4)
        _mm_storeu_ps(row + h, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + h), wv), _mm_loadu_ps(row + h)));
    for (; h < height; h++) row[h] = x[h] * w + row[h];
}

// Adds one input channel's 3x3 sum to the row; x0, x1, x2 are the channel
// in the oldest, middle and new frame.
void conv_3x3(float *row, const float *x0, const float *x1, const float *x2, const float *w9, int height)
{
    float w[9];
    for (int k = 0; k < 9; k++) w[k] = load_f32(w9 + k);
    const __m128 v0 = _mm_set1_ps(w[0]), v1 = _mm_set1_ps(w[1]), v2 = _mm_set1_ps(w[2]);
    const __m128 v3 = _mm_set1_ps(w[3]), v4 = _mm_set1_ps(w[4]), v5 = _mm_set1_ps(w[5]);
    const __m128 v6 = _mm_set1_ps(w[6]), v7 = _mm_set1_ps(w[7]), v8 = _mm_set1_ps(w[8]);
    int h = 0;
    for (; h + 4 <= height; h += 4) {
        __m128 t = _mm_mul_ps(_mm_loadu_ps(x0 + h), v0);
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x0 + h + 1), v1));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x0 + h + 2), v2));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x1 + h), v3));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x1 + h + 1), v4));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x1 + h + 2), v5));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x2 + h), v6));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x2 + h + 1), v7));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(x2 + h + 2), v8));
        _mm_storeu_ps(row + h, _mm_add_ps(t, _mm_loadu_ps(row + h)));
    }
    for (; h < height; h++) {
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

void rnn_compute_conv2d_c(const Conv2dWeights *filter, float *out, float *history, const float *in,
                          int out_height, int channel_stride, int act_kind)
{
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
        rnn_compute_activation_c(out + (ptrdiff_t)i * channel_stride, out + (ptrdiff_t)i * channel_stride,
                                 out_height, act_kind);
}
