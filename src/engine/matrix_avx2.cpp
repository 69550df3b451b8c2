// AVX2 kernels of the engine: the float and int8 products, sigmoid, tanh
// and the GRU steps eight lanes wide. This file alone is compiled for AVX2;
// its inline functions have internal linkage, and its tails and the cases
// without an 8-wide form go to the SSE2 kernels.
//
// Every lane still performs the scalar sequence of one output (a multiply,
// then an add, no fused forms), so the results equal the SSE2 and portable
// ones bit for bit.
#include <immintrin.h>
#include <string.h>

#include "engine/matrix_blocks.h"
#include "engine/matrix_kernels.h"
#include "engine/matrix_streams.h"

namespace {

void sparse_finish_avx2(float *out, const BlockRun &run, int from, const float *in) {
    __m256 acc = _mm256_loadu_ps(out);
    for (int e = from; e < run.count; e++) {
        const float *block = run.weights + 32 * e;
        const int32_t p = load_i32(run.positions + e);
        for (int t = 0; t < 4; t++)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(block + 8 * t), _mm256_set1_ps(in[p + t])));
    }
    _mm256_storeu_ps(out, acc);
}

// The same quantisation eight lanes wide, sixteen inputs per step: every
// lane runs the operations of quantize4 (the conversion rounds to nearest
// even in both forms), so the values are those of quantize_inputs.
inline __m256i quantize8_avx2(__m256 x) {
    __m256 p = _mm256_mul_ps(_mm256_set1_ps(127.0f), x);
    p = _mm256_and_ps(p, _mm256_cmp_ps(p, p, _CMP_ORD_Q));
    p = _mm256_min_ps(p, _mm256_set1_ps(200.0f));
    p = _mm256_max_ps(p, _mm256_set1_ps(-200.0f));
    const __m256i r = _mm256_cvtps_epi32(p);
    const __m256 tie_up = _mm256_cmp_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(r)), _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
    return _mm256_sub_epi32(r, _mm256_castps_si256(tie_up));
}

inline __m256i input_group_avx2(const int16_t *q) {
    long long four;
    memcpy(&four, q, sizeof four);
    return _mm256_set1_epi64x(four);
}

inline void int8_step_avx2(__m256i &lo, __m256i &hi, const int8_t *block, __m256i x) {
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)));
    const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16)));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(w0, x));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(w1, x));
}

// lo holds rows 0..3 as half pairs, hi rows 4..7. With a bias the scaled
// sums get it added before the store: the same two roundings as scaling
// first and adding the bias in a later pass.
inline void int8_store_avx2(float *out, __m256i lo, __m256i hi, const float *scales, const float *bias) {
    // Per 128-bit lane: (r0 r1 r4 r5) and (r2 r3 r6 r7).
    const __m256i sums = _mm256_hadd_epi32(lo, hi);
    const __m256i rows = _mm256_permute4x64_epi64(sums, _MM_SHUFFLE(3, 1, 2, 0));
    __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(rows), _mm256_loadu_ps(scales));
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias));
    _mm256_storeu_ps(out, v);
}

// sigmoid4 and tanh4 eight lanes wide, operation for operation (min and
// max with the constant first, exact division), so every element gets the
// bits of the 4-wide form. Tails go to the SSE2 kernels.
inline __m256 limit_input8(__m256 x) {
    x = _mm256_min_ps(_mm256_set1_ps(1e6f), x);
    return _mm256_max_ps(_mm256_set1_ps(-1e6f), x);
}

inline __m256 sigmoid8(__m256 x) {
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

inline __m256 tanh8(__m256 x) {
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

template <__m256 (*op8)(__m256), void (*tail)(float *, const float *, int)>
void apply8(float *out, const float *in, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op8(_mm256_loadu_ps(in + i)));
    _mm256_zeroupper();
    tail(out + i, in + i, n - i);
}

}  // namespace

void dense_f32_avx2(float *out, const float *w, int rows, int cols, const float *in) {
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
    dense_f32_rows_sse2(out, w, rows, cols, in, i);
}

