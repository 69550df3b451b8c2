// AVX-512 kernels of the engine (F, BW, DQ, VL and VNNI): the int8 products,
// one stream with the 256-bit vpdpbusd of matrix_vnni.h and several streams
// with the 512-bit one, and the float products of several streams sixteen
// lanes wide. This file alone is compiled for AVX-512; its inline functions
// have internal linkage, and the cases without a 16-wide form go to the
// AVX2 and SSE2 kernels.
//
// Float: every lane performs the scalar sequence of one output (a multiply,
// then an add, no fused forms), so the results equal the other variants'
// bit for bit. Int8 (see matrix_vnni.h): a 64-byte vector holds two
// consecutive 8x4 blocks of one output block, met with their two input
// groups broadcast to the two halves; the integer sums are exact, those of
// the other variants in any order.
#include <string.h>

// GCC 12's AVX-512 headers fill the unused lanes of an extraction or
// insertion from a deliberately uninitialised vector, which the warning
// takes for a fault.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "engine/matrix_blocks.h"
#include "engine/matrix_kernels.h"
#include "engine/matrix_streams.h"
#include "engine/matrix_vnni.h"

namespace {

constexpr int kStreams = 8;

// ------------------------------------------------------------- int8

// The input groups at a and b broadcast to the low and the high half.
inline __m512i pair_input(const uint8_t *a, const uint8_t *b) {
    return _mm512_inserti64x4(_mm512_set1_epi32(input_group(a)), _mm256_set1_epi32(input_group(b)), 1);
}

// The rows of output block `o` for NS streams: `count` 32-byte blocks from
// w, block e meeting the inputs at offset pos(e) of each stream's q. Eight
// sums are in flight whatever NS (C chains per stream), added up at the
// end; the blocks go two per instruction, an odd last one alone in the low
// half (read as 32 bytes, the high half zero).
template <int NS, class Pos>
inline void int8_rows(float *const *out, int o, const int8_t *w, int32_t count, Pos pos, const uint8_t *const *q,
                      const float *scales, const float *bias) {
    constexpr int C = 8 / NS > 0 ? 8 / NS : 1;
    __m512i acc[C][NS];
    for (auto &chain : acc)
        for (auto &v : chain) v = _mm512_setzero_si512();
    int32_t e = 0;
    for (; e + 2 * C <= count; e += 2 * C, w += 64 * C) {
        for (int c = 0; c < C; c++) {
            const __m512i wv = in_register(_mm512_loadu_si512(w + 64 * c));
            const int32_t pa = pos(e + 2 * c), pb = pos(e + 2 * c + 1);
            for (int s = 0; s < NS; s++)
                acc[c][s] = _mm512_dpbusd_epi32(acc[c][s], pair_input(q[s] + pa, q[s] + pb), wv);
        }
    }
    for (; e + 2 <= count; e += 2, w += 64) {
        const __m512i wv = in_register(_mm512_loadu_si512(w));
        const int32_t pa = pos(e), pb = pos(e + 1);
        for (int s = 0; s < NS; s++) acc[0][s] = _mm512_dpbusd_epi32(acc[0][s], pair_input(q[s] + pa, q[s] + pb), wv);
    }
    if (e < count) {
        const __m512i wv =
            in_register(_mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(w))));
        const int32_t pa = pos(e);
        for (int s = 0; s < NS; s++)
            acc[0][s] = _mm512_dpbusd_epi32(acc[0][s], _mm512_maskz_set1_epi32(0x00ff, input_group(q[s] + pa)), wv);
    }
    for (int s = 0; s < NS; s++) {
        __m512i sum = acc[0][s];
        for (int c = 1; c < C; c++) sum = _mm512_add_epi32(sum, acc[c][s]);
        const __m256i rows = _mm256_add_epi32(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
        __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(rows), _mm256_loadu_ps(scales + o));
        if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + o));
        _mm256_storeu_ps(out[s] + o, v);
    }
}

template <int NS>
void dense_i8_streams(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                      const uint8_t *const *q) {
    const int groups = cols / 4;
    for (int i = 0; i < rows; i += 8, w += 8 * cols)
        int8_rows<NS>(
            out, i, w, groups, [](int32_t e) { return 4 * e; }, q, scales, bias);
}

template <int NS>
void sparse_i8_streams(float *const *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                       int rows, const uint8_t *const *q) {
    for (int i = 0; i < rows; i += 8) {
        const int32_t n = load_i32(index++);
        const int32_t *positions = index;
        int8_rows<NS>(
            out, i, w, n, [positions](int32_t e) { return load_i32(positions + e); }, q, scales, bias);
        if (n > 0) {
            index += n;
            w += 32 * n;
        }
    }
}

