// Frame features and the pitch comb filter.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <complex>
#include <vector>

#include "denoise/features.h"
#include "denoise/state.h"
#include "dsp/bands.h"
#include "dsp/tables.h"
#include "frame_fixture.h"

namespace {

// Features need no network: a cleared state is a fresh stream for them.
struct FeatureRun {
    ComplexF X[SPECTRUM_BINS];
    ComplexF P[SPECTRUM_BINS];
    float Ex[BAND_COUNT];
    float Ep[BAND_COUNT];
    float Exp[BAND_COUNT];
    float features[FEATURE_COUNT];
    int silent;

    void run(DenoiserState *st, const float *x) {
        silent = rnn_compute_frame_features(st, X, P, Ex, Ep, Exp, features, x);
    }
};

DenoiserState *cleared_state() {
    static DenoiserState st;
    memset(&st, 0, sizeof st);
    return &st;
}

float float_sum(const float *v, int n) {
    float e = 0;
    for (int i = 0; i < n; i++) e = e + v[i];
    return e;
}

double full_window(int i) { return rnn_half_window[i < FRAME_LEN ? i : WINDOW_LEN - 1 - i]; }

TEST(FrameFeatures, ZeroFrameIsSilentButAdvancesHistoryAndTracker) {
    DenoiserState *st = cleared_state();
    for (int i = 0; i < PITCH_HISTORY_LEN; i++) st->pitch_history[i] = (float)(i + 1);
    std::vector<float> before(st->pitch_history, st->pitch_history + PITCH_HISTORY_LEN);
    float zero[FRAME_LEN] = {};
    FeatureRun r;
    memset(r.features, 0x7f, sizeof r.features);
    r.run(st, zero);
    EXPECT_EQ(r.silent, 1);
    for (int i = 0; i < FEATURE_COUNT; i++) EXPECT_EQ(r.features[i], 0.0f) << "feature " << i;
    for (int i = 0; i < PITCH_HISTORY_LEN - FRAME_LEN; i++)
        ASSERT_EQ(st->pitch_history[i], before[i + FRAME_LEN]) << "history " << i;
    for (int i = PITCH_HISTORY_LEN - FRAME_LEN; i < PITCH_HISTORY_LEN; i++) ASSERT_EQ(st->pitch_history[i], 0.0f);
    EXPECT_GE(st->prev_pitch_period, PITCH_MIN_LAG);
    EXPECT_LT(st->prev_pitch_period, PITCH_MAX_LAG);
    // The window of this frame is silent, so its spectrum and energies are 0.
    for (int b = 0; b < BAND_COUNT; b++) EXPECT_EQ(r.Ex[b], 0.0f);
}

// Scales one frame of noise so that the total band energy lands on either
// side of 0.04 as closely as float arithmetic allows; the frame on the low
// side is silent (all features 0, spectra still filled), the other is not.
TEST(FrameFeatures, SilenceThresholdSitsAtTotalEnergyPointZeroFour) {
    std::vector<float> shape = frame_fixture::noise(1, 1.0, 7);
    auto energy_at = [&](double gain, FeatureRun *r) {
        DenoiserState *st = cleared_state();
        float x[FRAME_LEN];
        for (int i = 0; i < FRAME_LEN; i++) x[i] = (float)(shape[i] * gain);
        r->run(st, x);
        return float_sum(r->Ex, BAND_COUNT);
    };
    FeatureRun r;
    double lo = 0, hi = 1;
    ASSERT_GT(energy_at(hi, &r), 0.04f);
    for (int it = 0; it < 80; it++) {
        double mid = 0.5 * (lo + hi);
        if ((double)energy_at(mid, &r) < 0.04)
            lo = mid;
        else
            hi = mid;
    }
    FeatureRun below, above;
    float e_below = energy_at(lo, &below);
    float e_above = energy_at(hi, &above);
    ASSERT_LT((double)e_below, 0.04);
    ASSERT_GE((double)e_above, 0.04);
    EXPECT_NEAR(e_below, 0.04, 1e-7);
    EXPECT_NEAR(e_above, 0.04, 1e-7);

    EXPECT_EQ(below.silent, 1);
    for (int i = 0; i < FEATURE_COUNT; i++) ASSERT_EQ(below.features[i], 0.0f) << "feature " << i;
    EXPECT_GT(below.Ex[10], 0.0f);
    EXPECT_GT(below.Ep[10], 0.0f);
    EXPECT_NE(below.Exp[10], 0.0f);

    EXPECT_EQ(above.silent, 0);
    EXPECT_NE(above.features[0], 0.0f);
    EXPECT_NE(above.features[BAND_COUNT], 0.0f);
}

// Discrete cosine transform of 32 values with the feature scale, in double.
void reference_dct(double *out, const double *in) {
    for (int i = 0; i < BAND_COUNT; i++) {
        double s = 0;
        for (int j = 0; j < BAND_COUNT; j++) s += in[j] * cos((j + 0.5) * i * M_PI / 32.0) * (i == 0 ? sqrt(0.5) : 1.0);
        out[i] = s * sqrt(2.0 / 22.0);
    }
}

// A window whose windowed samples are constant has energy only in bin 0,
// which belongs to band 0 alone (weight 2/3): Ex = 1e10 there and about 0
// elsewhere. The log energies then fall by 1.5 per band until they meet the
// floor 7 below the maximum: 10, 8.5, 7, 5.5, 4, then 3.
TEST(FrameFeatures, LogEnergiesFollowTheFloorRules) {
    const double level = sqrt(1.5e10);
    float window[WINDOW_LEN];
    for (int i = 0; i < WINDOW_LEN; i++) window[i] = (float)(level / full_window(i));
    DenoiserState *st = cleared_state();
    memcpy(st->prev_input, window, sizeof st->prev_input);
    FeatureRun r;
    r.run(st, window + FRAME_LEN);
    ASSERT_EQ(r.silent, 0);
    ASSERT_NEAR(r.Ex[0], 1e10, 1e4);
    for (int b = 1; b < BAND_COUNT; b++) ASSERT_LT(r.Ex[b], 1e-3) << "band " << b;

    double Ly[BAND_COUNT];
    const double head[5] = {10, 8.5, 7, 5.5, 4};
    for (int b = 0; b < BAND_COUNT; b++) Ly[b] = b < 5 ? head[b] : 3;
    double expected[BAND_COUNT];
    reference_dct(expected, Ly);
    expected[0] -= 12;
    expected[1] -= 4;
    for (int i = 0; i < BAND_COUNT; i++) EXPECT_NEAR(r.features[i], expected[i], 2e-5) << "feature " << i;
}

// Exactly periodic input (a repeated cycle of noise) over the whole pitch
// history: the tracker keeps the period, across its whole range 60..767, the
// pitch feature is 0.01 * (T - 300), and the window delayed by T is sample for
// sample the analysis window, so P is X and the normalised correlation is
// Ex / sqrt(Ex^2 + 0.001).
TEST(FrameFeatures, PeriodicInputTracksPeriodAndGivesPitchSpectrumEqualToSpectrum) {
    struct Case {
        int period;
        float feature;
    };
    const Case cases[] = {{60, -2.4f}, {250, -0.5f}, {767, 4.67f}};
    for (const Case &c : cases) {
        std::vector<float> cycle = frame_fixture::noise(2, 3000, 40 + c.period);
        cycle.resize(c.period);
        DenoiserState *st = cleared_state();
        FeatureRun r;
        float x[FRAME_LEN];
        for (int f = 0; f < 10; f++) {
            for (int i = 0; i < FRAME_LEN; i++) x[i] = cycle[(f * FRAME_LEN + i) % c.period];
            r.run(st, x);
        }
        ASSERT_EQ(r.silent, 0) << "period " << c.period;
        EXPECT_EQ(st->prev_pitch_period, c.period);
        EXPECT_EQ(r.features[64], c.feature) << "period " << c.period;
        EXPECT_EQ(r.features[64], (float)((st->prev_pitch_period - 300) * 0.01)) << "period " << c.period;
        if (st->prev_pitch_period != c.period) continue;
        EXPECT_EQ(memcmp(r.X, r.P, sizeof r.X), 0) << "period " << c.period;
        for (int b = 0; b < BAND_COUNT; b++) {
            EXPECT_EQ(r.Ep[b], r.Ex[b]) << "period " << c.period << " band " << b;
            double expected = r.Ex[b] / sqrt((double)r.Ex[b] * r.Ex[b] + 0.001);
            EXPECT_NEAR(r.Exp[b], expected, 1e-6) << "period " << c.period << " band " << b;
        }
    }
}

// ------------------------------------------------------------ pitch filter

struct FilterInput {
    ComplexF X[SPECTRUM_BINS];
    ComplexF P[SPECTRUM_BINS];
    float Ex[BAND_COUNT];
    float Ep[BAND_COUNT];
    float Exp[BAND_COUNT];
    float g[BAND_COUNT];
};

void random_spectrum(ComplexF *X, uint64_t seed) {
    frame_fixture::Rng rng(seed);
    for (int k = 0; k < SPECTRUM_BINS; k++) {
        X[k].r = (float)(100 * rng.gauss());
        X[k].i = (float)(100 * rng.gauss());
    }
}

std::complex<double> as_complex(ComplexF c) { return {c.r, c.i}; }

// With P = 2i X (a quarter-turn, twice the energy) the comb filter adds
// rf * 2i X and renormalises, so at a band's anchor bin X turns by
// atan(f): f = 1 when the correlation exceeds the gain, 0 when the gain is 1,
// sqrt(q) otherwise. Bins 400 to 480 come out zero.
TEST(PitchFilter, StrengthDependsOnCorrelationAgainstGain) {
    static FilterInput in;
    random_spectrum(in.X, 11);
    for (int k = 0; k < SPECTRUM_BINS; k++) in.P[k] = {-2 * in.X[k].i, 2 * in.X[k].r};
    compute_band_energy(in.Ex, in.X);
    compute_band_energy(in.Ep, in.P);
    struct Row {
        float corr, gain;
    };
    const Row rows[3] = {{0.9f, 0.5f}, {0.5f, 1.0f}, {0.3f, 0.6f}};
    double f_expected[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; b++) {
        const Row &row = rows[b % 3];
        in.Exp[b] = row.corr;
        in.g[b] = row.gain;
        double a = (double)row.corr * row.corr, g2 = (double)row.gain * row.gain;
        f_expected[b] = row.corr > row.gain ? 1.0 : sqrt(std::clamp((1 - g2) * a / ((1 - a) * g2 + 0.001), 0.0, 1.0));
    }
    ComplexF X[SPECTRUM_BINS];
    memcpy(X, in.X, sizeof X);
    rnn_pitch_filter(X, in.P, in.Ex, in.Ep, in.Exp, in.g);
    for (int b = 0; b < BAND_COUNT; b++) {
        int k = eband20ms[b + 1];
        double turn = std::arg(as_complex(X[k]) / as_complex(in.X[k]));
        EXPECT_NEAR(turn, atan(f_expected[b]), 1e-4) << "band " << b;
    }
    for (int k = 400; k < SPECTRUM_BINS; k++) {
        ASSERT_EQ(X[k].r, 0.0f) << "bin " << k;
        ASSERT_EQ(X[k].i, 0.0f) << "bin " << k;
    }
}

// Cases where the filter must leave X (nearly) as it was below bin 400:
// gain 1 with weak correlation (no contribution), and P = X at full
// strength (doubled, then brought back to the band energies).
TEST(PitchFilter, LeavesSpectrumWhenNothingOrItselfIsAdded) {
    struct Case {
        const char *name;
        bool p_is_x;
        float corr, gain;
    };
    const Case cases[] = {{"gain one", false, 0.5f, 1.0f}, {"P equals X", true, 1.0f, 0.2f}};
    for (const Case &c : cases) {
        static FilterInput in;
        random_spectrum(in.X, 21);
        if (c.p_is_x)
            memcpy(in.P, in.X, sizeof in.P);
        else
            random_spectrum(in.P, 22);
        compute_band_energy(in.Ex, in.X);
        compute_band_energy(in.Ep, in.P);
        for (int b = 0; b < BAND_COUNT; b++) {
            in.Exp[b] = c.corr;
            in.g[b] = c.gain;
        }
        ComplexF X[SPECTRUM_BINS];
        memcpy(X, in.X, sizeof X);
        rnn_pitch_filter(X, in.P, in.Ex, in.Ep, in.Exp, in.g);
        float E2[BAND_COUNT];
        compute_band_energy(E2, X);
        for (int b = 0; b < BAND_COUNT; b++) EXPECT_NEAR(E2[b], in.Ex[b], 1e-4 * in.Ex[b]) << c.name << " band " << b;
        for (int k = 0; k < 400; k++) {
            ASSERT_NEAR(X[k].r, in.X[k].r, 1e-3 * (fabsf(in.X[k].r) + 1)) << c.name << " bin " << k;
            ASSERT_NEAR(X[k].i, in.X[k].i, 1e-3 * (fabsf(in.X[k].i) + 1)) << c.name << " bin " << k;
        }
        for (int k = 400; k < SPECTRUM_BINS; k++) ASSERT_TRUE(X[k].r == 0 && X[k].i == 0) << c.name << " bin " << k;
    }
}

TEST(PitchFilter, ZeroSpectrumStaysZero) {
    static FilterInput in;
    memset(in.X, 0, sizeof in.X);
    memset(in.Ex, 0, sizeof in.Ex);
    random_spectrum(in.P, 31);
    compute_band_energy(in.Ep, in.P);
    for (int b = 0; b < BAND_COUNT; b++) {
        in.Exp[b] = b % 2 ? 0.9f : 0.0f;
        in.g[b] = 0.3f;
    }
    rnn_pitch_filter(in.X, in.P, in.Ex, in.Ep, in.Exp, in.g);
    for (int k = 0; k < SPECTRUM_BINS; k++) ASSERT_TRUE(in.X[k].r == 0 && in.X[k].i == 0) << "bin " << k;
}

}  // namespace
