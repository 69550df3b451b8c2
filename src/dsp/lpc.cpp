// Autocorrelation and linear prediction (Levinson-Durbin) for the pitch
// pre-processing. Every sum is single precision, accumulated in increasing
// index order from 0, so results are reproducible bit for bit.
#include "dsp/lpc.h"
#include "dsp/pitch_kernels.h"

namespace {

// Capacity of the windowed scratch copy of rnn_autocorr: one whole pitch
// history. Longer windowed inputs are handled without a copy (below), so the
// capacity bounds only the fast path, never the memory written.
constexpr int kAutocorrScratch = PITCH_HISTORY_LEN;

// Sample i of the windowed signal: the first `overlap` samples are scaled by
// the window, the last `overlap` by the mirrored window, both from the
// unwindowed input. Where the two ends meet (overlap > n/2) the mirrored
// factor is the later write of the copy loop and wins, exactly as in
// window_copy().
inline float windowed_sample(const float *x, const float *window, int overlap, int n, int i) {
    const int mirror = n - 1 - i;
    if (mirror < overlap && mirror >= i) return x[i] * window[mirror];
    if (i < overlap) return x[i] * window[i];
    if (mirror < overlap) return x[i] * window[mirror];
    return x[i];
}

void window_copy(const float *x, const float *window, int overlap, int n, float *out) {
    memcpy(out, x, sizeof(float) * (size_t)n);
    for (int i = 0; i < overlap; i++) {
        out[i] = x[i] * window[i];
        out[n - 1 - i] = x[n - 1 - i] * window[i];
    }
}

// Lags 0..lag of a signal of n samples; the same two-part order as the fast
// path (inner products over the first n - lag products, then the tail added),
// with every sample windowed on the fly.
void autocorr_on_the_fly(const float *x, float *ac, const float *window, int overlap, int lag, int n) {
    const int fast_n = n - lag;
    for (int k = 0; k <= lag; k++) {
        float sum = 0;
        for (int j = 0; j < fast_n; j++)
            sum += windowed_sample(x, window, overlap, n, j) * windowed_sample(x, window, overlap, n, j + k);
        float d = 0;
        for (int i = k + fast_n; i < n; i++)
            d += windowed_sample(x, window, overlap, n, i) * windowed_sample(x, window, overlap, n, i - k);
        ac[k] = d + sum;
    }
}

}  // namespace

// ac[k] = sum over i = k..n-1 of x'[i] * x'[i-k], k = 0..lag. The first
// n - lag products of every lag go through rnn_pitch_xcorr, the remaining
// ones are summed separately and added afterwards; the split changes the
// rounding, not the value.
int rnn_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n) {
    if (lag < 0) return 0;
    if (n <= 0) {
        for (int k = 0; k <= lag; k++) ac[k] = 0;
        return 0;
    }
    // Lags at or beyond n have no products at all.
    if (lag >= n) {
        for (int k = n; k <= lag; k++) ac[k] = 0;
        lag = n - 1;
    }
    if (window == nullptr || overlap < 0) overlap = 0;
    if (overlap > n) overlap = n;

    const float *xptr = x;
    float scratch[kAutocorrScratch];
    if (overlap != 0) {
        if (n > kAutocorrScratch) {
            autocorr_on_the_fly(x, ac, window, overlap, lag, n);
            return 0;
        }
        window_copy(x, window, overlap, n, scratch);
        xptr = scratch;
    }

    const int fast_n = n - lag;
    pitch_kernels().pitch_xcorr(xptr, xptr, ac, fast_n, lag + 1);
    for (int k = 0; k <= lag; k++) {
        float d = 0;
        for (int i = k + fast_n; i < n; i++) d += xptr[i] * xptr[i - k];
        ac[k] = d + ac[k];
    }
    return 0;
}

// Levinson-Durbin recursion. Stops early once the prediction error falls
// below 0.001 of the signal energy (the remaining coefficients stay 0), and
// never divides when the energy is 0.
void rnn_lpc(float *lpc, const float *ac, int p) {
    if (p <= 0) return;
    for (int i = 0; i < p; i++) lpc[i] = 0;
    if (ac[0] == 0) return;
    float err = ac[0];
    for (int i = 0; i < p; i++) {
        float rr = 0;
        for (int j = 0; j < i; j++) rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        const float r = -rr / err;
        lpc[i] = r;
        for (int j = 0; j < (i + 1) / 2; j++) {
            const float t1 = lpc[j];
            const float t2 = lpc[i - 1 - j];
            lpc[j] = t1 + r * t2;
            lpc[i - 1 - j] = t2 + r * t1;
        }
        err = err - (r * r) * err;
        if (err < 0.001f * ac[0]) break;
    }
}
