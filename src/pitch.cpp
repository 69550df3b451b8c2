// Pitch analysis: decimation and whitening of the pitch history, the
// coarse-to-fine pitch search and the removal of pitch doubling.
//
// Every sum is single precision, accumulated in increasing index order from
// 0; the few double-precision steps are marked. The SSE code vectorises
// across lags (outputs), never across the summed index, so it gives the same
// bits as the scalar loops.
#include <math.h>
#include <xmmintrin.h>

#include "internal.h"

namespace {

// Capacities of the search's stack arrays. They admit len <= WINDOW_LEN
// (len/4 target samples), len + max_pitch < PITCH_HISTORY_LEN + 4
// ((len + max_pitch)/4 reference samples) and max_pitch <= PITCH_MAX_LAG + 1
// (max_pitch/2 correlations); the library passes len = WINDOW_LEN and
// max_pitch = PITCH_MAX_LAG - 3 * PITCH_MIN_LAG.
constexpr int kCoarseTarget = WINDOW_LEN / 4;          // 240
constexpr int kCoarseReference = PITCH_HISTORY_LEN / 4; // 432
constexpr int kCorrelations = PITCH_MAX_LAG / 2;        // 384

// Entries of the doubling-removal energy table: maxperiod/2 + 1 for
// maxperiod up to PITCH_MAX_LAG + 1.
constexpr int kEnergyTable = PITCH_MAX_LAG / 2 + 1; // 385

// Multiplier of the second lag tested together with T/k (entries 0..2 unused).
constexpr int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

inline float inner_prod(const float *x, const float *y, int n)
{
    float sum = 0;
    for (int j = 0; j < n; j++)
        sum += x[j] * y[j];
    return sum;
}

// Keeps the two lags with the largest xcorr^2 / Syy among the positive
// correlations, best first. Strict comparisons: of equally good lags the
// earlier stays ahead. Syy, the energy of the reference window, slides by
// one sample per lag and never drops below 1.
void find_best_pitch(const float *xcorr, const float *y, int len, int max_pitch, int *best)
{
    float bn[2] = {-1, -1};
    float bd[2] = {0, 0};
    best[0] = 0;
    best[1] = 1;
    float Syy = 1;
    for (int j = 0; j < len; j++)
        Syy += y[j] * y[j];
    for (int i = 0; i < max_pitch; i++) {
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

// Normalised correlation a / sqrt(1 + xx * b): product and sum in single
// precision, square root and division in double.
inline float pitch_gain(float a, float xx, float b)
{
    const float den = 1 + xx * b;
    return (float)((double)a / sqrt((double)den));
}

} // namespace

// out[i] = sum over j < len of x[j] * y[i + j], i < max_pitch. Four lags share
// one pass over x; each lag's sum still runs over j in increasing order.
void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch)
{
    int i = 0;
    for (; i + 4 <= max_pitch; i += 4) {
        __m128 sum = _mm_setzero_ps();
        for (int j = 0; j < len; j++)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(x[j]), _mm_loadu_ps(y + i + j)));
        _mm_storeu_ps(out + i, sum);
    }
    for (; i < max_pitch; i++)
        out[i] = inner_prod(x, y + i, len);
}

