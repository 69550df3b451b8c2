// Pitch analysis: decimation and whitening of the pitch history, the
// coarse-to-fine pitch search and the removal of pitch doubling.
//
// Every sum is single precision, accumulated in increasing index order from
// 0; the few double-precision steps are marked. The vector code vectorises
// across lags (outputs), never across the summed index, so it gives the same
// bits as the scalar loops.
#include <immintrin.h>
#include <math.h>

#include "dsp/lpc.h"
#include "dsp/pitch.h"
#include "dsp/pitch_kernels.h"
#include "dsp/pitch_runs.h"

namespace {

// Capacities of the search's stack arrays. They admit len <= WINDOW_LEN
// (len/4 target samples), len + max_pitch < PITCH_HISTORY_LEN + 4
// ((len + max_pitch)/4 reference samples) and max_pitch <= PITCH_MAX_LAG + 1
// (max_pitch/2 correlations); the library passes len = WINDOW_LEN and
// max_pitch = PITCH_MAX_LAG - 3 * PITCH_MIN_LAG.
constexpr int kCoarseTarget = WINDOW_LEN / 4;            // 240
constexpr int kCoarseReference = PITCH_HISTORY_LEN / 4;  // 432
constexpr int kCorrelations = PITCH_MAX_LAG / 2;         // 384

// Entries of the doubling-removal energy table: maxperiod/2 + 1 for
// maxperiod up to PITCH_MAX_LAG + 1.
constexpr int kEnergyTable = PITCH_MAX_LAG / 2 + 1;  // 385

// Decimated samples filtered in the vector form (larger inputs take the
// scalar loop): one pitch history.
constexpr int kDecimatedCapacity = PITCH_HISTORY_LEN / 2;  // 864

// Lags correlated by the doubling removal: lag 0, T0 and up to 14 pairs.
constexpr int kMaxLags = 2 + 2 * 14;

// Multiplier of the second lag tested together with T/k (entries 0..2 unused).
constexpr int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

inline float inner_prod(const float *x, const float *y, int n) {
    float sum = 0;
    for (int j = 0; j < n; j++) sum += x[j] * y[j];
    return sum;
}

// Keeps the two lags with the largest xcorr^2 / Syy among the positive
// correlations, best first. Strict comparisons: of equally good lags the
// earlier stays ahead. Syy, the energy of the reference window, slides by
// one sample per lag and never drops below 1.
//
// Only lags with a positive correlation are judged, so the sliding energy
// is followed up to the last of them: the later updates could not change
// the result.
void find_best_pitch(const float *xcorr, const float *y, int len, int max_pitch, int *best) {
    float bn[2] = {-1, -1};
    float bd[2] = {0, 0};
    best[0] = 0;
    best[1] = 1;
    int end = max_pitch;
    while (end > 0 && !(xcorr[end - 1] > 0)) end--;
    float Syy = 1;
    for (int j = 0; j < len; j++) Syy += y[j] * y[j];
    for (int i = 0; i < end; i++) {
        if (xcorr[i] > 0) {
            const float s = xcorr[i] * 1e-12f;
            const float v = s * s;
            if (v * bd[1] > bn[1] * Syy) {
                if (v * bd[0] > bn[0] * Syy) {
                    bn[1] = bn[0];
                    bd[1] = bd[0];
                    best[1] = best[0];
                    bn[0] = v;
                    bd[0] = Syy;
                    best[0] = i;
                } else {
                    bn[1] = v;
                    bd[1] = Syy;
                    best[1] = i;
                }
            }
        }
        Syy += y[i + len] * y[i + len] - y[i] * y[i];
        Syy = 1 > Syy ? 1 : Syy;
    }
}

// out[l] = sum over i < N of s[i] * s[i - lags[l]], in increasing i from 0,
// for K lags with independent accumulators.
template <int K>
void lag_group(const float *s, int N, const int *lags, float *out) {
    const float *d[K];
    float a[K];
    for (int q = 0; q < K; q++) {
        d[q] = s - lags[q];
        a[q] = 0;
    }
    for (int i = 0; i < N; i++) {
        const float si = s[i];
        for (int q = 0; q < K; q++) a[q] += si * d[q][i];
    }
    for (int q = 0; q < K; q++) out[q] = a[q];
}

// All lags, up to eight per pass so that the passes keep several sum
// chains in flight.
void lag_correlations(const float *s, int N, const int *lags, int count, float *out) {
    for (int l = 0; l < count; l += 8) {
        switch (count - l < 8 ? count - l : 8) {
            case 1: lag_group<1>(s, N, lags + l, out + l); break;
            case 2: lag_group<2>(s, N, lags + l, out + l); break;
            case 3: lag_group<3>(s, N, lags + l, out + l); break;
            case 4: lag_group<4>(s, N, lags + l, out + l); break;
            case 5: lag_group<5>(s, N, lags + l, out + l); break;
            case 6: lag_group<6>(s, N, lags + l, out + l); break;
            case 7: lag_group<7>(s, N, lags + l, out + l); break;
            default: lag_group<8>(s, N, lags + l, out + l); break;
        }
    }
}

// Normalised correlation a / sqrt(1 + xx * b): product and sum in single
// precision, square root and division in double.
inline float pitch_gain(float a, float xx, float b) {
    const float den = 1 + xx * b;
    return (float)((double)a / sqrt((double)den));
}

}  // namespace