// Quantises the inputs of up to kStreams streams at a time and calls
// body<NS>(their outputs, their quantised inputs).
template <class Body>
void for_quantised_streams(float *const *out, const float *const *in, int cols, int n, Body &&body) {
    for_stream_groups<kStreams>(n, [&]<int NS>(int first) {
        uint8_t q[NS][QUANT_CAPACITY];
        const uint8_t *qs[NS];
        for (int s = 0; s < NS; s++) {
            quantize_inputs_u8_avx2(q[s], in[first + s], cols);
            qs[s] = q[s];
        }
        body.template operator()<NS>(out + first, qs);
    });
}

// ------------------------------------------------------------- float

// Float dense: NB 16-row blocks for NS streams at once (NB * NS <= 16
// accumulators); rows past the last group of blocks go round again one
// block at a time, and rows past the last whole block to the SSE2 rows
// kernel per stream.
template <int NB, int NS>
int dense_f32_blocks(float *const *out, const float *w, int rows, int cols, const float *const *in, int i) {
    for (; i + 16 * NB <= rows; i += 16 * NB) {
        __m512 acc[NB][NS];
        for (auto &row : acc)
            for (auto &v : row) v = _mm512_setzero_ps();
        const float *col = w + i;
        for (int j = 0; j < cols; j++, col += rows) {
            __m512 x[NS];
            for (int s = 0; s < NS; s++) x[s] = _mm512_set1_ps(in[s][j]);
            for (int b = 0; b < NB; b++) {
                const __m512 wv = in_register(_mm512_loadu_ps(col + 16 * b));
                for (int s = 0; s < NS; s++) acc[b][s] = _mm512_add_ps(acc[b][s], _mm512_mul_ps(wv, x[s]));
            }
        }
        for (int b = 0; b < NB; b++)
            for (int s = 0; s < NS; s++) _mm512_storeu_ps(out[s] + i + 16 * b, acc[b][s]);
    }
    return i;
}

template <int NS>
void dense_f32_streams(float *const *out, const float *w, int rows, int cols, const float *const *in) {
    constexpr int NB = 16 / NS;
    int i = dense_f32_blocks<NB, NS>(out, w, rows, cols, in, 0);
    if constexpr (NB > 1) i = dense_f32_blocks<1, NS>(out, w, rows, cols, in, i);
    _mm256_zeroupper();
    if (i < rows)
        for (int s = 0; s < NS; s++) dense_f32_rows_sse2(out[s], w, rows, cols, in[s], i);
}

// Float sparse: two 8-row output blocks share a vector, the low half one
// block, the high half the next.
inline __m512 pair_f32(const float *a, const float *b) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a)), _mm256_loadu_ps(b), 1);
}
inline __m512 pair_set1(float a, float b) { return _mm512_insertf32x8(_mm512_set1_ps(a), _mm256_set1_ps(b), 1); }

// The entries of block `run` past `from`, onto its sums so far in
// out[s] + o.
template <int NS>
void sparse_f32_rest(float *const *out, int o, const BlockRun &run, int from, const float *const *in) {
    if (run.count <= from) return;
    __m256 acc[NS];
    for (int s = 0; s < NS; s++) acc[s] = _mm256_loadu_ps(out[s] + o);
    sparse_f32_finish<NS>(out, o, run, from, acc, in);
}

// NP pairs of output blocks (their runs in r, `common` entries each at
// least) for NS streams; `shared`: the blocks read the same inputs over
// those entries. Every output adds its products in its own index order.
template <int NP, int NS>
void sparse_f32_group(float *const *out, int b, const BlockRun *r, int common, bool shared, const float *const *in) {
    __m512 acc[NP][NS];
    for (auto &row : acc)
        for (auto &v : row) v = _mm512_setzero_ps();
    for (int e = 0; e < common; e++) {
        if (shared) {
            // Each stream's broadcast serves all the blocks.
            const int32_t p = load_i32(r[0].positions + e);
            for (int t = 0; t < 4; t++) {
                __m512 x[NS];
                for (int s = 0; s < NS; s++) x[s] = _mm512_set1_ps(in[s][p + t]);
                for (int c = 0; c < NP; c++) {
                    const int k = 32 * e + 8 * t;
                    const __m512 wv = in_register(pair_f32(r[2 * c].weights + k, r[2 * c + 1].weights + k));
                    for (int s = 0; s < NS; s++) acc[c][s] = _mm512_add_ps(acc[c][s], _mm512_mul_ps(wv, x[s]));
                }
            }
        } else {
            for (int c = 0; c < NP; c++) {
                const int32_t pa = load_i32(r[2 * c].positions + e), pb = load_i32(r[2 * c + 1].positions + e);
                for (int t = 0; t < 4; t++) {
                    const int k = 32 * e + 8 * t;
                    const __m512 wv = in_register(pair_f32(r[2 * c].weights + k, r[2 * c + 1].weights + k));
                    for (int s = 0; s < NS; s++)
                        acc[c][s] =
                            _mm512_add_ps(acc[c][s], _mm512_mul_ps(wv, pair_set1(in[s][pa + t], in[s][pb + t])));
                }
            }
        }
    }
    for (int c = 0; c < NP; c++)
        for (int s = 0; s < NS; s++) {
            _mm256_storeu_ps(out[s] + 8 * (b + 2 * c), _mm512_castps512_ps256(acc[c][s]));
            _mm256_storeu_ps(out[s] + 8 * (b + 2 * c + 1), _mm512_extractf32x8_ps(acc[c][s], 1));
        }
    for (int k = 0; k < 2 * NP; k++) sparse_f32_rest<NS>(out, 8 * (b + k), r[k], common, in);
}