// Eight output blocks at a time, one 8-lane register each.
void sparse_f32_avx2(float *out, const float *w, const int32_t *index, int rows, bool shared, const float *in) {
    constexpr int G = 8;
    const int blocks = (rows + 7) / 8;
    int b = 0;
    for (; b + G <= blocks; b += G) {
        BlockRun r[G];
        for (int c = 0; c < G; c++) r[c] = next_block(&index, &w);
        int common = r[0].count;
        for (int c = 1; c < G; c++)
            if (r[c].count < common) common = r[c].count;
        __m256 acc[G];
        for (auto &v : acc) v = _mm256_setzero_ps();
        if (shared) {
            for (int e = 0; e < common; e++) {
                const int32_t p = load_i32(r[0].positions + e);
                for (int t = 0; t < 4; t++) {
                    const __m256 x = _mm256_set1_ps(in[p + t]);
                    for (int c = 0; c < G; c++)
                        acc[c] =
                            _mm256_add_ps(acc[c], _mm256_mul_ps(_mm256_loadu_ps(r[c].weights + 32 * e + 8 * t), x));
                }
            }
        } else {
            for (int e = 0; e < common; e++) {
                for (int c = 0; c < G; c++) {
                    const float *block = r[c].weights + 32 * e;
                    const int32_t p = load_i32(r[c].positions + e);
                    for (int t = 0; t < 4; t++)
                        acc[c] = _mm256_add_ps(
                            acc[c], _mm256_mul_ps(_mm256_loadu_ps(block + 8 * t), _mm256_set1_ps(in[p + t])));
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

namespace {

// Sixteen inputs as the SSE2 kernels quantise them, in order.
inline __m256i quantize16_avx2(const float *in) {
    // packs works per 128-bit half: (a0-3 b0-3 a4-7 b4-7), reordered.
    __m256i v = _mm256_packs_epi32(quantize8_avx2(_mm256_loadu_ps(in)), quantize8_avx2(_mm256_loadu_ps(in + 8)));
    v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
    v = _mm256_min_epi16(_mm256_set1_epi16(127), v);
    v = _mm256_max_epi16(_mm256_set1_epi16(-127), v);
    return _mm256_add_epi16(v, _mm256_set1_epi16(127));
}

void quantize_inputs_avx2(int16_t *q, const float *in, int n) {
    int j = 0;
    for (; j + 16 <= n; j += 16) _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + j), quantize16_avx2(in + j));
    _mm256_zeroupper();
    quantize_inputs_sse2(q + j, in + j, n - j);
}

}  // namespace

// The same values as bytes (they lie in 0..254), for the kernels that
// multiply unsigned bytes by the signed weights (VNNI).
void quantize_inputs_u8_avx2(uint8_t *q, const float *in, int n) {
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i v = quantize16_avx2(in + j);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + j), bytes);
    }
    _mm256_zeroupper();
    int16_t tail[16];
    quantize_inputs_sse2(tail, in + j, n - j);
    for (int t = 0; t < n - j; t++) q[j + t] = (uint8_t)tail[t];
}

// The AVX2 forms take one output block at a time as well: sharing an input
// broadcast between blocks measured no faster, since the two multiply-adds
// and two widenings per 32-byte block already fill their execution units.
void dense_i8_avx2(float *out, const int8_t *weights, const float *scales, const float *bias, int row_count,
                   int col_count, const float *in) {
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

void sparse_i8_avx2(float *out, const int8_t *weights, const int32_t *index, const float *scales, const float *bias,
                    int row_count, int col_count, const float *in) {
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

// The same two element-wise steps eight lanes wide (a multiply, then an
// add; no fused forms), bit for bit equal to the 4-wide ones.
void add_vector_avx2(float *out, const float *v, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_loadu_ps(v + i)));
    _mm256_zeroupper();
    add_vector_sse2(out + i, v + i, n - i);
}