// out[i] = sum over j < len of x[j] * y[i + j], i < max_pitch, each lag's
// sum over j in increasing order from 0 (the portable reference of the
// vector forms in pitch_sse2.cpp and pitch_avx2.cpp).
void pitch_xcorr_portable(const float *x, const float *y, float *out, int len, int max_pitch) {
    for (int i = 0; i < max_pitch; i++) out[i] = inner_prod(x, y + i, len);
}

void pitch_fine_xcorr_portable(const float *x, const float *y, float *xcorr, int len, int n, const int *best) {
    fine_correlations_by_runs(pitch_xcorr_portable, x, y, xcorr, len, n, best);
}

void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch) {
    pitch_kernels().pitch_xcorr(x, y, out, len, max_pitch);
}

// Halves the rate with the taps (0.25, 0.5, 0.25), then whitens the result
// with a bandwidth-expanded order-4 prediction-error filter times
// (1 + 0.8 z^-1), re-estimated on every call.
void rnn_pitch_downsample(float *const *channels, float *out, int len, int channel_count) {
    const int half = len / 2;
    if (half <= 0) return;
    if (channel_count < 1) {
        for (int i = 0; i < half; i++) out[i] = 0;
        return;
    }

    const float *x = channels[0];
    for (int i = 1; i < half; i++) out[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    out[0] = 0.5f * (0.5f * x[1] + x[0]);
    if (channel_count >= 2) {
        const float *x2 = channels[1];
        for (int i = 1; i < half; i++) out[i] += 0.5f * (0.5f * (x2[2 * i - 1] + x2[2 * i + 1]) + x2[2 * i]);
        out[0] += 0.5f * (0.5f * x2[1] + x2[0]);
    }

    float ac[5];
    rnn_autocorr(out, ac, nullptr, 0, 4, half);

    // Noise floor (about -40 dB) and lag window.
    ac[0] *= 1.0001f;
    for (int k = 1; k <= 4; k++) {
        const float c = 0.008f * (float)k;
        ac[k] -= (ac[k] * c) * c;
    }

    float lpc[4];
    rnn_lpc(lpc, ac, 4);

    // Bandwidth expansion: coefficient k scaled by 0.9^(k+1), each factor the
    // single-precision product of the previous one and 0.9.
    float factor = 1.0f;
    for (int k = 0; k < 4; k++) {
        factor = 0.9f * factor;
        lpc[k] = lpc[k] * factor;
    }

    const float c1 = 0.8f;
    const float w0 = lpc[0] + c1;
    const float w1 = lpc[1] + c1 * lpc[0];
    const float w2 = lpc[2] + c1 * lpc[1];
    const float w3 = lpc[3] + c1 * lpc[2];
    const float w4 = c1 * lpc[3];

    // In-place FIR on the unfiltered values, zero history. The values are
    // first copied behind five zeros; then four outputs per vector, every
    // lane with the scalar order of operations.
    float m0 = 0, m1 = 0, m2 = 0, m3 = 0, m4 = 0;
    int i = 0;
    if (half <= kDecimatedCapacity) {
        float padded[5 + kDecimatedCapacity];
        memset(padded, 0, 5 * sizeof(float));
        memcpy(padded + 5, out, (size_t)half * sizeof(float));
        const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1), v2 = _mm_set1_ps(w2), v3 = _mm_set1_ps(w3),
                     v4 = _mm_set1_ps(w4);
        for (; i + 4 <= half; i += 4) {
            const float *p = padded + 5 + i;
            __m128 sum = _mm_loadu_ps(p);
            sum = _mm_add_ps(sum, _mm_mul_ps(v0, _mm_loadu_ps(p - 1)));
            sum = _mm_add_ps(sum, _mm_mul_ps(v1, _mm_loadu_ps(p - 2)));
            sum = _mm_add_ps(sum, _mm_mul_ps(v2, _mm_loadu_ps(p - 3)));
            sum = _mm_add_ps(sum, _mm_mul_ps(v3, _mm_loadu_ps(p - 4)));
            sum = _mm_add_ps(sum, _mm_mul_ps(v4, _mm_loadu_ps(p - 5)));
            _mm_storeu_ps(out + i, sum);
        }
        // The scalar loop continues with the history at i.
        m0 = padded[4 + i];
        m1 = padded[3 + i];
        m2 = padded[2 + i];
        m3 = padded[1 + i];
        m4 = padded[i];
    }
    for (; i < half; i++) {
        const float xi = out[i];
        float sum = xi;
        sum = sum + w0 * m0;
        sum = sum + w1 * m1;
        sum = sum + w2 * m2;
        sum = sum + w3 * m3;
        sum = sum + w4 * m4;
        m4 = m3;
        m3 = m2;
        m2 = m1;
        m1 = m0;
        m0 = xi;
        out[i] = sum;
    }
}

