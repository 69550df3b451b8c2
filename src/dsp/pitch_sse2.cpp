// SSE2 pitch correlation: lags four at a time in one accumulator, each
// lag's sum over j in increasing order from 0 as in the portable form.
#include <immintrin.h>

#include "dsp/pitch_kernels.h"
#include "dsp/pitch_runs.h"

namespace {

inline float inner_prod(const float *x, const float *y, int n) {
    float sum = 0;
    for (int j = 0; j < n; j++) sum += x[j] * y[j];
    return sum;
}

// out[start[b] + q] = correlation at that lag, q < 4, for K 4-lag blocks
// in one pass over j (K independent SSE sum chains).
template <int K>
void xcorr_blocks4(const float *x, const float *y, int len, const int *start, float *out) {
    __m128 acc[K];
    for (int b = 0; b < K; b++) acc[b] = _mm_setzero_ps();
    for (int j = 0; j < len; j++) {
        const __m128 xj = _mm_set1_ps(x[j]);
        for (int b = 0; b < K; b++) acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(xj, _mm_loadu_ps(y + start[b] + j)));
    }
    for (int b = 0; b < K; b++) _mm_storeu_ps(out + start[b], acc[b]);
}

}  // namespace

// Lags are taken four at a time (one accumulator), sixteen per pass while
// they last so that four independent accumulators hide the addition
// latency, the rest in one more pass, and one at a time below four lags. Each lag's sum still runs over j
// in increasing order from 0.
void pitch_xcorr_sse2(const float *x, const float *y, float *out, int len, int max_pitch) {
    int i = 0;
    for (; i + 16 <= max_pitch; i += 16) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
        for (int j = 0; j < len; j++) {
            const __m128 xj = _mm_set1_ps(x[j]);
            const float *yj = y + i + j;
            s0 = _mm_add_ps(s0, _mm_mul_ps(xj, _mm_loadu_ps(yj)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(xj, _mm_loadu_ps(yj + 4)));
            s2 = _mm_add_ps(s2, _mm_mul_ps(xj, _mm_loadu_ps(yj + 8)));
            s3 = _mm_add_ps(s3, _mm_mul_ps(xj, _mm_loadu_ps(yj + 12)));
        }
        _mm_storeu_ps(out + i, s0);
        _mm_storeu_ps(out + i + 4, s1);
        _mm_storeu_ps(out + i + 8, s2);
        _mm_storeu_ps(out + i + 12, s3);
    }
    if (i < max_pitch && max_pitch >= 4) {
        // The last 1..15 lags in one pass of up to four 4-lag blocks, the
        // last block moved back to end at max_pitch - 1 (its overlapping
        // lanes repeat sums already stored, with the same bits).
        int start[4];
        int count = 0;
        for (int s = i; s < max_pitch; s += 4) start[count++] = s + 4 <= max_pitch ? s : max_pitch - 4;
        switch (count) {
            case 1: xcorr_blocks4<1>(x, y, len, start, out); break;
            case 2: xcorr_blocks4<2>(x, y, len, start, out); break;
            case 3: xcorr_blocks4<3>(x, y, len, start, out); break;
            default: xcorr_blocks4<4>(x, y, len, start, out); break;
        }
        return;
    }
    for (; i < max_pitch; i++) out[i] = inner_prod(x, y + i, len);
}

void pitch_fine_xcorr_sse2(const float *x, const float *y, float *xcorr, int len, int n, const int *best) {
    fine_correlations_by_runs(pitch_xcorr_sse2, x, y, xcorr, len, n, best);
}
