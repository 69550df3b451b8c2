// Frame features (spectra, pitch, log energies, DCT, silence) and the pitch
// comb filter.
//
// The arithmetic follows a fixed operation order, with the named steps in
// double precision, so that two states fed the same frames agree bit for bit.
#include <emmintrin.h>
#include <math.h>

#include "denoise/features.h"
#include "denoise/framing.h"
#include "denoise/state.h"
#include "dsp/bands.h"
#include "dsp/fft.h"
#include "dsp/pitch.h"
#include "dsp/tables.h"

namespace {

// sqrt(2/22) as a double; the DCT table has 32 rows but the scale is this one.
constexpr double DCT_SCALE = 0.30151134457776363;

constexpr int DECIMATED_LEN = PITCH_HISTORY_LEN / 2;  // 864
// Candidate positions of the pitch search, in 48 kHz samples from the start
// of the history: position p stands for the period 768 - p.
constexpr int PITCH_SEARCH_SPAN = 588;

// A when a > b, else b: ties and NaNs fall to the second operand.
inline float max_first(float a, float b) { return a > b ? a : b; }

// out[i] = sum over j of in[j] * table[j][i], ascending j, then the
// double-precision scaling. Four outputs per vector (the table rows are
// contiguous in i), each lane adding its products in the same order.
void band_dct(float *out, const float *in) {
    static_assert(BAND_COUNT % 4 == 0, "whole vectors of outputs");
    __m128 acc[BAND_COUNT / 4];
    for (auto &a : acc) a = _mm_setzero_ps();
    for (int j = 0; j < BAND_COUNT; j++) {
        const __m128 x = _mm_set1_ps(in[j]);
        const float *row = rnn_dct_table + j * BAND_COUNT;
        for (int v = 0; v < BAND_COUNT / 4; v++) acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(x, _mm_loadu_ps(row + 4 * v)));
    }
    float sum[BAND_COUNT];
    for (int v = 0; v < BAND_COUNT / 4; v++) _mm_storeu_ps(sum + 4 * v, acc[v]);
    for (int i = 0; i < BAND_COUNT; i++) out[i] = (float)((double)sum[i] * DCT_SCALE);
}

// Spectrum of a 960-sample stretch under the analysis window.
void windowed_spectrum(ComplexF *out, const float *samples) {
    ComplexF in[WINDOW_LEN];
    ComplexF spectrum[WINDOW_LEN];
    for (int i = 0; i < FRAME_LEN; i++) {
        in[i].r = samples[i] * rnn_half_window[i];
        in[i].i = 0;
        in[WINDOW_LEN - 1 - i].r = samples[WINDOW_LEN - 1 - i] * rnn_half_window[i];
        in[WINDOW_LEN - 1 - i].i = 0;
    }
    rnn_fft_c(&rnn_kfft, in, spectrum);
    memcpy(out, spectrum, SPECTRUM_BINS * sizeof(ComplexF));
}

}  // namespace

extern "C" {

int rnn_compute_frame_features(DenoiserState *st, ComplexF *X, ComplexF *P, float *Ex, float *Ep, float *Exp,
                               float *features, const float *x) {
    rnn_frame_analysis(st, X, Ex, x);

    // The newest 960 history samples are now the unwindowed analysis window.
    memmove(st->pitch_history, st->pitch_history + FRAME_LEN, (PITCH_HISTORY_LEN - FRAME_LEN) * sizeof(float));
    memcpy(st->pitch_history + PITCH_HISTORY_LEN - FRAME_LEN, x, FRAME_LEN * sizeof(float));

    float decimated[DECIMATED_LEN];
    float *channels[1] = {st->pitch_history};
    rnn_pitch_downsample(channels, decimated, PITCH_HISTORY_LEN, 1);

    int offset = 0;
    rnn_pitch_search(decimated + PITCH_MAX_LAG / 2, decimated, WINDOW_LEN, PITCH_SEARCH_SPAN, &offset);
    int T = PITCH_MAX_LAG - offset;
    float gain = rnn_remove_doubling(decimated, PITCH_MAX_LAG, PITCH_MIN_LAG, WINDOW_LEN, &T, st->prev_pitch_period,
                                     st->prev_pitch_gain);
    st->prev_pitch_gain = gain;
    st->prev_pitch_period = T;

    // The analysis window delayed by one pitch period (T lies in 60..767,
    // so the stretch stays inside the history).
    windowed_spectrum(P, st->pitch_history + PITCH_MAX_LAG - T);
    compute_band_energy(Ep, P);
    band_cross_energy(Exp, X, P);
    for (int i = 0; i < BAND_COUNT; i++) {
        float product = Ex[i] * Ep[i];
        Exp[i] = (float)((double)Exp[i] / sqrt((double)product + 0.001));
    }
    band_dct(features + BAND_COUNT, Exp);
    features[2 * BAND_COUNT] = (float)((double)(T - 300) * 0.01);

    // Log energies: no band more than 1.5 below its predecessor nor more
    // than 7 below the loudest band before it. The comparisons with
    // prev - 1.5 use the exact double difference.
    float Ly[BAND_COUNT];
    float prev = -2;
    float maxE = -2;
    float E = 0;
    for (int i = 0; i < BAND_COUNT; i++) {
        float L = (float)log10((double)Ex[i] + 0.01);
        double follow = (double)prev - 1.5;
        double inner = follow > (double)L ? follow : (double)L;
        float floor7 = maxE - 7;
        Ly[i] = (float)((double)floor7 > inner ? (double)floor7 : inner);
        maxE = max_first(maxE, Ly[i]);
        prev = Ly[i];
        E = E + Ex[i];
    }

    if ((double)E < 0.04) {
        memset(features, 0, FEATURE_COUNT * sizeof(float));
        return 1;
    }
    band_dct(features, Ly);
    features[0] = features[0] - 12;
    features[1] = features[1] - 4;
    return 0;
}

void rnn_pitch_filter(ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep, const float *Exp,
                      const float *g) {
    float r[BAND_COUNT];
    for (int i = 0; i < BAND_COUNT; i++) {
        float f;
        if (Exp[i] > g[i]) {
            f = 1;
        } else {
            float a = Exp[i] * Exp[i];
            float b = g[i] * g[i];
            float num = (1 - b) * a;
            float den = (1 - a) * b;
            float q = (float)((double)num / ((double)den + 0.001));
            if (q < 0)
                q = 0;
            else if (q > 1)
                q = 1;
            f = (float)sqrt((double)q);
        }
        r[i] = (float)((double)f * sqrt((double)Ex[i] / ((double)Ep[i] + 1e-8)));
    }

    float spread[SPECTRUM_BINS];
    interp_band_gain(spread, r);
    for (int k = 0; k < SPECTRUM_BINS; k++) {
        X[k].r = P[k].r * spread[k] + X[k].r;
        X[k].i = P[k].i * spread[k] + X[k].i;
    }

    float E2[BAND_COUNT];
    float n[BAND_COUNT];
    compute_band_energy(E2, X);
    for (int i = 0; i < BAND_COUNT; i++) n[i] = (float)sqrt((double)Ex[i] / ((double)E2[i] + 1e-8));
    interp_band_gain(spread, n);
    for (int k = 0; k < SPECTRUM_BINS; k++) {
        X[k].r = X[k].r * spread[k];
        X[k].i = X[k].i * spread[k];
    }
}

}  // extern "C"
