// High-pass filter, windowed analysis and synthesis with overlap-add.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "denoise/framing.h"
#include "denoise/state.h"
#include "dsp/bands.h"
#include "dsp/tables.h"

namespace {

std::unique_ptr<DenoiserState> fresh_state() {
    auto st = std::make_unique<DenoiserState>();
    memset(st.get(), 0, sizeof *st);
    return st;
}

TEST(Tables, HalfWindowIsPowerComplementary) {
    EXPECT_NEAR(rnn_half_window[0], 4.2e-6f, 0.1e-6f);
    EXPECT_EQ(rnn_half_window[FRAME_LEN - 1], 1.0f);
    for (int i = 0; i < FRAME_LEN; ++i) {
        const double w0 = rnn_half_window[i];
        const double w1 = rnn_half_window[FRAME_LEN - 1 - i];  // W[i + 480]
        EXPECT_NEAR(w0 * w0 + w1 * w1, 1.0, 1e-7) << i;
        if (i > 0) {
            EXPECT_GE(rnn_half_window[i], rnn_half_window[i - 1]) << i;
        }
    }
}

TEST(Tables, DctTable) {
    EXPECT_EQ(rnn_dct_table[0], 0.70710677f);
    EXPECT_EQ(rnn_dct_table[1], 0.99879545f);
    EXPECT_EQ(rnn_dct_table[2], 0.99518472f);
    // Columns are orthogonal with squared norm 16.
    for (int a = 0; a < BAND_COUNT; ++a) {
        for (int b = a; b < BAND_COUNT; ++b) {
            double dot = 0;
            for (int j = 0; j < BAND_COUNT; ++j) dot += (double)rnn_dct_table[j * 32 + a] * rnn_dct_table[j * 32 + b];
            EXPECT_NEAR(dot, a == b ? 16.0 : 0.0, 1e-5) << a << "," << b;
        }
    }
}

TEST(Biquad, EmptyRunTouchesNothing) {
    float mem[2] = {1.5f, -2.5f};
    float y[1] = {7.0f};
    const float x[1] = {3.0f};
    rnn_biquad(y, mem, x, b_hp, a_hp, 0);
    rnn_biquad(y, mem, x, b_hp, a_hp, -3);
    EXPECT_EQ(y[0], 7.0f);
    EXPECT_EQ(mem[0], 1.5f);
    EXPECT_EQ(mem[1], -2.5f);
}

TEST(Biquad, ArithmeticOfTheFirstSamples) {
    // Two steps by hand: the memories are evaluated in double and rounded.
    const float b[2] = {0.3f, -0.7f};
    const float a[2] = {0.1f, 0.2f};
    float mem[2] = {0.25f, -0.125f};
    const float x[2] = {1.1f, -0.9f};
    float y[2];
    rnn_biquad(y, mem, x, b, a, 2);
    float m0 = 0.25f, m1 = -0.125f;
    float want[2];
    for (int i = 0; i < 2; ++i) {
        want[i] = x[i] + m0;
        m0 = (float)((double)b[0] * x[i] - (double)a[0] * want[i] + m1);
        m1 = (float)((double)b[1] * x[i] - (double)a[1] * want[i]);
    }
    EXPECT_EQ(y[0], want[0]);
    EXPECT_EQ(y[1], want[1]);
    EXPECT_EQ(mem[0], m0);
    EXPECT_EQ(mem[1], m1);
}

// The zero pair at DC removes a constant. What stays is a rounding residue:
// the float memories near the input level carry errors that the poles near
// z = 1 amplify at DC; measured 2.3e-5 (amplitude 1000) to 6.1e-5 (-5000) of
// the input level after one second.
TEST(Biquad, ConstantInputDecaysToZeroInPlace) {
    for (float level : {1000.0f, -5000.0f, 32767.0f}) {
        std::vector<float> x(48000, level);
        float mem[2] = {0, 0};
        rnn_biquad(x.data(), mem, x.data(), b_hp, a_hp, (int)x.size());
        EXPECT_EQ(x[0], level);
        for (size_t i = 47520; i < x.size(); ++i) ASSERT_LT(fabsf(x[i]), 1e-4f * fabsf(level)) << level << " " << i;
    }
}

TEST(Framing, AnalysisOfZerosAndSynthesisOfZeros) {
    auto st = fresh_state();
    const std::vector<float> x(FRAME_LEN, 0.0f);
    std::vector<ComplexF> X(SPECTRUM_BINS, ComplexF{1, 1});
    float Ex[BAND_COUNT];
    rnn_frame_analysis(st.get(), X.data(), Ex, x.data());
    for (int k = 0; k < SPECTRUM_BINS; ++k) {
        ASSERT_EQ(X[k].r, 0.0f) << k;
        ASSERT_EQ(X[k].i, 0.0f) << k;
    }
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(Ex[b], 0.0f) << b;

    std::vector<float> out(FRAME_LEN, 5.0f);
    frame_synthesis(st.get(), out.data(), X.data());
    for (int n = 0; n < FRAME_LEN; ++n) ASSERT_EQ(out[n], 0.0f) << n;
}

TEST(Framing, AnalysisKeepsFrameAndMatchesWindowedDft) {
    auto st = fresh_state();
    std::vector<float> a(FRAME_LEN), b(FRAME_LEN);
    for (int n = 0; n < FRAME_LEN; ++n) {
        a[n] = 1000.0f * sinf(0.05f * (float)n);
        b[n] = 800.0f * cosf(0.013f * (float)n);
    }
    std::vector<ComplexF> X(SPECTRUM_BINS);
    float Ex[BAND_COUNT];
    rnn_frame_analysis(st.get(), X.data(), Ex, a.data());
    rnn_frame_analysis(st.get(), X.data(), Ex, b.data());
    EXPECT_EQ(memcmp(st->prev_input, b.data(), sizeof st->prev_input), 0);

    // Spot-check bins against a direct windowed DFT.
    for (int k : {0, 1, 7, 100, 480}) {
        double re = 0, im = 0;
        for (int n = 0; n < WINDOW_LEN; ++n) {
            const double w = rnn_half_window[n < FRAME_LEN ? n : WINDOW_LEN - 1 - n];
            const double v = w * (n < FRAME_LEN ? a[n] : b[n - FRAME_LEN]);
            re += v * cos(2 * M_PI * k * n / (double)WINDOW_LEN);
            im -= v * sin(2 * M_PI * k * n / (double)WINDOW_LEN);
        }
        EXPECT_NEAR(X[k].r, re / (double)WINDOW_LEN, 2e-4) << k;
        EXPECT_NEAR(X[k].i, im / (double)WINDOW_LEN, 2e-4) << k;
    }
    float want[BAND_COUNT];
    compute_band_energy(want, X.data());
    EXPECT_EQ(memcmp(Ex, want, sizeof want), 0);
}

// Analysing each frame and synthesising its spectrum unchanged gives back the
// input one frame later. The worst error measured is 3.9e-7 of the signal's
// peak (0.0078 at a peak near 20000, four units in the last place there).
TEST(Framing, UnchangedSynthesisReproducesInputOneFrameLater) {
    auto st = fresh_state();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-8000.0f, 8000.0f);
    const int frames = 40;
    std::vector<float> input(frames * FRAME_LEN);
    for (size_t n = 0; n < input.size(); ++n) input[n] = noise(rng) + 12000.0f * sinf(0.0123f * (float)n);
    float mem[2] = {0, 0};
    rnn_biquad(input.data(), mem, input.data(), b_hp, a_hp, (int)input.size());

    std::vector<float> output(frames * FRAME_LEN);
    std::vector<ComplexF> X(SPECTRUM_BINS);
    float Ex[BAND_COUNT];
    for (int f = 0; f < frames; ++f) {
        rnn_frame_analysis(st.get(), X.data(), Ex, &input[f * FRAME_LEN]);
        frame_synthesis(st.get(), &output[f * FRAME_LEN], X.data());
    }
    // The first output frame is the synthesis of the fresh state's zero half
    // window: rounding noise only.
    float first = 0;
    for (int n = 0; n < FRAME_LEN; ++n) first = std::max(first, fabsf(output[n]));
    EXPECT_LT(first, 1e-2f);
    double worst = 0;
    for (size_t n = FRAME_LEN; n < output.size(); ++n)
        worst = std::max(worst, (double)fabsf(output[n] - input[n - FRAME_LEN]));
    float peak = 0;
    for (float v : input) peak = std::max(peak, fabsf(v));
    printf("worst reconstruction error %.3g of peak %.6g (%.3g relative); first frame %.3g\n", worst, peak,
           worst / peak, first);
    EXPECT_LT(worst, 6e-7 * peak);
}

}  // namespace