void add_product_avx2(float *out, const float *d, const float *x, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(x + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), p));
    }
    _mm256_zeroupper();
    add_product_sse2(out + i, d + i, x + i, n - i);
}

// ---------------------------------------------------------- activations

void sigmoid_avx2(float *out, const float *in, int n) { apply8<sigmoid8, sigmoid_sse2>(out, in, n); }

void tanh_avx2(float *out, const float *in, int n) { apply8<tanh8, tanh_sse2>(out, in, n); }

// ------------------------------------------------------------ GRU steps

void gru_reset_avx2(float *c, const float *bc, const float *r, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(bc + i), _mm256_loadu_ps(r + i));
        _mm256_storeu_ps(c + i, _mm256_add_ps(p, _mm256_loadu_ps(c + i)));
    }
    _mm256_zeroupper();
    gru_reset_sse2(c + i, bc + i, r + i, n - i);
}

void gru_update_avx2(float *h, const float *z, const float *c, int n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 zv = _mm256_loadu_ps(z + i);
        const __m256 keep = _mm256_mul_ps(_mm256_loadu_ps(h + i), zv);
        const __m256 fresh = _mm256_mul_ps(_mm256_sub_ps(one, zv), _mm256_loadu_ps(c + i));
        _mm256_storeu_ps(h + i, _mm256_add_ps(fresh, keep));
    }
    _mm256_zeroupper();
    gru_update_sse2(h + i, z + i, c + i, n - i);
}

// ------------------------------------------------------ several streams
//
// One pass over the weights for up to eight streams: each weight vector is
// loaded once and multiplied into every stream's accumulator, which then
// performs exactly the operations of the single-stream kernel (the float
// sums in the same order; the int8 sums exact in any order). More streams
// go round in groups of eight.

namespace {

constexpr int kStreams = 8;

// Float dense: NB 8-row blocks for NS streams at once (NB * NS <= 8
// accumulators, enough independent sums to hide the addition latency
// however few the streams); rows past the last group of blocks go round
// again one block at a time, and rows past the last whole block to the
// SSE2 rows kernel per stream.
template <int NB, int NS>
int dense_f32_blocks(float *const *out, const float *w, int rows, int cols, const float *const *in, int i) {
    for (; i + 8 * NB <= rows; i += 8 * NB) {
        __m256 acc[NB][NS];
        for (auto &row : acc)
            for (auto &v : row) v = _mm256_setzero_ps();
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            if constexpr (NB == 1) {
                // Eight streams leave no registers for held broadcasts.
                const __m256 wv = in_register(_mm256_loadu_ps(col));
                for (int s = 0; s < NS; s++)
                    acc[0][s] = _mm256_add_ps(acc[0][s], _mm256_mul_ps(wv, _mm256_set1_ps(in[s][j])));
            } else {
                __m256 x[NS];
                for (int s = 0; s < NS; s++) x[s] = _mm256_set1_ps(in[s][j]);
                for (int b = 0; b < NB; b++) {
                    const __m256 wv = in_register(_mm256_loadu_ps(col + 8 * b));
                    for (int s = 0; s < NS; s++) acc[b][s] = _mm256_add_ps(acc[b][s], _mm256_mul_ps(wv, x[s]));
                }
            }
        }
        for (int b = 0; b < NB; b++)
            for (int s = 0; s < NS; s++) _mm256_storeu_ps(out[s] + i + 8 * b, acc[b][s]);
    }
    return i;
}

template <int NS>
void dense_f32_streams(float *const *out, const float *w, int rows, int cols, const float *const *in) {
    constexpr int NB = 8 / NS > 0 ? 8 / NS : 1;
    int i = dense_f32_blocks<NB, NS>(out, w, rows, cols, in, 0);
    if constexpr (NB > 1) i = dense_f32_blocks<1, NS>(out, w, rows, cols, in, i);
    _mm256_zeroupper();
    if (i < rows)
        for (int s = 0; s < NS; s++) dense_f32_rows_sse2(out[s], w, rows, cols, in[s], i);
}

