// Inline helpers of the several-streams kernels of the AVX2 and AVX-512
// files (matrix_avx2.cpp, matrix_avx512.cpp). Internal linkage only: each
// file instantiates them for its own instruction set.
#ifndef QUELNIX_ENGINE_MATRIX_STREAMS_H
#define QUELNIX_ENGINE_MATRIX_STREAMS_H

#include <immintrin.h>

#include "engine/matrix_blocks.h"

namespace {

// A weight vector loaded once into a register for all streams: without the
// empty asm the compiler folds the load into every stream's multiply, which
// reads the vector once per stream.
template <class V>
inline V in_register(V v) {
    asm("" : "+v"(v));
    return v;
}

// Calls body<NS>(first stream) for groups of up to `width` (4 or 8) streams.
template <int width, class Body>
void for_stream_groups(int n, Body &&body) {
    for (int s = 0; s < n; s += width) {
        const int ns = n - s < width ? n - s : width;
        switch (ns) {
            case 1: body.template operator()<1>(s); break;
            case 2: body.template operator()<2>(s); break;
            case 3: body.template operator()<3>(s); break;
            case 4: body.template operator()<4>(s); break;
            case 5:
                if constexpr (width > 4) body.template operator()<5>(s);
                break;
            case 6:
                if constexpr (width > 4) body.template operator()<6>(s);
                break;
            case 7:
                if constexpr (width > 4) body.template operator()<7>(s);
                break;
            default:
                if constexpr (width > 4) body.template operator()<8>(s);
                break;
        }
    }
}

// The entries of block `run` from `from` on for NS streams, eight lanes
// wide, onto their sums acc[s], which then go to out[s] + o. Every output
// adds its products in its own index order.
template <int NS>
void sparse_f32_finish(float *const *out, int o, const BlockRun &run, int from, __m256 *acc, const float *const *in) {
    for (int e = from; e < run.count; e++) {
        const float *block = run.weights + 32 * e;
        const int32_t p = load_i32(run.positions + e);
        for (int t = 0; t < 4; t++) {
            const __m256 wv = in_register(_mm256_loadu_ps(block + 8 * t));
            for (int s = 0; s < NS; s++)
                acc[s] = _mm256_add_ps(acc[s], _mm256_mul_ps(wv, _mm256_set1_ps(in[s][p + t])));
        }
    }
    for (int s = 0; s < NS; s++) _mm256_storeu_ps(out[s] + o, acc[s]);
}

}  // namespace

#endif