void rnn_pitch_search(const float *x, const float *y, int len, int max_pitch, int *pitch) {
    // The stack arrays bound the arguments; the library always passes 960 and 588.
    if (len < 0 || max_pitch < 0 || len / 4 > kCoarseTarget || max_pitch / 2 > kCorrelations ||
        (len + max_pitch) / 4 > kCoarseReference) {
        *pitch = 0;
        return;
    }
    const int lag = len + max_pitch;
    float x_lp4[kCoarseTarget];
    float y_lp4[kCoarseReference];
    float xcorr[kCorrelations];

    for (int j = 0; j < len / 4; j++) x_lp4[j] = x[2 * j];
    for (int j = 0; j < lag / 4; j++) y_lp4[j] = y[2 * j];

    int best[2];
    rnn_pitch_xcorr(x_lp4, y_lp4, xcorr, len / 4, max_pitch / 4);
    find_best_pitch(xcorr, y_lp4, len / 4, max_pitch / 4, best);

    // Fine correlations only within 2 lags of the two coarse candidates.
    const int n = max_pitch / 2;
    pitch_kernels().pitch_fine_xcorr(x, y, xcorr, len / 2, n, best);
    find_best_pitch(xcorr, y, len / 2, n, best);

    int offset = 0;
    if (best[0] > 0 && best[0] < n - 1) {
        const float a = xcorr[best[0] - 1];
        const float b = xcorr[best[0]];
        const float c = xcorr[best[0] + 1];
        if ((c - a) > 0.7f * (b - a))
            offset = 1;
        else if ((a - c) > 0.7f * (b - c))
            offset = -1;
    }
    *pitch = 2 * best[0] - offset;
}