// Float sparse: NB output blocks for NS streams at once over their common
// number of entries, then each block's remaining entries on its own; every
// output still adds its products in its own index order.
//
// NB output blocks (their runs in r, `common` entries each at least) for
// NS streams; `shared`: the blocks read the same inputs over those entries.
template <int NB, int NS>
void sparse_f32_group(float *const *out, int b, const BlockRun *r, int common, bool shared, const float *const *in) {
    __m256 acc[NB][NS];
    for (auto &row : acc)
        for (auto &v : row) v = _mm256_setzero_ps();
    if (shared) {
        // Each stream's broadcast serves all the blocks.
        for (int e = 0; e < common; e++) {
            const int32_t p = load_i32(r[0].positions + e);
            for (int t = 0; t < 4; t++) {
                for (int s = 0; s < NS; s++) {
                    const __m256 x = _mm256_set1_ps(in[s][p + t]);
                    for (int c = 0; c < NB; c++)
                        acc[c][s] =
                            _mm256_add_ps(acc[c][s], _mm256_mul_ps(_mm256_loadu_ps(r[c].weights + 32 * e + 8 * t), x));
                }
            }
        }
    } else {
        for (int e = 0; e < common; e++) {
            for (int c = 0; c < NB; c++) {
                const float *block = r[c].weights + 32 * e;
                const int32_t p = load_i32(r[c].positions + e);
                for (int t = 0; t < 4; t++) {
                    const __m256 wv = in_register(_mm256_loadu_ps(block + 8 * t));
                    for (int s = 0; s < NS; s++)
                        acc[c][s] = _mm256_add_ps(acc[c][s], _mm256_mul_ps(wv, _mm256_set1_ps(in[s][p + t])));
                }
            }
        }
    }
    for (int c = 0; c < NB; c++) sparse_f32_finish<NS>(out, 8 * (b + c), r[c], common, acc[c], in);
}

template <int NB, int NS>
int sparse_f32_blocks(float *const *out, const float **w, const int32_t **index, int blocks, int b, bool shared,
                      const float *const *in) {
    for (; b + NB <= blocks; b += NB) {
        BlockRun r[NB];
        for (int c = 0; c < NB; c++) r[c] = next_block(index, w);
        int common = r[0].count;
        for (int c = 1; c < NB; c++)
            if (r[c].count < common) common = r[c].count;
        sparse_f32_group<NB, NS>(out, b, r, common, shared && NB > 1, in);
    }
    return b;
}

template <int NS>
void sparse_f32_streams(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                        const float *const *in) {
    constexpr int NB = 8 / NS > 0 ? 8 / NS : 1;
    const int blocks = (rows + 7) / 8;
    int b = sparse_f32_blocks<NB, NS>(out, &w, &index, blocks, 0, shared, in);
    if constexpr (NB > 1) b = sparse_f32_blocks<1, NS>(out, &w, &index, blocks, b, shared, in);
    _mm256_zeroupper();
}

// Int8: the weights of a group are widened once and used for NS streams
// (at most four, so that the sixteen accumulators of a pair of halves stay
// in registers); q[s] holds stream s's quantised inputs.
template <int NS>
void dense_i8_streams(float *const *out, const int8_t *weights, const float *scales, const float *bias, int rows,
                      int cols, const int16_t *const *q) {
    const int groups = cols / 4;
    for (int i = 0; i < rows; i += 8, weights += 8 * cols) {
        __m256i lo[NS], hi[NS];
        for (int s = 0; s < NS; s++) lo[s] = hi[s] = _mm256_setzero_si256();
        const int8_t *block = weights;
        for (int g = 0; g < groups; g++, block += 32) {
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16)));
            for (int s = 0; s < NS; s++) {
                const __m256i x = input_group_avx2(q[s] + 4 * g);
                lo[s] = _mm256_add_epi32(lo[s], _mm256_madd_epi16(w0, x));
                hi[s] = _mm256_add_epi32(hi[s], _mm256_madd_epi16(w1, x));
            }
        }
        for (int s = 0; s < NS; s++) int8_store_avx2(out[s] + i, lo[s], hi[s], scales + i, bias ? bias + i : nullptr);
    }
    _mm256_zeroupper();
}