// Halves the rate with the taps (0.25, 0.5, 0.25), then whitens the result
// with a bandwidth-expanded order-4 prediction-error filter times
// (1 + 0.8 z^-1), re-estimated on every call.
void rnn_pitch_downsample(float *const *channels, float *out, int len, int channel_count)
{
    const int half = len / 2;
    if (half <= 0)
        return;
    if (channel_count < 1) {
        for (int i = 0; i < half; i++)
            out[i] = 0;
        return;
    }

    const float *x = channels[0];
    for (int i = 1; i < half; i++)
        out[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    out[0] = 0.5f * (0.5f * x[1] + x[0]);
    if (channel_count >= 2) {
        const float *x2 = channels[1];
        for (int i = 1; i < half; i++)
            out[i] += 0.5f * (0.5f * (x2[2 * i - 1] + x2[2 * i + 1]) + x2[2 * i]);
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

    // In-place FIR on the unfiltered values, zero history.
    float m0 = 0, m1 = 0, m2 = 0, m3 = 0, m4 = 0;
    for (int i = 0; i < half; i++) {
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

void rnn_pitch_search(const float *x, const float *y, int len, int max_pitch, int *pitch)
{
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

    for (int j = 0; j < len / 4; j++)
        x_lp4[j] = x[2 * j];
    for (int j = 0; j < lag / 4; j++)
        y_lp4[j] = y[2 * j];

    int best[2];
    rnn_pitch_xcorr(x_lp4, y_lp4, xcorr, len / 4, max_pitch / 4);
    find_best_pitch(xcorr, y_lp4, len / 4, max_pitch / 4, best);

    const int n = max_pitch / 2;
    for (int i = 0; i < n; i++) {
        xcorr[i] = 0;
        const int d0 = i - 2 * best[0];
        const int d1 = i - 2 * best[1];
        if ((d0 > 2 || d0 < -2) && (d1 > 2 || d1 < -2))
            continue;
        const float sum = inner_prod(x, y + i, len / 2);
        xcorr[i] = -1 > sum ? -1 : sum;
    }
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

float rnn_remove_doubling(float *x, int maxperiod, int minperiod, int n, int *period, int prev_period,
                          float prev_gain)
{
    const int maxp = maxperiod / 2;
    // The energy table bounds maxperiod; the analysis window must not be
    // negative and a period must fit below maxp.
    if (maxp + 1 > kEnergyTable || maxp < 2 || n < 0)
        return 0;
    const int minperiod0 = minperiod;
    // Lag 0 would make the refinement read one sample past the window.
    int minp = minperiod / 2;
    if (minp < 1)
        minp = 1;
    const int N = n / 2;
    int T0 = *period / 2;
    const int prev = prev_period / 2;
    if (T0 >= maxp)
        T0 = maxp - 1;
    if (T0 < 1)
        T0 = 1;

    const float *s = x + maxp;

    float xx = 0, xy = 0;
    for (int i = 0; i < N; i++) {
        xx += s[i] * s[i];
        xy += s[i] * s[i - T0];
    }

    float energy[kEnergyTable];
    energy[0] = xx;
    float e = xx;
    for (int t = 1; t <= maxp; t++) {
        e = (e + s[-t] * s[-t]) - s[N - t] * s[N - t];
        energy[t] = 0 > e ? 0 : e;
    }

    const float g0 = pitch_gain(xy, xx, energy[T0]);
    int T = T0;
    float best_xy = xy;
    float best_yy = energy[T0];
    float g = g0;

    for (int k = 2; k <= 15; k++) {
        const int T1 = (2 * T0 + k) / (2 * k);
        if (T1 < minp)
            break;
        int T1b;
        if (k == 2)
            T1b = T0 + T1 > maxp ? T0 : T0 + T1;
        else
            T1b = (2 * second_check[k] * T0 + k) / (2 * k);

        float xy1 = 0, xy2 = 0;
        for (int i = 0; i < N; i++) {
            xy1 += s[i] * s[i - T1];
            xy2 += s[i] * s[i - T1b];
        }
        const float xy_k = 0.5f * (xy1 + xy2);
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
        if (T1 < 3 * minp) {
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

    float c[3];
    for (int m = 0; m < 3; m++)
        c[m] = inner_prod(s, s - (T + m - 1), N);
    int offset;
    if ((c[2] - c[0]) > 0.7f * (c[1] - c[0]))
        offset = 1;
    else if ((c[0] - c[2]) > 0.7f * (c[1] - c[2]))
        offset = -1;
    else
        offset = 0;

    if (pg > g)
        pg = g;
    int result = 2 * T + offset;
    if (result < minperiod0)
        result = minperiod0;
    *period = result;
    return pg;
}
