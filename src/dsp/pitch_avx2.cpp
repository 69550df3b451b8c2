// AVX2 pitch correlation: lag blocks of eight consecutive lags in one
// 8-lane register. This file alone is compiled for AVX2; its inline
// functions have internal linkage, and fewer than eight lags go to the SSE2
// form.
#include <immintrin.h>
#include <string.h>

#include "dsp/pitch_kernels.h"
#include "dsp/pitch_runs.h"

namespace {

//
// A lag block is eight consecutive lags start .. start + 7 in one 8-lane
// register; each lane adds x[j] * y[lag + j] in increasing j from 0, a
// multiply then an add, exactly as the scalar sum. Blocks may overlap: a
// lag computed twice gets the same bits both times.

constexpr int kBlockLanes = 8;
constexpr int kMaxBlocksPerPass = 8;

// out[8 b + q] = correlation at lag start[b] + q, for K blocks at once:
// K independent sum chains per step of j.
template <int K>
void xcorr_blocks(const float *x, const float *y, int len, const int *start, float *out) {
    __m256 acc[K];
    const float *yb[K];
    for (int b = 0; b < K; b++) {
        acc[b] = _mm256_setzero_ps();
        yb[b] = y + start[b];
    }
    for (int j = 0; j < len; j++) {
        const __m256 xj = _mm256_broadcast_ss(x + j);
        for (int b = 0; b < K; b++) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(xj, _mm256_loadu_ps(yb[b] + j)));
    }
    for (int b = 0; b < K; b++) _mm256_storeu_ps(out + kBlockLanes * b, acc[b]);
}

// Any number of blocks, kMaxBlocksPerPass per pass.
void xcorr_block_list(const float *x, const float *y, int len, const int *start, int count, float *out) {
    for (int b = 0; b < count; b += kMaxBlocksPerPass) {
        const int k = count - b < kMaxBlocksPerPass ? count - b : kMaxBlocksPerPass;
        float *o = out + kBlockLanes * b;
        switch (k) {
            case 1: xcorr_blocks<1>(x, y, len, start + b, o); break;
            case 2: xcorr_blocks<2>(x, y, len, start + b, o); break;
            case 3: xcorr_blocks<3>(x, y, len, start + b, o); break;
            case 4: xcorr_blocks<4>(x, y, len, start + b, o); break;
            case 5: xcorr_blocks<5>(x, y, len, start + b, o); break;
            case 6: xcorr_blocks<6>(x, y, len, start + b, o); break;
            case 7: xcorr_blocks<7>(x, y, len, start + b, o); break;
            default: xcorr_blocks<8>(x, y, len, start + b, o); break;
        }
    }
    _mm256_zeroupper();
}

}  // namespace

// Blocks at 0, 8, 16, ..., the last one moved back to end at
// max_pitch - 1, so that no lane reaches past the lags asked for.
void pitch_xcorr_avx2(const float *x, const float *y, float *out, int len, int max_pitch) {
    if (max_pitch < kBlockLanes || len <= 0) {
        pitch_xcorr_sse2(x, y, out, len, max_pitch);
        return;
    }
    int start[kMaxBlocksPerPass];
    float block_out[kBlockLanes * kMaxBlocksPerPass];
    for (int i = 0; i < max_pitch; i += kBlockLanes * kMaxBlocksPerPass) {
        int count = 0;
        for (int s = i; s < max_pitch && count < kMaxBlocksPerPass; s += kBlockLanes)
            start[count++] = s + kBlockLanes <= max_pitch ? s : max_pitch - kBlockLanes;
        xcorr_block_list(x, y, len, start, count, block_out);
        for (int b = 0; b < count; b++)
            memcpy(out + start[b], block_out + kBlockLanes * b, kBlockLanes * sizeof(float));
    }
}

// The fine correlations of the pitch search, all runs in one pass: one or
// two 8-lag blocks per run (a run spans at most 10 lags), each block kept
// inside 0 .. n - 1.
void pitch_fine_xcorr_avx2(const float *x, const float *y, float *xcorr, int len, int n, const int *best) {
    if (n < kBlockLanes || len <= 0) {
        fine_correlations_by_runs(pitch_xcorr_avx2, x, y, xcorr, len, n, best);
        return;
    }
    int run_first[4], run_end[4], start[8];
    int runs = 0, blocks = 0;
    for (int i = 0; i < n;) {
        if (!near_candidate(i, best)) {
            xcorr[i++] = 0;
            continue;
        }
        const int end = end_of_run(i, n, best);
        run_first[runs] = i;
        run_end[runs++] = end;
        for (int s = i; s < end; s += kBlockLanes) start[blocks++] = s + kBlockLanes <= n ? s : n - kBlockLanes;
        i = end;
    }
    float block_out[kBlockLanes * 8];
    xcorr_block_list(x, y, len, start, blocks, block_out);
    for (int b = 0; b < blocks; b++)
        for (int q = 0; q < kBlockLanes; q++) {
            const int l = start[b] + q;
            bool in_run = false;
            for (int r = 0; r < runs; r++) in_run = in_run || (l >= run_first[r] && l < run_end[r]);
            if (in_run) xcorr[l] = -1 > block_out[kBlockLanes * b + q] ? -1 : block_out[kBlockLanes * b + q];
        }
}