template <int NS>
void sparse_i8_streams(float *const *out, const int8_t *weights, const int32_t *index, const float *scales,
                       const float *bias, int rows, const int16_t *const *q) {
    for (int i = 0; i < rows; i += 8) {
        const int32_t n = load_i32(index++);
        __m256i lo[NS], hi[NS];
        for (int s = 0; s < NS; s++) lo[s] = hi[s] = _mm256_setzero_si256();
        for (int32_t e = 0; e < n; e++, weights += 32) {
            const int32_t p = load_i32(index++);
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(weights)));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(weights + 16)));
            for (int s = 0; s < NS; s++) {
                const __m256i x = input_group_avx2(q[s] + p);
                lo[s] = _mm256_add_epi32(lo[s], _mm256_madd_epi16(w0, x));
                hi[s] = _mm256_add_epi32(hi[s], _mm256_madd_epi16(w1, x));
            }
        }
        for (int s = 0; s < NS; s++) int8_store_avx2(out[s] + i, lo[s], hi[s], scales + i, bias ? bias + i : nullptr);
    }
    _mm256_zeroupper();
}

// Quantises the inputs of up to kStreams streams at a time and calls
// body(their outputs, their quantised inputs, their count).
template <class Body>
void for_quantised_streams(float *const *out, const float *const *in, int cols, int n, Body &&body) {
    for (int first = 0; first < n; first += kStreams) {
        const int count = n - first < kStreams ? n - first : kStreams;
        int16_t q[kStreams][QUANT_CAPACITY];
        const int16_t *qs[kStreams];
        for (int s = 0; s < count; s++) {
            quantize_inputs_avx2(q[s], in[first + s], cols);
            qs[s] = q[s];
        }
        body(out + first, qs, count);
    }
}

}  // namespace

// A single stream takes the single-stream kernel itself.
void dense_f32_batch_avx2(float *const *out, const float *w, int rows, int cols, const float *const *in, int n) {
    if (n == 1) return dense_f32_avx2(out[0], w, rows, cols, in[0]);
    for_stream_groups<kStreams>(n, [&]<int NS>(int s) { dense_f32_streams<NS>(out + s, w, rows, cols, in + s); });
}

void sparse_f32_batch_avx2(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                           const float *const *in, int n) {
    if (n == 1) return sparse_f32_avx2(out[0], w, index, rows, shared, in[0]);
    for_stream_groups<kStreams>(
        n, [&]<int NS>(int s) { sparse_f32_streams<NS>(out + s, w, index, rows, shared, in + s); });
}

// The int8 products quantise every stream's inputs first, then take the
// streams in groups of four over each block of weights (still in the cache
// for the next group).
void dense_i8_batch_avx2(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                         const float *const *in, int n) {
    if (n == 1) return dense_i8_avx2(out[0], w, scales, bias, rows, cols, in[0]);
    for_quantised_streams(out, in, cols, n, [&](float *const *o, const int16_t *const *qs, int count) {
        for_stream_groups<4>(count,
                             [&]<int NS>(int s) { dense_i8_streams<NS>(o + s, w, scales, bias, rows, cols, qs + s); });
    });
}

void sparse_i8_batch_avx2(float *const *out, const int8_t *w, const int32_t *index, const float *scales,
                          const float *bias, int rows, int cols, const float *const *in, int n) {
    if (n == 1) return sparse_i8_avx2(out[0], w, index, scales, bias, rows, cols, in[0]);
    for_quantised_streams(out, in, cols, n, [&](float *const *o, const int16_t *const *qs, int count) {
        for_stream_groups<4>(
            count, [&]<int NS>(int s) { sparse_i8_streams<NS>(o + s, w, index, scales, bias, rows, qs + s); });
    });
}
