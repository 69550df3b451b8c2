// The 32 overlapping triangular bands over bins 0 to 399 of the 481-bin
// spectrum: band energies, band cross-energies and the spreading of band
// gains back over the bins. Bins 400 to 480 belong to no band.
#include "dsp/bands.h"
#include "dsp/tables.h"

// Band edges in bins (50 Hz each). The 34 edges carry triangular weights;
// the first two and the last two are merged, leaving 32 bands.
extern "C" constexpr int32_t eband20ms[BAND_COUNT + 2] = {
    0,  2,  4,  6,  8,  10,  12,  15,  18,  21,  24,  28,  32,  36,  41,  47,  53,
    60, 68, 77, 87, 98, 110, 124, 140, 157, 176, 198, 223, 251, 282, 317, 356, 400,
};

namespace {

constexpr int BANDED_BINS = 400;  // eband20ms[BAND_COUNT + 1]

// frac[bin] = (float)j / (float)size for the bin j of a band of `size`
// bins, the weight of the band's upper edge. The compiler evaluates the
// single-precision division exactly as the processor does (IEEE, round to
// nearest), so the table holds the same floats the loops would compute.
struct FracTable {
    float frac[BANDED_BINS];
};

constexpr FracTable make_frac_table() {
    FracTable t{};
    for (int k = 0; k < BAND_COUNT + 1; ++k) {
        const int start = eband20ms[k];
        const int size = eband20ms[k + 1] - start;
        for (int j = 0; j < size; ++j) t.frac[start + j] = (float)j / (float)size;
    }
    return t;
}

constexpr FracTable kBins = make_frac_table();
static_assert(eband20ms[BAND_COUNT + 1] == BANDED_BINS, "the bands end at bin 400");
static_assert(kBins.frac[3] == 0.5f && kBins.frac[12] == 0.0f && kBins.frac[13] == 1.0f / 3.0f,
              "fractions as the division gives them");

// Triangular sums of a per-bin value over the 34 edges, merged to 32 bands.
// Accumulator k receives, in ascending bin order and in float, the upper
// products frac * v of band k - 1 and then the lower products
// (1 - frac) * v of band k. The products are formed first; the 34 sums are
// then separate chains, so they do not wait for one another.
template <typename BinValue>
void triangular_band_sums(float *bands, BinValue value) {
    float lower[BANDED_BINS];
    float upper[BANDED_BINS];
    for (int bin = 0; bin < BANDED_BINS; ++bin) {
        const float frac = kBins.frac[bin];
        const float v = value(bin);
        lower[bin] = (1 - frac) * v;
        upper[bin] = frac * v;
    }
    float sum[BAND_COUNT + 2];
    for (int k = 0; k < BAND_COUNT + 2; ++k) {
        float s = 0;
        if (k > 0)
            for (int bin = eband20ms[k - 1]; bin < eband20ms[k]; ++bin) s += upper[bin];
        if (k < BAND_COUNT + 1)
            for (int bin = eband20ms[k]; bin < eband20ms[k + 1]; ++bin) s += lower[bin];
        sum[k] = s;
    }
    sum[1] = ((sum[0] + sum[1]) * 2) / 3;
    sum[BAND_COUNT] = ((sum[BAND_COUNT] + sum[BAND_COUNT + 1]) * 2) / 3;
    for (int b = 0; b < BAND_COUNT; ++b) bands[b] = sum[b + 1];
}

}  // namespace

void compute_band_energy(float *bandE, const ComplexF *X) {
    triangular_band_sums(bandE, [X](int bin) { return X[bin].r * X[bin].r + X[bin].i * X[bin].i; });
}

void band_cross_energy(float *bandC, const ComplexF *X, const ComplexF *P) {
    triangular_band_sums(bandC, [X, P](int bin) { return X[bin].r * P[bin].r + X[bin].i * P[bin].i; });
}

void interp_band_gain(float *g, const float *bandE) {
    // Band b is anchored at bin eband20ms[b + 1]; between anchors the gain
    // runs linearly.
    for (int k = 1; k < BAND_COUNT; ++k) {
        const int start = eband20ms[k];
        const int size = eband20ms[k + 1] - start;
        for (int j = 0; j < size; ++j) {
            const float frac = kBins.frac[start + j];
            g[start + j] = (1 - frac) * bandE[k - 1] + frac * bandE[k];
        }
    }
    g[0] = bandE[0];
    g[1] = bandE[0];
    for (int bin = eband20ms[BAND_COUNT]; bin < eband20ms[BAND_COUNT + 1]; ++bin) g[bin] = bandE[BAND_COUNT - 1];
    for (int bin = eband20ms[BAND_COUNT + 1]; bin < SPECTRUM_BINS; ++bin) g[bin] = 0;
}