// Tests the submultiples T0/2 .. T0/15 of the searched period, each paired
// with a second lag, against the normalised correlation g0 at T0; the
// threshold is lowered for a candidate continuing the previous period.
// Works at 24 kHz on x = maxperiod/2 history samples then n/2 window samples.
float rnn_remove_doubling(float *x, int maxperiod, int minperiod, int n, int *period, int prev_period,
                          float prev_gain) {
    const int maxp = maxperiod / 2;
    // The energy table bounds maxperiod (at most PITCH_MAX_LAG + 1); a period
    // and its refinement lags must fit in 1..maxp. Other sizes leave *period
    // as it is and give gain 0; the library always passes 768, 60 and 960.
    if (maxp + 1 > kEnergyTable || maxp < 2 || n < 0) return 0;
    const int minperiod0 = minperiod;
    // Candidates below 3 * short_limit take the higher threshold.
    const int short_limit = minperiod / 2;
    // A lag of 0 would make the refinement correlate at lag -1, one sample
    // past the window; so neither the candidates nor T0 go below 1.
    int minp = short_limit;
    if (minp < 1) minp = 1;
    const int N = n / 2;
    int T0 = *period / 2;
    const int prev = prev_period / 2;
    if (T0 >= maxp) T0 = maxp - 1;
    if (T0 < 1) T0 = 1;

    const float *s = x + maxp;

    // Every candidate is known before any is judged (T1 depends only on T0
    // and k), so all correlations are computed in one batch: lag 0 (xx), T0,
    // then the pair of each candidate.
    int lags[kMaxLags];
    int pair_lags[16][2];
    int lag_count = 0;
    lags[lag_count++] = 0;
    lags[lag_count++] = T0;
    int last_k = 1;
    for (int k = 2; k <= 15; k++) {
        const int T1 = (2 * T0 + k) / (2 * k);
        if (T1 < minp) break;
        int T1b;
        if (k == 2)
            T1b = T0 + T1 > maxp ? T0 : T0 + T1;
        else
            T1b = (2 * second_check[k] * T0 + k) / (2 * k);
        pair_lags[k][0] = T1;
        pair_lags[k][1] = T1b;
        lags[lag_count++] = T1;
        lags[lag_count++] = T1b;
        last_k = k;
    }
    float corr[kMaxLags];
    lag_correlations(s, N, lags, lag_count, corr);
    const float xx = corr[0];
    const float xy = corr[1];

    // The energies are read at T0 and at the candidate lags only, so the
    // table stops at the largest of them; each entry depends on the
    // earlier ones alone.
    int max_lag = T0;
    for (int l = 2; l < lag_count; l++) max_lag = lags[l] > max_lag ? lags[l] : max_lag;
    float energy[kEnergyTable];
    energy[0] = xx;
    float e = xx;
    for (int t = 1; t <= max_lag; t++) {
        e = (e + s[-t] * s[-t]) - s[N - t] * s[N - t];
        energy[t] = 0 > e ? 0 : e;
    }

    const float g0 = pitch_gain(xy, xx, energy[T0]);
    int T = T0;
    float best_xy = xy;
    float best_yy = energy[T0];
    float g = g0;

    for (int k = 2; k <= last_k; k++) {
        const int T1 = pair_lags[k][0];
        const int T1b = pair_lags[k][1];
        const float xy_k = 0.5f * (corr[2 * k - 2] + corr[2 * k - 1]);
        const float yy_k = 0.5f * (energy[T1] + energy[T1b]);
        const float g1 = pitch_gain(xy_k, xx, yy_k);

        const int dist = T1 > prev ? T1 - prev : prev - T1;
        float cont;
        if (dist <= 1)
            cont = prev_gain;
        else if (dist <= 2 && 5 * k * k < T0)
            cont = 0.5f * prev_gain;
        else
            cont = 0;

        float thresh;
        if (T1 < 3 * short_limit) {
            const float t = 0.85f * g0 - cont;
            thresh = 0.4f > t ? 0.4f : t;
        } else {
            const float t = 0.7f * g0 - cont;
            thresh = 0.3f > t ? 0.3f : t;
        }
        if (g1 > thresh) {
            best_xy = xy_k;
            best_yy = yy_k;
            T = T1;
            g = g1;
        }
    }

    best_xy = 0 > best_xy ? 0 : best_xy;
    float pg;
    if (best_yy <= best_xy)
        pg = 1;
    else
        pg = best_xy / (best_yy + 1);

    // Correlations at T - 1, T and T + 1 (T + 1 <= maxp).
    const int refine_lags[3] = {T - 1, T, T + 1};
    float c[3];
    lag_correlations(s, N, refine_lags, 3, c);
    int offset;
    if ((c[2] - c[0]) > 0.7f * (c[1] - c[0]))
        offset = 1;
    else if ((c[0] - c[2]) > 0.7f * (c[1] - c[2]))
        offset = -1;
    else
        offset = 0;

    if (pg > g) pg = g;
    int result = 2 * T + offset;
    if (result < minperiod0) result = minperiod0;
    *period = result;
    return pg;
}
