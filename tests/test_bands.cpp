// Band sums over the triangular bands and the spreading of band gains.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/bands.h"
#include "dsp/tables.h"

namespace {

// Checks the band edge table, the energy and cross-energy sums over the triangular bands, and the
// spreading of band gains back over the bins. Spectra with one lit bin show which bands a bin
// feeds and with what weight, while flat and patterned spectra check whole sums. An inner band b
// peaks at eband20ms[b + 1] and falls to zero at the edges on either side, and the gains use the
// same peaks as anchors. The expected numbers are worked out from that table, so a changed edge
// means recomputing them.
std::vector<ComplexF> single_bin(int bin) {
    std::vector<ComplexF> x(SPECTRUM_BINS, ComplexF{0, 0});
    x[bin] = ComplexF{0.6f, 0.8f};  // |X|^2 = 1 within rounding
    return x;
}

TEST(Bands, EdgeTable) {
    // Every edge, as the band layout defines it: a single edge off by one
    // moves two bands and the gains spread over them.
    const int32_t layout[BAND_COUNT + 2] = {0,   2,   4,   6,   8,   10,  12,  15,  18,  21, 24,  28,
                                            32,  36,  41,  47,  53,  60,  68,  77,  87,  98, 110, 124,
                                            140, 157, 176, 198, 223, 251, 282, 317, 356, 400};
    for (int k = 0; k < BAND_COUNT + 2; ++k) EXPECT_EQ(eband20ms[k], layout[k]) << "edge " << k;
    EXPECT_EQ(eband20ms[0], 0);
    EXPECT_EQ(eband20ms[BAND_COUNT + 1], 400);
    // The weights are fractions of these gaps, so none may shrink to zero. The narrowest are 2
    // bins wide and the widest is the last, 400 - 356 = 44.
    for (int k = 0; k <= BAND_COUNT; ++k) {
        EXPECT_GE(eband20ms[k + 1] - eband20ms[k], 2) << k;
        EXPECT_LE(eband20ms[k + 1] - eband20ms[k], 44) << k;
    }
}

TEST(Bands, SingleBinEnergy) {
    struct Case {
        int bin;
        std::vector<std::pair<int, float>> bands;  // every other band is 0
    };
    // A bin between two peaks is shared: bin 43 gives (43 - 41) / 6 = 1/3 to band 14 and the rest
    // to band 13. The end bands also take in the outermost slope and scale their total by 2/3, so
    // bin 3, halfway from 2 to 4, adds 0.5 * 2/3 = 1/3 to band 0. From bin 400 up nothing is
    // counted.
    const Case cases[] = {
        {41, {{13, 1.0f}}},
        {43, {{13, 2.0f / 3}, {14, 1.0f / 3}}},
        {0, {{0, 2.0f / 3}}},
        {3, {{0, 1.0f / 3}, {1, 0.5f}}},
        {399, {{31, 2.0f / 3}}},
        {400, {}},
        {450, {}},
        {480, {}},
    };
    for (const Case &c : cases) {
        const std::vector<ComplexF> x = single_bin(c.bin);
        float e[BAND_COUNT];
        compute_band_energy(e, x.data());
        std::vector<float> want(BAND_COUNT, 0.0f);
        for (auto [band, value] : c.bands) want[band] = value;
        for (int b = 0; b < BAND_COUNT; ++b) EXPECT_NEAR(e[b], want[b], 3e-7f) << "bin " << c.bin << " band " << b;
    }
}

TEST(Bands, FlatSpectrum) {
    const std::vector<ComplexF> x(SPECTRUM_BINS, ComplexF{1, 0});
    float e[BAND_COUNT];
    compute_band_energy(e, x.data());
    // The outer slope gives 1 + 0.5 and the band's own triangle 0.5 + 1 + 0.5, and 3.5 * 2/3 =
    // 7/3.
    EXPECT_NEAR(e[0], 7.0f / 3, 1e-6f);
    for (int b = 1; b < BAND_COUNT - 1; ++b) {
        // Over a gap of s bins the rising weights sum to (s - 1) / 2 and the falling ones to (s +
        // 1) / 2, which leaves half the distance between the outer edges.
        const float mean = 0.5f * (float)(eband20ms[b + 2] - eband20ms[b]);
        EXPECT_NEAR(e[b], mean, 2e-5f) << b;
    }
    EXPECT_NEAR(e[1], 2.0f, 1e-6f);
    EXPECT_NEAR(e[30], 37.0f, 2e-5f);
    EXPECT_NEAR(e[31], 42.0f, 2e-5f);
}

TEST(Bands, CrossEnergyIsRealPartOfXTimesConjP) {
    std::vector<ComplexF> x(SPECTRUM_BINS), p(SPECTRUM_BINS);
    for (int k = 0; k < SPECTRUM_BINS; ++k) {
        x[k] = ComplexF{0.01f * (float)(k % 17) - 0.05f, 0.02f * (float)(k % 5)};
        p[k] = ComplexF{0.03f * (float)(k % 7), -0.01f * (float)(k % 11)};
    }
    float cross_self[BAND_COUNT], energy[BAND_COUNT];
    band_cross_energy(cross_self, x.data(), x.data());
    compute_band_energy(energy, x.data());
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(cross_self[b], energy[b]) << b;

    // Swapping re and im of both spectra keeps X.re*P.re + X.im*P.im up to
    // the order of the two products.
    float cross[BAND_COUNT], swapped[BAND_COUNT];
    band_cross_energy(cross, x.data(), p.data());
    for (auto *v : {&x, &p})
        for (auto &c : *v) std::swap(c.r, c.i);
    band_cross_energy(swapped, x.data(), p.data());
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(cross[b], swapped[b]) << b;

    // A single bin: band 13 holds X.re*P.re + X.im*P.im of bin 41.
    std::vector<ComplexF> a(SPECTRUM_BINS, ComplexF{0, 0}), c(SPECTRUM_BINS, ComplexF{0, 0});
    a[41] = ComplexF{2, 3};
    c[41] = ComplexF{5, -7};
    band_cross_energy(cross, a.data(), c.data());
    // Bin 41 is the peak of band 13, so its weight is 1 and the sum is 10 - 21 = -11; without the
    // conjugate it would be 31.
    EXPECT_EQ(cross[13], 2.0f * 5 + 3.0f * -7);
}

TEST(Bands, InterpolationOfConstantGain) {
    std::vector<float> g(SPECTRUM_BINS, -1.0f);
    const std::vector<float> band(BAND_COUNT, 0.37f);
    interp_band_gain(g.data(), band.data());
    for (int k = 0; k < 400; ++k) EXPECT_NEAR(g[k], 0.37f, 1e-7f) << k;
    for (int k = 400; k < SPECTRUM_BINS; ++k) EXPECT_EQ(g[k], 0.0f) << k;
}

TEST(Bands, InterpolationExactAtAnchorsAndLinearBetween) {
    float band[BAND_COUNT];
    // Neighbouring bands never get equal gains, so a gain taken from the band next door shows up.
    for (int b = 0; b < BAND_COUNT; ++b) band[b] = 0.1f + 0.027f * (float)((b * 7) % 13);
    std::vector<float> g(SPECTRUM_BINS, -1.0f);
    interp_band_gain(g.data(), band);
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(g[eband20ms[b + 1]], band[b]) << b;
    EXPECT_EQ(g[0], band[0]);
    EXPECT_EQ(g[1], band[0]);
    for (int k = 356; k < 400; ++k) EXPECT_EQ(g[k], band[31]) << k;
    for (int k = 400; k < SPECTRUM_BINS; ++k) EXPECT_EQ(g[k], 0.0f) << k;
    // Bin 43 lies a third of the way from anchor 41 (band 13) to 47 (band 14).
    EXPECT_EQ(g[43], (1 - 1.0f / 3) * band[13] + (1.0f / 3) * band[14]);
    for (int k = 1; k < BAND_COUNT; ++k) {
        const int size = eband20ms[k + 1] - eband20ms[k];
        for (int j = 0; j < size; ++j) {
            const double want = band[k - 1] + (double)(band[k] - band[k - 1]) * j / size;
            EXPECT_NEAR(g[eband20ms[k] + j], want, 1e-6) << k << " " << j;
        }
    }
}

}  // namespace
