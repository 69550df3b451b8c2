// The single-stream int8 rows of the VNNI kernels (matrix_avx_vnni.cpp and
// matrix_avx512.cpp), on each file's own form of vpdpbusd. Internal linkage
// only: each file instantiates it for its own instruction set.
//
// vpdpbusd multiplies unsigned bytes by signed bytes in groups of four and
// adds the four products to a 32-bit lane. An 8x4 weight block is one
// 32-byte vector whose lane k holds output k's four weights, so with the
// group's four quantised inputs broadcast to every lane one instruction adds
// the whole block. The inputs lie in 0..254 and the weights in -128..127:
// four products sum to at most 130048 in magnitude, and the sums are exact
// integers, those of the other variants in any order; the scaling is theirs.
#ifndef QUELNIX_ENGINE_MATRIX_VNNI_H
#define QUELNIX_ENGINE_MATRIX_VNNI_H

#include <immintrin.h>
#include <string.h>

#include "engine/matrix_blocks.h"

namespace {

inline int32_t input_group(const uint8_t *q) {
    int32_t four;
    memcpy(&four, q, sizeof four);
    return four;
}

// Output block rows of `count` 32-byte blocks from w, block e meeting the
// inputs q + pos(e); four sums in flight, added up at the end.
template <__m256i (*dot)(__m256i, __m256i, __m256i), class Pos>
inline void vnni_rows(float *out, const int8_t *w, int32_t count, Pos pos, const uint8_t *q, const float *scales,
                      const float *bias) {
    __m256i a[4];
    for (auto &v : a) v = _mm256_setzero_si256();
    auto step = [&](__m256i acc, const int8_t *block, int32_t p) {
        return dot(acc, _mm256_set1_epi32(input_group(q + p)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block)));
    };
    int32_t e = 0;
    for (; e + 4 <= count; e += 4, w += 128)
        for (int c = 0; c < 4; c++) a[c] = step(a[c], w + 32 * c, pos(e + c));
    for (; e < count; e++, w += 32) a[0] = step(a[0], w, pos(e));
    const __m256i sums = _mm256_add_epi32(_mm256_add_epi32(a[0], a[1]), _mm256_add_epi32(a[2], a[3]));
    __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_loadu_ps(scales));
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias));
    _mm256_storeu_ps(out, v);
}

// The dense and the sparse single-stream products on vnni_rows.
template <__m256i (*dot)(__m256i, __m256i, __m256i)>
void vnni_dense(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                const uint8_t *q) {
    const int groups = cols / 4;
    for (int i = 0; i < rows; i += 8, w += 8 * cols)
        vnni_rows<dot>(
            out + i, w, groups, [](int32_t e) { return 4 * e; }, q, scales + i, bias ? bias + i : nullptr);
    _mm256_zeroupper();
}

// A count of zero or below leaves the block at zero and consumes no weights.
template <__m256i (*dot)(__m256i, __m256i, __m256i)>
void vnni_sparse(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias, int rows,
                 const uint8_t *q) {
    for (int i = 0; i < rows; i += 8) {
        const int32_t n = load_i32(index++);
        const int32_t *positions = index;
        vnni_rows<dot>(
            out + i, w, n, [positions](int32_t e) { return load_i32(positions + e); }, q, scales + i,
            bias ? bias + i : nullptr);
        if (n > 0) {
            index += n;
            w += 32 * n;
        }
    }
    _mm256_zeroupper();
}

}  // namespace

#endif
