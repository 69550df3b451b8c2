// Pitch analysis: autocorrelation, linear prediction, decimation and
// whitening, pitch search and doubling removal, and the whole per-frame
// pitch path on periodic signals.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dsp/lpc.h"
#include "dsp/pitch.h"

namespace {

constexpr int kDecimated = PITCH_HISTORY_LEN / 2;               // 864
constexpr int kSearchLags = PITCH_MAX_LAG - 3 * PITCH_MIN_LAG;  // 588
constexpr int kHalfMaxLag = PITCH_MAX_LAG / 2;                  // 384

// Deterministic pseudo-random values in [-1, 1).
struct Lcg {
    uint32_t s;
    float next() {
        s = s * 1664525u + 1013904223u;
        return (float)((s >> 8) & 0xffffff) / 8388608.0f - 1.0f;
    }
    // Integers in [-range, range]: their products and sums stay exact in
    // single precision, so every summation order gives the same value.
    float integer(int range) {
        s = s * 1664525u + 1013904223u;
        return (float)((int)((s >> 8) % (uint32_t)(2 * range + 1)) - range);
    }
};

std::vector<float> random_signal(int n, uint32_t seed, float scale) {
    Lcg rng{seed};
    std::vector<float> v(n);
    for (float &x : v) x = scale * rng.next();
    return v;
}

// ------------------------------------------------------------ xcorr, autocorr

TEST(PitchXcorr, EqualsThePlainDefinitionForEveryLagCount) {
    const int len = 37;
    const int max_pitches[] = {1, 3, 4, 5, 7, 8, 9, 16, 17, 21, 147};
    for (int max_pitch : max_pitches) {
        std::vector<float> x = random_signal(len, 11, 1000.0f);
        std::vector<float> y = random_signal(len + max_pitch - 1, 12, 1000.0f);
        std::vector<float> out(max_pitch + 1, 12345.0f);
        rnn_pitch_xcorr(x.data(), y.data(), out.data(), len, max_pitch);
        for (int i = 0; i < max_pitch; i++) {
            float sum = 0;
            for (int j = 0; j < len; j++) sum += x[j] * y[i + j];
            EXPECT_EQ(out[i], sum) << "max_pitch " << max_pitch << " lag " << i;
        }
        EXPECT_EQ(out[max_pitch], 12345.0f) << "wrote past max_pitch " << max_pitch;
    }
}

// ac[k] = sum over i = k..n-1 of x[i] * x[i-k].
std::vector<float> plain_autocorr(const std::vector<float> &x, int lag) {
    std::vector<float> ac(lag + 1);
    for (int k = 0; k <= lag; k++) {
        float sum = 0;
        for (size_t i = k; i < x.size(); i++) sum += x[i] * x[i - k];
        ac[k] = sum;
    }
    return ac;
}

TEST(Autocorr, EqualsThePlainDefinition) {
    // Integer samples keep every partial sum exact, so the two-part summation
    // must agree with the single pass bit for bit.
    const int lengths[] = {5, 6, 9, 37, kDecimated};
    for (int n : lengths) {
        Lcg rng{(uint32_t)n};
        std::vector<float> x(n);
        for (float &v : x) v = rng.integer(100);
        float ac[5];
        EXPECT_EQ(rnn_autocorr(x.data(), ac, nullptr, 0, 4, n), 0);
        std::vector<float> want = plain_autocorr(x, 4);
        for (int k = 0; k <= 4; k++) EXPECT_EQ(ac[k], want[k]) << "n " << n << " lag " << k;
    }
}

TEST(Autocorr, WindowScalesBothEnds) {
    // Short inputs use the stack copy, inputs longer than a pitch history are
    // windowed on the fly; both must equal the autocorrelation of the
    // explicitly windowed signal.
    struct Case {
        int n, overlap;
    };
    // Overlaps beyond n/2 make the two ends meet; the mirrored factor, written
    // last, wins there in both paths.
    const Case cases[] = {{40, 8},     {40, 20},    {40, 31}, {PITCH_HISTORY_LEN, 120}, {PITCH_HISTORY_LEN + 1, 120},
                          {3000, 480}, {2000, 1500}};
    for (const Case &c : cases) {
        std::vector<float> x = random_signal(c.n, 21, 300.0f);
        std::vector<float> window(c.overlap);
        for (int i = 0; i < c.overlap; i++) window[i] = (float)(i + 1) / (float)(c.overlap + 1);
        std::vector<float> windowed = x;
        for (int i = 0; i < c.overlap; i++) {
            windowed[i] = x[i] * window[i];
            windowed[c.n - 1 - i] = x[c.n - 1 - i] * window[i];
        }
        float got[5], want[5];
        rnn_autocorr(x.data(), got, window.data(), c.overlap, 4, c.n);
        rnn_autocorr(windowed.data(), want, nullptr, 0, 4, c.n);
        for (int k = 0; k <= 4; k++)
            EXPECT_EQ(got[k], want[k]) << "n " << c.n << " overlap " << c.overlap << " lag " << k;
    }
}

TEST(Autocorr, LagsBeyondTheSignalAreZero) {
    const std::vector<float> x = {3, -2, 5};
    float ac[6] = {9, 9, 9, 9, 9, 9};
    rnn_autocorr(x.data(), ac, nullptr, 0, 4, 3);
    const float want[5] = {38, -16, 15, 0, 0};
    for (int k = 0; k <= 4; k++) EXPECT_EQ(ac[k], want[k]) << "lag " << k;
    EXPECT_EQ(ac[5], 9.0f);
}

// ------------------------------------------------------------------ lpc

TEST(Lpc, KnownSequences) {
    struct Case {
        const char *name;
        float ac[5];
        float lpc[4];
    };
    const Case cases[] = {
        // err drops to 0 after the first step: early stop.
        {"constant", {1, 1, 1, 1, 1}, {-1, 0, 0, 0}},
        // No division when the energy is 0.
        {"zero energy", {0, 1, 2, 3, 4}, {0, 0, 0, 0}},
        {"silence", {0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        // First-order process: the higher coefficients come out exactly 0.
        {"ar1", {1, 0.5f, 0.25f, 0.125f, 0.0625f}, {-0.5f, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        float lpc[4] = {7, 7, 7, 7};
        rnn_lpc(lpc, c.ac, 4);
        for (int k = 0; k < 4; k++) EXPECT_EQ(lpc[k], c.lpc[k]) << c.name << " coefficient " << k;
    }
}

TEST(Lpc, SolvesTheNormalEquations) {
    // A fourth-order process: the coefficients must satisfy
    // sum_j lpc[j] * ac[|i - j|] = -ac[i + 1] for i = 0..3.
    std::vector<float> e = random_signal(4000, 5, 1.0f);
    std::vector<float> x(e.size());
    for (size_t i = 0; i < x.size(); i++) {
        double v = e[i];
        const double a[4] = {1.2, -0.7, 0.3, -0.1};
        for (int k = 0; k < 4; k++)
            if (i > (size_t)k) v += a[k] * x[i - 1 - k];
        x[i] = (float)v;
    }
    float ac[5];
    rnn_autocorr(x.data(), ac, nullptr, 0, 4, (int)x.size());
    float lpc[4];
    rnn_lpc(lpc, ac, 4);
    for (int i = 0; i < 4; i++) {
        double lhs = ac[i + 1];
        for (int j = 0; j < 4; j++) lhs += (double)lpc[j] * ac[abs(i - j)];
        EXPECT_NEAR(lhs / ac[0], 0.0, 1e-5) << "equation " << i;
    }
    EXPECT_NEAR(lpc[0], -1.2, 0.1);
}

// ---------------------------------------------------------------- downsample

// Whitening of an already decimated signal, written from the description of
// the filter: autocorrelation, noise floor and lag window, prediction,
// bandwidth expansion with the tabulated factors, then the five-tap FIR with
// the extra zero at 0.8.
std::vector<float> reference_whiten(const std::vector<float> &d) {
    const int n = (int)d.size();
    float ac[5];
    rnn_autocorr(d.data(), ac, nullptr, 0, 4, n);
    ac[0] = ac[0] * 1.0001f;
    const float lag_window[4] = {0.008f, 0.016f, 0.024f, 0.032f};
    for (int k = 1; k <= 4; k++) ac[k] = ac[k] - (ac[k] * lag_window[k - 1]) * lag_window[k - 1];
    float lpc[4];
    rnn_lpc(lpc, ac, 4);
    const float expansion[4] = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
    for (int k = 0; k < 4; k++) lpc[k] = lpc[k] * expansion[k];
    const float w[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                        0.8f * lpc[3]};
    std::vector<float> y(n);
    for (int i = 0; i < n; i++) {
        float sum = d[i];
        for (int t = 0; t < 5; t++) sum = sum + w[t] * (i - 1 - t >= 0 ? d[i - 1 - t] : 0.0f);
        y[i] = sum;
    }
    return y;
}

std::vector<float> downsample(std::vector<std::vector<float>> channels) {
    std::vector<float *> ptrs;
    for (auto &c : channels) ptrs.push_back(c.data());
    const int len = (int)channels[0].size();
    std::vector<float> out(len / 2 + 1, 4321.0f);
    rnn_pitch_downsample(ptrs.data(), out.data(), len, (int)channels.size());
    EXPECT_EQ(out.back(), 4321.0f) << "wrote past len/2";
    out.pop_back();
    return out;
}

void expect_same(const std::vector<float> &got, const std::vector<float> &want, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int mismatches = 0;
    for (size_t i = 0; i < got.size() && mismatches < 5; i++)
        if (!(got[i] == want[i])) {
            ADD_FAILURE() << what << ": sample " << i << " is " << got[i] << ", expected " << want[i];
            mismatches++;
        }
}

TEST(PitchDownsample, SilentHistoryGivesZeros) {
    std::vector<float> out = downsample({std::vector<float>(PITCH_HISTORY_LEN, 0.0f)});
    expect_same(out, std::vector<float>(kDecimated, 0.0f), "silence");
}

TEST(PitchDownsample, ConstantInputDecimatesToThreeQuartersThenOnes) {
    // The whitened output must be the whitening of 0.75, 1, 1, ... exactly.
    std::vector<float> decimated(kDecimated, 1.0f);
    decimated[0] = 0.75f;
    expect_same(downsample({std::vector<float>(PITCH_HISTORY_LEN, 1.0f)}), reference_whiten(decimated),
                "one constant channel");

    // Two channels: the decimated signals add before whitening.
    std::vector<float> doubled(kDecimated, 2.0f);
    doubled[0] = 1.5f;
    expect_same(downsample({std::vector<float>(PITCH_HISTORY_LEN, 1.0f), std::vector<float>(PITCH_HISTORY_LEN, 1.0f)}),
                reference_whiten(doubled), "two constant channels");
}

TEST(PitchDownsample, TwoChannelsAddBeforeWhitening) {
    // Decimation is exactly linear under doubling, so two equal channels must
    // give the same bits as one channel of twice the signal, and a silent
    // second channel changes nothing.
    std::vector<float> x = random_signal(PITCH_HISTORY_LEN, 31, 3000.0f);
    std::vector<float> x2(x.size());
    for (size_t i = 0; i < x.size(); i++) x2[i] = 2.0f * x[i];
    expect_same(downsample({x, x}), downsample({x2}), "equal channels");
    expect_same(downsample({x, std::vector<float>(x.size(), 0.0f)}), downsample({x}), "silent second channel");
}

TEST(PitchDownsample, MatchesTheDescribedFilterBitForBit) {
    const int lengths[] = {PITCH_HISTORY_LEN, 10, 11, 101, 4};
    for (int len : lengths) {
        std::vector<float> x = random_signal(len, 41 + len, 5000.0f);
        std::vector<float> decimated(len / 2);
        for (int i = 1; i < len / 2; i++) decimated[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
        decimated[0] = 0.5f * (0.5f * x[1] + x[0]);
        expect_same(downsample({x}), reference_whiten(decimated), ("length " + std::to_string(len)).c_str());
    }
}

TEST(PitchDownsample, WhitensAColouredSignal) {
    // A strongly low-pass signal: after whitening, the normalised lag-1
    // correlation must be much smaller than before.
    std::vector<float> e = random_signal(PITCH_HISTORY_LEN, 51, 1000.0f);
    std::vector<float> x(e.size());
    float prev = 0;
    for (size_t i = 0; i < x.size(); i++) x[i] = prev = 0.98f * prev + e[i];
    std::vector<float> y = downsample({x});
    std::vector<float> plain(kDecimated);
    for (int i = 0; i < kDecimated; i++) plain[i] = x[2 * i];
    std::vector<float> ac_in = plain_autocorr(plain, 1), ac_out = plain_autocorr(y, 1);
    // The extra zero at 0.8 alone gives white noise a lag-1 correlation of
    // about 0.49; unwhitened, the output would stay near 0.96.
    EXPECT_GT(ac_in[1] / ac_in[0], 0.9f);
    EXPECT_LT(fabsf(ac_out[1] / ac_out[0]), 0.75f);
}

// ---------------------------------------------------------------- search

TEST(PitchSearch, SilenceGivesPositionZero) {
    std::vector<float> d(kDecimated, 0.0f);
    int pitch = -1;
    rnn_pitch_search(d.data() + kHalfMaxLag, d.data(), WINDOW_LEN, kSearchLags, &pitch);
    EXPECT_EQ(pitch, 0);
}

TEST(PitchSearch, RankingAndThreePointDecision) {
    // With len = max_pitch = 32 and a unit impulse as target, the coarse
    // correlation at lag i is y[2i] and the fine one at lag i is y[i], so
    // each row places the correlations directly. The fine candidates are
    // ranked by y[i]^2 / (1 + energy of y[i..i+15]).
    struct Case {
        const char *name;
        std::vector<std::pair<int, float>> y;
        int position;
    };
    const Case cases[] = {
        // Exact ties at fine lags 2 and 10 (period 8, equal window energies):
        // the earlier lag stays ahead.
        {"tie keeps the earlier lag", {{2, 5}, {10, 5}, {18, 5}, {26, 5}}, 4},
        {"negative correlation ignored", {{4, -100}, {10, 5}}, 20},
        {"single positive, zero neighbours", {{10, 5}}, 20},
        // f[9] is stored as -1, which keeps the decision at 0 (unclamped
        // -1000 would move it by +1).
        {"negative neighbour clamped to -1", {{9, -1000}, {10, 100}}, 20},
        // y[26] only loads the energy of window 11, so lag 10 stays best.
        {"offset +1", {{10, 100}, {11, 80}, {26, 1000}}, 19},
        {"offset -1", {{9, 80}, {10, 100}}, 21},
        {"below the +1 threshold", {{10, 100}, {11, 70}, {26, 1000}}, 20},
        {"maximum at the last lag", {{14, 4}, {15, 5}}, 30},
        {"maximum at lag 0", {{0, 10}, {1, 1}}, 0},
        {"only negative correlations", {{0, -3}, {6, -8}, {10, -1}, {15, -2}}, 0},
        // 1 + 1e10 + 25 rounds to 1e10, so once y[0] leaves the window the
        // sliding energy falls to 0 and is held at 1; unfloored, the
        // comparison 0 > -0 would refuse lag 10.
        {"energy floor after a loud sample leaves", {{0, 1e5f}, {10, 5}}, 20},
    };
    for (const Case &c : cases) {
        std::vector<float> x(16, 0.0f);
        x[0] = 1;
        std::vector<float> y(32, 0.0f);
        for (auto [i, v] : c.y) y[i] = v;
        int pitch = -1;
        rnn_pitch_search(x.data(), y.data(), 32, 32, &pitch);
        EXPECT_EQ(pitch, c.position) << c.name;
    }
}

TEST(PitchSearch, FineStageCoversTwoLagsEitherSideOfBothCandidates) {
    // A second target tap x[t] makes fine correlations y[i] + y[i + t] that
    // the coarse stage (even samples of x only) does not see. In both rows
    // the coarse candidates are lags 5 and 2 (24 kHz lags 10 and 4) and the
    // best fine lag lies exactly 2 away from one of them.
    struct Case {
        const char *name;
        int tap;
        std::vector<std::pair<int, float>> y;
        int position;
    };
    const Case cases[] = {
        // f[6] = y[6] + y[7] = 50, two above 2 * 2.
        {"second candidate + 2", 1, {{4, 5}, {10, 6}, {7, 50}}, 12},
        // f[8] = y[8] + y[11] = 50, two below 2 * 5; y[14] cancels f[11].
        {"first candidate - 2", 3, {{4, 5}, {10, 6}, {11, 50}, {14, -50}}, 16},
        // f[13] = y[13] + y[16] = 50 would win, but lies 3 above 2 * 5.
        {"nothing 3 away", 3, {{4, 5}, {10, 6}, {16, 50}}, 20},
    };
    for (const Case &c : cases) {
        std::vector<float> x(16, 0.0f);
        x[0] = 1;
        x[c.tap] = 1;
        std::vector<float> y(32, 0.0f);
        for (auto [i, v] : c.y) y[i] = v;
        int pitch = -1;
        rnn_pitch_search(x.data(), y.data(), 32, 32, &pitch);
        EXPECT_EQ(pitch, c.position) << c.name;
    }
}

TEST(PitchSearch, ArgumentsBeyondTheWorkingArraysAreRefused) {
    // The working arrays hold 240, 432 and 384 values; larger requests leave
    // position 0 instead of writing past them.
    std::vector<float> y(4000, 1.0f);
    struct Case {
        int len, max_pitch;
    };
    const Case cases[] = {{964, 588}, {960, 772}, {1200, 200}, {-4, 8}};
    for (const Case &c : cases) {
        int pitch = -1;
        rnn_pitch_search(y.data(), y.data(), c.len, c.max_pitch, &pitch);
        EXPECT_EQ(pitch, 0) << c.len << " " << c.max_pitch;
    }
    // The largest admitted arguments still work.
    int pitch = -1;
    rnn_pitch_search(y.data(), y.data(), 960, 769, &pitch);
    EXPECT_GE(pitch, 0);
    EXPECT_LE(pitch, 767);
}

// ---------------------------------------------------------- remove doubling

// A decimated signal of 864 samples addressed as s[-384..479].
struct Decimated {
    std::vector<float> x = std::vector<float>(kDecimated, 0.0f);
    float &s(int i) { return x[kHalfMaxLag + i]; }
};

struct Doubling {
    int period;
    float gain;
};

Doubling remove_doubling(Decimated &d, int period, int prev_period, float prev_gain, int minperiod = PITCH_MIN_LAG) {
    int T = period;
    float g = rnn_remove_doubling(d.x.data(), PITCH_MAX_LAG, minperiod, WINDOW_LEN, &T, prev_period, prev_gain);
    return {T, g};
}

// G(a, b) = a / sqrt(1 + xx * b): float product and sum, double root and
// division.
float pitch_gain(float a, float xx, float b) {
    const float den = 1.0f + xx * b;
    return (float)((double)a / sqrt((double)den));
}

TEST(RemoveDoubling, SilenceAtTheLongestPeriod) {
    Decimated d;
    Doubling r = remove_doubling(d, PITCH_MAX_LAG, 0, 0);
    EXPECT_EQ(r.gain, 0.0f);
    EXPECT_EQ(r.period, 766);
}

// The two-pulse fixture of the threshold tests: a window pulse s[p] = 10 and
// history pulses at lags T1 and T0, so that at T0 the correlation is 100
// with energy 300 and the k = 2 candidate (lags T1 and T0 + T1, the latter
// silent) has correlation 50 with energy 250; every other candidate
// correlates to 0. The continuity bonus `at` puts the threshold
// 0.7 * g0 - bonus exactly on g1; `above` is the smallest bonus that puts it
// below.
struct Boundary {
    float g0 = pitch_gain(100, 100, 300);
    float g1 = pitch_gain(50, 100, 250);
    float base = 0.7f * g0;
    float at = base - g1;  // exact: the sum base - at must give back g1
    float above = at;
    float rejected_gain = 100.0f / (300.0f + 1.0f);
    float accepted_gain = 50.0f / (250.0f + 1.0f);

    Boundary() {
        while (!(base - above < g1)) above = nextafterf(above, 1.0f);
    }
    static Decimated signal(int pulse, int T1, int T0) {
        Decimated d;
        d.s(pulse) = 10;
        d.s(pulse - T1) = 10;
        d.s(pulse - T0) = 10;
        return d;
    }
};

TEST(RemoveDoubling, ThresholdBoundaryAndContinuity) {
    // Input period 400: T0 = 200, T1 = 100 (a long candidate).
    const Boundary b;
    ASSERT_EQ(b.base - b.at, b.g1);
    ASSERT_GT(b.g1, 0.3f);
    ASSERT_GT(b.base, b.g1);
    Decimated d = Boundary::signal(50, 100, 200);

    struct Case {
        const char *name;
        int prev_period;
        float prev_gain;
        int period;
        float gain;
    };
    const Case cases[] = {
        {"no history", 0, 0, 400, b.rejected_gain},
        {"previous period elsewhere", 300, 1.0f, 400, b.rejected_gain},
        {"bonus lands exactly on g1: rejected", 200, b.at, 400, b.rejected_gain},
        {"bonus just above: accepted", 200, b.above, 200, b.accepted_gain},
        {"one sample off still gets the full bonus", 202, b.above, 200, b.accepted_gain},
        {"one sample off, exactly at", 198, b.at, 400, b.rejected_gain},
        {"two samples off gets half the bonus, exactly at", 204, 2 * b.at, 400, b.rejected_gain},
        {"two samples off gets half the bonus, above", 196, 2 * b.above, 200, b.accepted_gain},
        {"three samples off gets nothing", 206, 1.0f, 400, b.rejected_gain},
    };
    for (const Case &c : cases) {
        Doubling r = remove_doubling(d, 400, c.prev_period, c.prev_gain);
        EXPECT_EQ(r.period, c.period) << c.name;
        EXPECT_EQ(r.gain, c.gain) << c.name;
    }
}

TEST(RemoveDoubling, HalfBonusNeedsALongEnoughPeriod) {
    // With k = 2 the half bonus needs 20 < T0. A minimum period of 2 lets
    // T0 = 21 and T0 = 20 reach their k = 2 candidates (11 and 10); the
    // pulse sits at s[0] so that every lag reads the history.
    const Boundary b;
    Decimated d21 = Boundary::signal(0, 11, 21);
    EXPECT_EQ(remove_doubling(d21, 42, 26, 2 * b.at, 2).period, 42);
    EXPECT_EQ(remove_doubling(d21, 42, 26, 2 * b.above, 2).period, 22);

    Decimated d20 = Boundary::signal(0, 10, 20);
    EXPECT_EQ(remove_doubling(d20, 40, 24, 2 * b.above, 2).period, 40);
    EXPECT_EQ(remove_doubling(d20, 40, 20, b.above, 2).period, 20);
}

TEST(RemoveDoubling, ShortCandidatesNeedTheHigherFloor) {
    // Input period 4 * T1 (T0 = 2 * T1), a pulse at s[0] and one at lag T1:
    // the k = 2 candidate has gain G(50, 200) ~ 0.354 and g0 = 0, so it
    // passes the floor 0.3 of candidates of 90 samples (24 kHz) and more and
    // fails the floor 0.4 below that.
    const float g1 = pitch_gain(50, 100, 200);
    ASSERT_GT(g1, 0.3f);
    ASSERT_LT(g1, 0.4f);
    struct Case {
        int T1, period;
    };
    const Case cases[] = {{40, 160}, {89, 356}, {90, 180}, {100, 200}};
    for (const Case &c : cases) {
        Decimated d;
        d.s(0) = 10;
        d.s(-c.T1) = 10;
        EXPECT_EQ(remove_doubling(d, 4 * c.T1, 0, 0).period, c.period) << "T1 " << c.T1;
    }
}

TEST(RemoveDoubling, MinimumBelowTwoMakesEveryCandidateLong) {
    // A minimum period of 0 or 1 halves to 0, so no candidate counts as short
    // and the floor is 0.3 throughout (only lags of 0 stay excluded). Pulses
    // at s[0] and s[-1], input period 24 (T0 = 12): the candidates of
    // k = 13, 14, 15 are lag 1 paired with lags 2, 3, 2, each with gain
    // G(50, 200) ~ 0.354, above 0.3 and below 0.4; g0 is 0. The last one is
    // kept (T = 1, capped gain 50 / 201), and the refinement (correlations
    // 100, 100, 0 at lags 0, 1, 2) moves the period 2 down to 1. With a
    // minimum period of 2 the same candidates are short and rejected.
    const float g1 = pitch_gain(50, 100, 200);
    ASSERT_GT(g1, 0.3f);
    ASSERT_LT(g1, 0.4f);
    Decimated d;
    d.s(0) = 10;
    d.s(-1) = 10;
    struct Case {
        int minperiod, period;
        float gain;
    };
    const Case cases[] = {{0, 1, 50.0f / 201.0f}, {1, 1, 50.0f / 201.0f}, {2, 24, 0.0f}};
    for (const Case &c : cases) {
        Doubling r = remove_doubling(d, 24, 0, 0, c.minperiod);
        EXPECT_EQ(r.period, c.period) << "minperiod " << c.minperiod;
        EXPECT_EQ(r.gain, c.gain) << "minperiod " << c.minperiod;
    }
}

TEST(RemoveDoubling, HalfPeriodPairedWithItselfWhenTheSumIsTooLong) {
    // Period 767: T0 = 383, T1 = 192 and T0 + T1 > 384, so the pair is
    // (192, 383). Only lag 383 correlates; with the continuity bonus the
    // pair's gain G(50, 150) passes the floor of 0.3.
    Decimated d;
    d.s(50) = 10;
    d.s(50 - 383) = 10;
    ASSERT_GT(pitch_gain(50, 100, 150), 0.3f);
    ASSERT_LT(0.7f * pitch_gain(100, 100, 200) - 0.2f, 0.3f);
    Doubling r = remove_doubling(d, 767, 384, 0.2f);
    EXPECT_EQ(r.period, 384);
    EXPECT_EQ(r.gain, 50.0f / 151.0f);
}

std::vector<float> sinusoid_history(double period_24k) {
    std::vector<float> x(kDecimated);
    for (int i = 0; i < kDecimated; i++) x[i] = (float)(1000.0 * sin(2 * M_PI * i / period_24k));
    return x;
}

TEST(RemoveDoubling, RefinementToTheNearestSample) {
    // Input period 400, no candidate correlates: T stays 200 and the
    // correlations at lags 199, 200, 201 are 10 times the history samples.
    struct Case {
        float a, b, c;
        int period;
    };
    const Case cases[] = {
        {0, 10, 8, 401}, {0, 10, 7, 400}, {7.5f, 10, 0, 399}, {7, 10, 0, 400}, {0, 10, 0, 400}, {5, 10, 5, 400},
    };
    for (const Case &c : cases) {
        Decimated d;
        d.s(0) = 10;
        d.s(-199) = c.a;
        d.s(-200) = c.b;
        d.s(-201) = c.c;
        EXPECT_EQ(remove_doubling(d, 400, 0, 0).period, c.period) << c.a << " " << c.b << " " << c.c;
    }
}

TEST(RemoveDoubling, EnergyEntriesNeverNegative) {
    // 400 + 1e10 rounds to 1e10, so the running energy reaches -400 once
    // both window samples have slid out; the stored entries are held at 0.
    // A negative entry would make the gain's square root NaN and the gain 1.
    Decimated d;
    d.s(478) = 20;
    d.s(479) = 1e5f;
    Doubling r = remove_doubling(d, 400, 0, 0);
    EXPECT_EQ(r.period, 400);
    EXPECT_EQ(r.gain, 0.0f);
}

TEST(RemoveDoubling, NegativeCorrelationGivesTheNormalisedCorrelation) {
    // Only lag 200 correlates, negatively, and the window holds more energy
    // than the delayed one: the gain is g0 itself (the capped ratio is 0).
    Decimated d;
    d.s(0) = 10;
    d.s(479) = 30;
    d.s(-200) = -10;
    EXPECT_EQ(remove_doubling(d, 400, 0, 0).gain, pitch_gain(-100, 1000, 200));
}

// Doubling removal written straight from its description, with the library's
// sizes, for bit-exact comparison on arbitrary signals.
Doubling reference_doubling(const std::vector<float> &x, int period, int prev_period, float prev_gain) {
    const int maxp = 384, minp = 30, N = 480;
    const float *s = x.data() + maxp;
    int T0 = period / 2;
    const int prev = prev_period / 2;
    if (T0 >= maxp) T0 = maxp - 1;
    float xx = 0, xy = 0;
    for (int i = 0; i < N; i++) xx += s[i] * s[i];
    for (int i = 0; i < N; i++) xy += s[i] * s[i - T0];
    std::vector<float> E(maxp + 1);
    E[0] = xx;
    float e = xx;
    for (int t = 1; t <= maxp; t++) {
        e = (e + s[-t] * s[-t]) - s[N - t] * s[N - t];
        E[t] = std::max(0.0f, e);
    }
    auto corr = [&](int lag) {
        float sum = 0;
        for (int i = 0; i < N; i++) sum += s[i] * s[i - lag];
        return sum;
    };
    const int second[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
    const float g0 = pitch_gain(xy, xx, E[T0]);
    int T = T0;
    float bxy = xy, byy = E[T0], g = g0;
    for (int k = 2; k <= 15; k++) {
        const int T1 = (2 * T0 + k) / (2 * k);
        if (T1 < minp) break;
        const int T1b = k == 2 ? (T0 + T1 <= maxp ? T0 + T1 : T0) : (2 * second[k] * T0 + k) / (2 * k);
        const float xyk = 0.5f * (corr(T1) + corr(T1b));
        const float yyk = 0.5f * (E[T1] + E[T1b]);
        const float g1 = pitch_gain(xyk, xx, yyk);
        float cont = 0;
        if (abs(T1 - prev) <= 1)
            cont = prev_gain;
        else if (abs(T1 - prev) == 2 && 5 * k * k < T0)
            cont = 0.5f * prev_gain;
        const float thr = T1 < 3 * minp ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
        if (g1 > thr) {
            T = T1;
            bxy = xyk;
            byy = yyk;
            g = g1;
        }
    }
    bxy = std::max(0.0f, bxy);
    float pg = byy <= bxy ? 1.0f : bxy / (byy + 1);
    const float c0 = corr(T - 1), c1 = corr(T), c2 = corr(T + 1);
    int offset = 0;
    if ((c2 - c0) > 0.7f * (c1 - c0))
        offset = 1;
    else if ((c0 - c2) > 0.7f * (c1 - c2))
        offset = -1;
    if (g < pg) pg = g;
    return {std::max(2 * T + offset, (int)PITCH_MIN_LAG), pg};
}

TEST(RemoveDoubling, MatchesTheDescriptionBitForBit) {
    // Whitened histories of voiced-like and noisy signals, every input period
    // the search can produce, and a range of previous periods and gains.
    std::vector<std::vector<float>> signals;
    for (int seed = 0; seed < 4; seed++) {
        std::vector<float> h = random_signal(PITCH_HISTORY_LEN, 70 + seed, 500.0f);
        const double period = 61.0 + 157.3 * seed;
        for (int t = 0; t < PITCH_HISTORY_LEN; t++)
            for (int k = 1; k <= 8; k++) h[t] += (float)(3000.0 / k * sin(2 * M_PI * k * t / period));
        float *ch[1] = {h.data()};
        std::vector<float> d(kDecimated);
        rnn_pitch_downsample(ch, d.data(), PITCH_HISTORY_LEN, 1);
        signals.push_back(d);
    }
    signals.push_back(random_signal(kDecimated, 80, 1000.0f));
    int compared = 0;
    for (size_t si = 0; si < signals.size(); si++)
        for (int period = 180; period <= PITCH_MAX_LAG; period += 7)
            for (int prev : {0, 122, 245, 490})
                for (float pg : {0.0f, 0.4f, 0.9f}) {
                    Decimated d;
                    d.x = signals[si];
                    const Doubling got = remove_doubling(d, period, prev, pg);
                    const Doubling want = reference_doubling(signals[si], period, prev, pg);
                    ASSERT_EQ(got.period, want.period) << "signal " << si << " period " << period << " prev " << prev;
                    ASSERT_EQ(got.gain, want.gain) << "signal " << si << " period " << period << " prev " << prev;
                    compared++;
                }
    EXPECT_GT(compared, 1000);
}

TEST(RemoveDoubling, StopsAtTheFirstCandidateBelowTheMinimum) {
    // Period 20 at 24 kHz, input period 120 (T0 = 60). T/2 = 30 is
    // anti-correlated; T/3 = 20 is below the minimum of 30 and must not be
    // tried even though it matches perfectly.
    Decimated d;
    d.x = sinusoid_history(20);
    Doubling r = remove_doubling(d, 120, 0, 0);
    EXPECT_EQ(r.period, 120);
    EXPECT_GT(r.gain, 0.9f);
}

TEST(RemoveDoubling, NeverBelowTheMinimumPeriod) {
    // Period 29 at 24 kHz: T/2 = 30 is accepted and the refinement moves it
    // down to 59, which is raised to 60.
    Decimated d;
    d.x = sinusoid_history(29);
    EXPECT_EQ(remove_doubling(d, 120, 0, 0).period, PITCH_MIN_LAG);
}

TEST(RemoveDoubling, PeriodAndGainStayInRange) {
    std::vector<std::vector<float>> signals;
    signals.push_back(random_signal(kDecimated, 61, 2000.0f));
    for (double p : {15.0, 29.5, 30.0, 47.3, 91.0, 200.0, 383.5}) signals.push_back(sinusoid_history(p));
    std::vector<float> pulses(kDecimated, 0.0f);
    for (int i = 0; i < kDecimated; i += 97) pulses[i] = 5000;
    signals.push_back(pulses);
    signals.push_back(std::vector<float>(kDecimated, 1000.0f));

    const int periods[] = {-5, 0, 1, 2, 3, 59, 60, 61, 120, 181, 500, 766, 767, 768, 769, 2000};
    const int prevs[] = {0, 60, 120, 400, 767};
    const float prev_gains[] = {0, 0.5f, 1};
    for (size_t si = 0; si < signals.size(); si++)
        for (int period : periods)
            for (int prev : prevs)
                for (float pg : prev_gains) {
                    Decimated d;
                    d.x = signals[si];
                    Doubling r = remove_doubling(d, period, prev, pg);
                    SCOPED_TRACE("signal " + std::to_string(si) + " period " + std::to_string(period) + " prev " +
                                 std::to_string(prev));
                    EXPECT_GE(r.period, PITCH_MIN_LAG);
                    EXPECT_LE(r.period, PITCH_MAX_LAG - 1);
                    EXPECT_LE(r.gain, 1.0f);
                    EXPECT_FALSE(isnan(r.gain));
                }
}

TEST(RemoveDoubling, SizesBeyondTheEnergyTableAreRefused) {
    std::vector<float> x(4000, 1.0f);
    int T = 900;
    EXPECT_EQ(rnn_remove_doubling(x.data(), 1000, 60, 960, &T, 0, 0), 0.0f);
    EXPECT_EQ(T, 900);
    T = 3;
    EXPECT_EQ(rnn_remove_doubling(x.data(), 3, 0, 960, &T, 0, 0), 0.0f);
    EXPECT_EQ(T, 3);
    // The largest admitted maximum period (769) works.
    T = 769;
    rnn_remove_doubling(x.data(), 769, 60, 960, &T, 0, 0);
    EXPECT_GE(T, 60);
    EXPECT_LE(T, 767);
}

// ---------------------------------------------------------------- tracking

// The per-frame pitch path as the feature stage runs it: append a frame of
// 480 samples to the history, decimate and whiten, search, remove doubling,
// and feed the period and gain back on the next frame.
struct PitchTracker {
    std::vector<float> history = std::vector<float>(PITCH_HISTORY_LEN, 0.0f);
    int prev_period = 0;
    float prev_gain = 0;

    int push(const float *frame) {
        std::copy(history.begin() + FRAME_LEN, history.end(), history.begin());
        std::copy(frame, frame + FRAME_LEN, history.end() - FRAME_LEN);
        float decimated[kDecimated];
        float *channels[1] = {history.data()};
        rnn_pitch_downsample(channels, decimated, PITCH_HISTORY_LEN, 1);
        int o = -1;
        rnn_pitch_search(decimated + kHalfMaxLag, decimated, WINDOW_LEN, kSearchLags, &o);
        EXPECT_GE(o, 0);
        EXPECT_LE(o, kSearchLags - 2);
        int T = PITCH_MAX_LAG - o;
        prev_gain =
            rnn_remove_doubling(decimated, PITCH_MAX_LAG, PITCH_MIN_LAG, WINDOW_LEN, &T, prev_period, prev_gain);
        prev_period = T;
        return T;
    }
};

using Signal = std::function<float(long)>;

Signal pulse_train(int period) {
    return [period](long t) { return t % period == 0 ? 8000.0f : 0.0f; };
}

// Harmonics of 48000/period Hz below 6 kHz with 1/h amplitudes.
Signal harmonic_tone(int period) {
    return [period](long t) {
        double v = 0;
        for (int h = 1; h * 48000.0 / period < 6000.0; h++) v += sin(2 * M_PI * h * (double)t / period + 0.3 * h) / h;
        return (float)(2000.0 * v);
    };
}

// The tone with white noise about 15 dB below it.
Signal noisy_tone(int period) {
    return [period, tone = harmonic_tone(period)](long t) {
        uint32_t s = (uint32_t)t * 2654435761u + 12345u;
        s ^= s >> 13;
        s *= 0x5bd1e995u;
        s ^= s >> 15;
        const float noise = (float)(s & 0xffff) / 32768.0f - 1.0f;
        return tone(t) + 500.0f * noise;
    };
}

TEST(PitchTracking, FindsAndHoldsThePeriodOfPeriodicSignals) {
    // Periods from the shortest to the longest the tracker reports. An odd
    // period P is P/2 + 0.5 samples at 24 kHz, so the half-sample refinement
    // may land one either side; at 767 the longest admissible 24 kHz lag is
    // 383 and the refinement reaches 765..767. Hence a tolerance of 2.
    const int periods[] = {60, 61, 80, 100, 150, 181, 200, 300, 400, 500, 600, 700, 767};
    struct Kind {
        const char *name;
        Signal (*make)(int);
    };
    const Kind kinds[] = {{"pulse train", pulse_train}, {"harmonic tone", harmonic_tone}, {"noisy tone", noisy_tone}};
    for (const Kind &kind : kinds) {
        for (int period : periods) {
            Signal sig = kind.make(period);
            PitchTracker tracker;
            std::string trace;
            float frame[FRAME_LEN];
            int lo = PITCH_MAX_LAG, hi = 0;
            for (int f = 0; f < 16; f++) {
                for (int i = 0; i < FRAME_LEN; i++) frame[i] = sig((long)f * FRAME_LEN + i);
                const int T = tracker.push(frame);
                trace += std::to_string(T) + " ";
                // The history is full of signal from the fourth frame on.
                if (f >= 4) {
                    lo = std::min(lo, T);
                    hi = std::max(hi, T);
                }
            }
            SCOPED_TRACE(std::string(kind.name) + " period " + std::to_string(period) + ": " + trace);
            EXPECT_GE(lo, period - 2);
            EXPECT_LE(hi, period + 2);
            EXPECT_LE(hi - lo, 2) << "unstable track";
            // At 767 the 480-sample decimated window holds one or two pulses
            // depending on the frame, half a sample off the integer lag, so
            // the gain of the pulse train drops on some frames.
            EXPECT_GT(tracker.prev_gain, period == 767 ? 0.2f : 0.5f);
        }
    }
}

TEST(PitchTracking, FollowsAPeriodChange) {
    PitchTracker tracker;
    float frame[FRAME_LEN];
    Signal first = harmonic_tone(240), second = harmonic_tone(160);
    int T = 0;
    for (int f = 0; f < 30; f++) {
        for (int i = 0; i < FRAME_LEN; i++) {
            const long t = (long)f * FRAME_LEN + i;
            frame[i] = f < 15 ? first(t) : second(t);
        }
        T = tracker.push(frame);
        if (f == 14) {
            EXPECT_NEAR(T, 240, 2);
        }
    }
    EXPECT_NEAR(T, 160, 2);
}

}  // namespace