template <int NP, int NS>
int sparse_f32_blocks(float *const *out, const float **w, const int32_t **index, int blocks, int b, bool shared,
                      const float *const *in) {
    for (; b + 2 * NP <= blocks; b += 2 * NP) {
        BlockRun r[2 * NP];
        for (int c = 0; c < 2 * NP; c++) r[c] = next_block(index, w);
        int common = r[0].count;
        for (int c = 1; c < 2 * NP; c++)
            if (r[c].count < common) common = r[c].count;
        sparse_f32_group<NP, NS>(out, b, r, common, shared, in);
    }
    return b;
}

template <int NS>
void sparse_f32_streams(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                        const float *const *in) {
    constexpr int NP = 16 / NS / 2 > 0 ? 16 / NS / 2 : 1;
    const int blocks = (rows + 7) / 8;
    int b = sparse_f32_blocks<NP, NS>(out, &w, &index, blocks, 0, shared, in);
    if constexpr (NP > 1) b = sparse_f32_blocks<1, NS>(out, &w, &index, blocks, b, shared, in);
    if (b < blocks) {
        const BlockRun last = next_block(&index, &w);
        __m256 acc[NS];
        for (auto &v : acc) v = _mm256_setzero_ps();
        sparse_f32_finish<NS>(out, 8 * b, last, 0, acc, in);
    }
    _mm256_zeroupper();
}

}  // namespace

// ------------------------------------------------------------ kernels

namespace {

inline __m256i dot_evex(__m256i acc, __m256i x, __m256i w) { return _mm256_dpbusd_epi32(acc, x, w); }

}  // namespace

// One stream: the 256-bit rows of matrix_vnni.h, which measured as fast as
// pairs of blocks in 512 bits and need no shuffle.
void dense_i8_avx512(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                     const float *in) {
    uint8_t q[QUANT_CAPACITY];
    quantize_inputs_u8_avx2(q, in, cols);
    vnni_dense<dot_evex>(out, w, scales, bias, rows, cols, q);
}

void sparse_i8_avx512(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                      int rows, int cols, const float *in) {
    uint8_t q[QUANT_CAPACITY];
    quantize_inputs_u8_avx2(q, in, cols);
    vnni_sparse<dot_evex>(out, w, index, scales, bias, rows, q);
}

void dense_i8_batch_avx512(float *const *out, const int8_t *w, const float *scales, const float *bias, int rows,
                           int cols, const float *const *in, int n) {
    for_quantised_streams(out, in, cols, n, [&]<int NS>(float *const *o, const uint8_t *const *qs) {
        dense_i8_streams<NS>(o, w, scales, bias, rows, cols, qs);
    });
    _mm256_zeroupper();
}

void sparse_i8_batch_avx512(float *const *out, const int8_t *w, const int32_t *index, const float *scales,
                            const float *bias, int rows, int cols, const float *const *in, int n) {
    for_quantised_streams(out, in, cols, n, [&]<int NS>(float *const *o, const uint8_t *const *qs) {
        sparse_i8_streams<NS>(o, w, index, scales, bias, rows, qs);
    });
    _mm256_zeroupper();
}

// A single stream takes the AVX2 single-stream kernel.
void dense_f32_batch_avx512(float *const *out, const float *w, int rows, int cols, const float *const *in, int n) {
    if (n == 1) return dense_f32_avx2(out[0], w, rows, cols, in[0]);
    for_stream_groups<kStreams>(n, [&]<int NS>(int s) {
        if constexpr (NS == 1)
            dense_f32_avx2(out[s], w, rows, cols, in[s]);
        else
            dense_f32_streams<NS>(out + s, w, rows, cols, in + s);
    });
}

void sparse_f32_batch_avx512(float *const *out, const float *w, const int32_t *index, int rows, bool shared,
                             const float *const *in, int n) {
    if (n == 1) return sparse_f32_avx2(out[0], w, index, rows, shared, in[0]);
    for_stream_groups<kStreams>(n, [&]<int NS>(int s) {
        if constexpr (NS == 1)
            sparse_f32_avx2(out[s], w, index, rows, shared, in[s]);
        else
            sparse_f32_streams<NS>(out + s, w, index, rows, shared, in + s);
    });
}
