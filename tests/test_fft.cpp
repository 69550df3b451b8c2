// Plan creation, the constant 960-point plan and transform accuracy against a
// plain double-precision DFT.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <complex>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_plan.h"
#include "dsp/tables.h"

namespace {

using cd = std::complex<double>;

// Errors are measured as the largest bin error over the RMS magnitude of the
// reference. Measured maxima over the lengths below: forward 5.1e-7,
// inverse 4.3e-7 (float epsilon is 1.19e-7).
constexpr double kErrorBound = 6e-7;

// ASSERT_* macros return from the test at once, so plans are held in a unique_ptr to be released
// on that path too. unique_ptr skips the deleter when it holds null, as it does after a refused
// length.
struct PlanDeleter {
    void operator()(FftPlan *p) const { rnn_fft_free(p, 0); }
};
using PlanPtr = std::unique_ptr<FftPlan, PlanDeleter>;

// Null memory and a null length pointer make the library allocate the plan itself. A plan made
// with a base points into the base's twiddles, so the base has to outlive it; the tests declare
// the base first, and locals are destroyed in reverse order.
PlanPtr make_plan(int n, const FftPlan *base = nullptr) {
    return PlanPtr(rnn_fft_alloc_twiddles(n, nullptr, nullptr, base, 0));
}

// A fixed seed gives the same signal on each run with a given standard library. Braces evaluate
// left to right, so the real part is drawn before the imaginary part.
std::vector<ComplexF> random_signal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<ComplexF> x(n);
    for (auto &v : x) v = ComplexF{dist(rng), dist(rng)};
    return x;
}

// sign -1: forward with 1/n scaling; sign +1: unscaled inverse.
std::vector<cd> reference_dft(const std::vector<ComplexF> &x, int sign) {
    const int n = (int)x.size();
    std::vector<cd> out(n);
    for (int k = 0; k < n; ++k) {
        cd acc = 0;
        for (int j = 0; j < n; ++j) {
            // Reducing j * k modulo n keeps the angle within one turn, where cos and sin lose no
            // accuracy to a large argument. For n = 960 and j = k = 959 the product 919681 reduces
            // to 1, one step of 2 pi / 960. The 64-bit product cannot overflow for int indices.
            const double phase = sign * 2.0 * M_PI * (double)((int64_t)j * k % n) / n;
            acc += cd(x[j].r, x[j].i) * cd(cos(phase), sin(phase));
        }
        out[k] = sign < 0 ? acc / (double)n : acc;
    }
    return out;
}

// Taking the worst bin rather than an average means one wrong bin cannot hide among many good
// ones. The reference must not be empty or all zero, since its RMS is the divisor.
double relative_error(const std::vector<ComplexF> &got, const std::vector<cd> &ref) {
    double energy = 0;
    double worst = 0;
    for (size_t k = 0; k < ref.size(); ++k) {
        // std::norm is the squared magnitude, so this adds up energy and the square root at the
        // end turns the mean into an RMS.
        energy += std::norm(ref[k]);
        worst = std::max(worst, std::abs(cd(got[k].r, got[k].i) - ref[k]));
    }
    return worst / sqrt(energy / (double)ref.size());
}

// Expected reorder table from the mixed-radix digit rule, independent of the
// recursive fill.
std::vector<int32_t> digit_reversal(const FftPlan &plan) {
    // The stage table holds pairs of radix p and remaining span m. Each digit of n, lowest first,
    // is weighted by its stage's span. With 960 = 5 * 3 * 4 * 4 * 4, index 1 has first digit 1 and
    // goes to 192; index 6 has digits 1 and 1 and goes to 192 + 64 = 256.
    std::vector<int32_t> table(plan.size);
    for (int n = 0; n < plan.size; ++n) {
        int rest = n;
        int32_t target = 0;
        for (int i = 0; i < 8; ++i) {
            const int p = plan.stage_table[2 * i];
            const int m = plan.stage_table[2 * i + 1];
            target += (rest % p) * m;
            rest /= p;
            // Span 1 marks the last stage; entries after it carry no meaning and must not be read
            // as radices.
            if (m == 1) break;
        }
        table[n] = target;
    }
    return table;
}

// Plain transcription of the butterfly passes, one element at a time. The
// library's transform (vectorised where it can be) must match it bit for bit.
void reference_passes(const FftPlan &plan, ComplexF *x) {
    // Results are compared by their bits, so the order and grouping of the float operations in
    // these helpers and in the passes below matter. An algebraically equal rewrite can round
    // differently and fail the comparison.
    auto mul = [](ComplexF a, ComplexF b) { return ComplexF{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; };
    auto add = [](ComplexF a, ComplexF b) { return ComplexF{a.r + b.r, a.i + b.i}; };
    auto sub = [](ComplexF a, ComplexF b) { return ComplexF{a.r - b.r, a.i - b.i}; };
    // A shift of -1 means the plan owns its twiddles and uses them at stride 1. A borrowing plan
    // walks a table 2^shift times longer than itself, so its steps grow by that factor.
    const int shift = plan.twiddle_shift < 0 ? 0 : plan.twiddle_shift;
    int stages = 0;
    while (stages < 8 && plan.stage_table[2 * stages + 1] != 1) ++stages;
    // The loop stops on the index of the span-1 stage, so one more gives the count: for 960 the
    // spans 192, 64, 16, 4, 1 stop it at 4, making 5 stages.
    ++stages;
    const ComplexF *tw = plan.twiddle_table;
    // The passes run from the last stage to the first, because the input is already in
    // digit-reversed order and the shortest spans must be combined before the longer ones that use
    // their results.
    for (int i = stages - 1; i >= 0; --i) {
        const int p = plan.stage_table[2 * i];
        const int m = plan.stage_table[2 * i + 1];
        int groups = 1;
        for (int j = 0; j < i; ++j) groups *= plan.stage_table[2 * j];
        // Since groups * p * m is the plan length, stepping by groups turns a table for the full
        // length into one for p * m points. In the second stage of 960, groups is 5 and p * m is
        // 192, so tw[5] is 5/960 = 1/192 of a turn.
        const int t = groups << shift;
        for (int g = 0; g < groups; ++g) {
            ComplexF *F = x + g * p * m;
            // Radix 2 with span 4 is an 8-point step whose twiddles are 1, (1 - i)/sqrt 2, -i and
            // (-1 - i)/sqrt 2. They are applied as swaps, signs and one constant instead of table
            // products, which would round differently. The generic radix-2 branch below handles
            // span 1 alone, so this case has to skip it.
            if (p == 2 && m == 4) {
                const float c = 0.70710677f;
                ComplexF t4 = F[4];
                F[4] = sub(F[0], t4);
                F[0] = add(F[0], t4);
                const ComplexF u{(F[5].r + F[5].i) * c, (F[5].i - F[5].r) * c};
                F[5] = sub(F[1], u);
                F[1] = add(F[1], u);
                const ComplexF v{F[6].i, -F[6].r};
                const ComplexF f2 = F[2];
                F[2] = add(f2, v);
                F[6] = sub(f2, v);
                const ComplexF w{(F[7].i - F[7].r) * c, -(F[7].r + F[7].i) * c};
                const ComplexF f3 = F[3];
                F[3] = add(f3, w);
                F[7] = sub(f3, w);
                continue;
            }
            for (int k = 0; k < m; ++k) {
                // A plan of length 1 has radix 1, which matches none of the branches, so its value
                // passes through unchanged.
                ComplexF *e0 = F + k;
                if (p == 2) {  // span 1
                    const ComplexF a = e0[0], b = e0[1];
                    e0[0] = add(a, b);
                    e0[1] = sub(a, b);
                } else if (p == 3) {
                    // Entry m * t lies a third of the way round the table, so its imaginary part
                    // is the sine needed for the 3-point step. The real part is -1/2 and appears
                    // below as the literal 0.5.
                    const float e = tw[m * t].i;
                    const ComplexF a1 = mul(e0[m], tw[k * t]);
                    const ComplexF a2 = mul(e0[2 * m], tw[2 * k * t]);
                    const ComplexF s = add(a1, a2);
                    const ComplexF d{(a1.r - a2.r) * e, (a1.i - a2.i) * e};
                    const ComplexF f1{e0[0].r - 0.5f * s.r, e0[0].i - 0.5f * s.i};
                    e0[0] = add(e0[0], s);
                    e0[2 * m] = ComplexF{f1.r + d.i, f1.i - d.r};
                    e0[m] = ComplexF{f1.r - d.i, f1.i + d.r};
                } else if (p == 4) {
                    const ComplexF a1 = mul(e0[m], tw[k * t]);
                    const ComplexF a2 = mul(e0[2 * m], tw[2 * k * t]);
                    const ComplexF a3 = mul(e0[3 * m], tw[3 * k * t]);
                    const ComplexF d = sub(e0[0], a2);
                    const ComplexF f0 = add(e0[0], a2);
                    const ComplexF s = add(a1, a3), u = sub(a1, a3);
                    e0[2 * m] = sub(f0, s);
                    e0[0] = add(f0, s);
                    // Multiplying by -i is a swap and a sign change, so this quarter-turn adds no
                    // rounding of its own. Its sign fixes the forward direction; the inverse gets
                    // there by conjugating around the passes.
                    e0[m] = ComplexF{d.r + u.i, d.i - u.r};
                    e0[3 * m] = ComplexF{d.r - u.i, d.i + u.r};
                } else if (p == 5) {
                    // ya and yb are one fifth and two fifths of a turn. Inputs 1 and 4, and 2 and
                    // 3, are paired into sums and differences because their twiddles are
                    // conjugates, so each pair of outputs shares its terms.
                    const ComplexF ya = tw[m * t], yb = tw[2 * m * t];
                    const ComplexF f0 = e0[0];
                    const ComplexF a1 = mul(e0[m], tw[k * t]);
                    const ComplexF a2 = mul(e0[2 * m], tw[2 * k * t]);
                    const ComplexF a3 = mul(e0[3 * m], tw[3 * k * t]);
                    const ComplexF a4 = mul(e0[4 * m], tw[4 * k * t]);
                    const ComplexF s7 = add(a1, a4), s10 = sub(a1, a4), s8 = add(a2, a3), s9 = sub(a2, a3);
                    e0[0] = add(add(s7, s8), f0);
                    const ComplexF s5{(s7.r * ya.r + s8.r * yb.r) + f0.r, (s7.i * ya.r + s8.i * yb.r) + f0.i};
                    const ComplexF s6{s10.i * ya.i + s9.i * yb.i, -(s10.r * ya.i + s9.r * yb.i)};
                    e0[m] = sub(s5, s6);
                    e0[4 * m] = add(s5, s6);
                    // Outputs 2 and 3 use the same sums with ya and yb exchanged: doubling one
                    // fifth of a turn gives two fifths, and doubling two fifths gives four fifths,
                    // whose cosine is that of one fifth and whose sine has the opposite sign.
                    const ComplexF s11{(s7.r * yb.r + s8.r * ya.r) + f0.r, (s7.i * yb.r + s8.i * ya.r) + f0.i};
                    const ComplexF s12{s9.i * ya.i - s10.i * yb.i, s10.r * yb.i - s9.r * ya.i};
                    e0[2 * m] = add(s11, s12);
                    e0[3 * m] = sub(s11, s12);
                }
            }
        }
    }
}

// memcmp is stricter than comparing floats: it tells -0 from +0 and accepts NaNs with equal bits.
// Both pointers must be valid for the given byte count.
void expect_bits_equal(const void *a, const void *b, size_t bytes, const char *what) {
    EXPECT_EQ(memcmp(a, b, bytes), 0) << what;
}

TEST(FftPlan, StageTables) {
    struct Case {
        int n;
        std::vector<int16_t> stages;
    };
    // Each pair is a radix and the length left after it: 480 is divided by 5 to 96, by 3 to 32, by
    // 4 to 8, by 2 to 4 and by 4 to 1. A lone factor 2 goes just before the last 4 when there is
    // one, giving it span 4; otherwise it comes last with span 1.
    const Case cases[] = {
        {960, {5, 192, 3, 64, 4, 16, 4, 4, 4, 1}},
        {480, {5, 96, 3, 32, 4, 8, 2, 4, 4, 1}},
        {128, {4, 32, 4, 8, 2, 4, 4, 1}},
        {32, {4, 8, 2, 4, 4, 1}},
        {8, {2, 4, 4, 1}},
        {6, {3, 2, 2, 1}},
        {30, {5, 6, 3, 2, 2, 1}},
        {2, {2, 1}},
        {1, {1, 1}},
        {16384, {4, 4096, 4, 1024, 4, 256, 4, 64, 4, 16, 4, 4, 4, 1}},
    };
    for (const Case &c : cases) {
        PlanPtr plan = make_plan(c.n);
        ASSERT_NE(plan, nullptr) << c.n;
        EXPECT_EQ(plan->size, c.n);
        EXPECT_EQ(plan->norm_scale, 1.0f / (float)c.n) << c.n;
        EXPECT_EQ(plan->twiddle_shift, -1) << c.n;
        // Just the listed pairs are compared; what follows the span-1 stage is left open here.
        std::vector<int16_t> got(plan->stage_table, plan->stage_table + c.stages.size());
        EXPECT_EQ(got, c.stages) << c.n;
        const std::vector<int32_t> order(plan->reorder_table, plan->reorder_table + c.n);
        EXPECT_EQ(order, digit_reversal(*plan)) << c.n;
    }
}

TEST(FftPlan, RefusedLengths) {
    // Prime factors above 5, non-positive lengths, and factorisations of
    // eight or more stages (2^15 = 4^7 * 2, 3^8).
    for (int n : {7, 14, 11, 49, 0, -960, 32768, 6561, 1 << 30}) {
        // 14 and 49 show that one bad prime factor is enough to refuse a length, and 1 << 30 is
        // 4^15, well past the stage limit.
        EXPECT_EQ(rnn_fft_alloc(n, nullptr, nullptr, 0), nullptr) << n;
        size_t len = 0;
        EXPECT_EQ(rnn_fft_alloc(n, nullptr, &len, 0), nullptr) << n;
    }
}

// The constant plan and a plan built at run time have to be interchangeable, so a change to the
// factor order or to how twiddles are computed must be carried into the constant tables as well.
TEST(FftPlan, ConstantPlanEqualsCreatedPlan) {
    PlanPtr plan = make_plan(WINDOW_LEN);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(rnn_kfft.size, WINDOW_LEN);
    EXPECT_EQ(rnn_kfft.norm_scale, plan->norm_scale);
    EXPECT_EQ(rnn_kfft.norm_scale, 0.0010416667f);
    EXPECT_EQ(rnn_kfft.twiddle_shift, -1);
    expect_bits_equal(rnn_kfft.stage_table, plan->stage_table, sizeof plan->stage_table, "stage table");
    expect_bits_equal(rnn_kfft.twiddle_table, plan->twiddle_table, WINDOW_LEN * sizeof(ComplexF), "twiddles");
    expect_bits_equal(rnn_kfft.reorder_table, plan->reorder_table, WINDOW_LEN * sizeof(int32_t), "reorder");
    // Literal values guard against both tables being wrong in the same way. Indices 1 to 4 step by
    // 192, and index 5 carries into the radix-3 digit, whose weight is 64.
    const int32_t first[] = {0, 192, 384, 576, 768, 64, 256, 448};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rnn_kfft.reorder_table[i], first[i]) << i;
    ASSERT_NE(rnn_kfft.platform_data, nullptr);
    const unsigned char zero[16] = {};
    expect_bits_equal(rnn_kfft.platform_data, zero, sizeof zero, "platform data");
}

TEST(FftTransform, MatchesDoubleDft) {
    double worst_forward = 0;
    double worst_inverse = 0;
    for (int n : {1, 2, 3, 4, 5, 6, 8, 12, 24, 30, 32, 40, 60, 128, 240, 480, 960, 1000, 1024, 2187}) {
        PlanPtr plan = make_plan(n);
        ASSERT_NE(plan, nullptr) << n;
        const std::vector<ComplexF> x = random_signal(n, (unsigned)n);
        std::vector<ComplexF> copy = x;
        std::vector<ComplexF> y(n);
        rnn_fft_c(plan.get(), copy.data(), y.data());
        // The transforms write to a separate output, and callers may go on using the input
        // afterwards.
        expect_bits_equal(copy.data(), x.data(), n * sizeof(ComplexF), "forward input untouched");
        const double ef = relative_error(y, reference_dft(x, -1));
        EXPECT_LT(ef, kErrorBound) << "forward " << n;
        rnn_ifft_c(plan.get(), copy.data(), y.data());
        expect_bits_equal(copy.data(), x.data(), n * sizeof(ComplexF), "inverse input untouched");
        const double ei = relative_error(y, reference_dft(x, +1));
        EXPECT_LT(ei, kErrorBound) << "inverse " << n;
        worst_forward = std::max(worst_forward, ef);
        worst_inverse = std::max(worst_inverse, ei);
    }
    RecordProperty("worst_forward_error", std::to_string(worst_forward));
    RecordProperty("worst_inverse_error", std::to_string(worst_inverse));
    printf("worst relative error: forward %.3g, inverse %.3g\n", worst_forward, worst_inverse);
}

TEST(FftTransform, EqualsPlainButterfliesBitForBit) {
    // Every 2^a 3^b 5^c length up to 2000 (all radix placements, spans with
    // and without a multiple of four), forward and inverse, plus plans that
    // borrow twiddles.
    PlanPtr base = make_plan(1920);
    ASSERT_NE(base, nullptr);
    for (int n = 1; n <= 2000; ++n) {
        int rest = n;
        for (int p : {2, 3, 5})
            while (rest % p == 0) rest /= p;
        if (rest != 1) continue;
        // Borrowing needs 1920 / n to be a whole power of two, which x & (x - 1) == 0 tests. n =
        // 480 gives 4 and borrows with shift 2; n = 640 gives 3 and gets its own table.
        const bool borrow = 1920 % n == 0 && ((1920 / n) & (1920 / n - 1)) == 0;
        PlanPtr plan = make_plan(n, borrow ? base.get() : nullptr);
        // Lengths up to 2000 stay below the eight-stage limit; 1458 = 2 * 3^6 needs the most,
        // seven.
        ASSERT_NE(plan, nullptr) << n;
        const std::vector<ComplexF> x = random_signal(n, 100u + (unsigned)n);
        std::vector<ComplexF> got(n), want(n);
        rnn_fft_c(plan.get(), x.data(), got.data());
        // The scale is applied while reordering, before the passes. Scaling the output instead
        // would round differently and break the bit comparison.
        for (int i = 0; i < n; ++i)
            want[plan->reorder_table[i]] = ComplexF{x[i].r * plan->norm_scale, x[i].i * plan->norm_scale};
        reference_passes(*plan, want.data());
        ASSERT_EQ(memcmp(got.data(), want.data(), n * sizeof(ComplexF)), 0) << "forward " << n;

        rnn_ifft_c(plan.get(), x.data(), got.data());
        // The inverse is the conjugate of the forward transform of the conjugated input, without
        // scaling, so the same passes serve both directions.
        for (int i = 0; i < n; ++i) want[plan->reorder_table[i]] = ComplexF{x[i].r, -x[i].i};
        reference_passes(*plan, want.data());
        for (auto &v : want) v.i = -v.i;
        ASSERT_EQ(memcmp(got.data(), want.data(), n * sizeof(ComplexF)), 0) << "inverse " << n;
    }
}

TEST(FftTransform, ConstantPlanMatchesCreatedPlanBitForBit) {
    PlanPtr plan = make_plan(WINDOW_LEN);
    ASSERT_NE(plan, nullptr);
    const std::vector<ComplexF> x = random_signal(WINDOW_LEN, 7);
    std::vector<ComplexF> a(WINDOW_LEN), b(WINDOW_LEN);
    rnn_fft_c(&rnn_kfft, x.data(), a.data());
    rnn_fft_c(plan.get(), x.data(), b.data());
    expect_bits_equal(a.data(), b.data(), WINDOW_LEN * sizeof(ComplexF), "forward");
    // Equal bits show just that the two plans agree; this ties their shared result to the true
    // transform.
    EXPECT_LT(relative_error(a, reference_dft(x, -1)), kErrorBound);
}

TEST(FftTransform, ImpulseAndConstant) {
    std::vector<ComplexF> x(WINDOW_LEN, ComplexF{0, 0});
    std::vector<ComplexF> y(WINDOW_LEN);
    x[0] = ComplexF{1, 0};
    rnn_fft_c(&rnn_kfft, x.data(), y.data());
    // The single non-zero sample meets nothing but zeros and a twiddle of 1 on its way to each
    // bin, so the result is the scale itself and exact equality holds.
    for (int k = 0; k < WINDOW_LEN; ++k) {
        ASSERT_EQ(y[k].r, rnn_kfft.norm_scale) << k;
        ASSERT_EQ(y[k].i, 0.0f) << k;
    }

    std::fill(x.begin(), x.end(), ComplexF{1, 0});
    rnn_fft_c(&rnn_kfft, x.data(), y.data());
    // Bin 0 adds 960 copies of a rounded 1/960, so it may miss 1 by a rounding step, while the
    // imaginary parts are sums of zeros and stay exact.
    EXPECT_NEAR(y[0].r, 1.0f, 1.2e-7f);
    EXPECT_EQ(y[0].i, 0.0f);
    for (int k = 1; k < WINDOW_LEN; ++k) {
        ASSERT_NEAR(y[k].r, 0.0f, 1e-7f) << k;
        ASSERT_NEAR(y[k].i, 0.0f, 1e-7f) << k;
    }

    // The inverse is unscaled: a unit DC bin gives exactly 1 everywhere.
    std::fill(x.begin(), x.end(), ComplexF{0, 0});
    x[0] = ComplexF{1, 0};
    rnn_ifft_c(&rnn_kfft, x.data(), y.data());
    for (int n = 0; n < WINDOW_LEN; ++n) {
        ASSERT_EQ(y[n].r, 1.0f) << n;
        ASSERT_EQ(y[n].i, 0.0f) << n;
    }
}

// Scaling by 1 and conjugating twice are both exact, so even values that floats cannot represent
// exactly, such as 0.3, must come back unchanged.
TEST(FftTransform, LengthOneCopies) {
    PlanPtr plan = make_plan(1);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->norm_scale, 1.0f);
    const ComplexF x{0.3f, -2.5f};
    ComplexF y{};
    rnn_fft_c(plan.get(), &x, &y);
    EXPECT_EQ(y.r, x.r);
    EXPECT_EQ(y.i, x.i);
    rnn_ifft_c(plan.get(), &x, &y);
    EXPECT_EQ(y.r, x.r);
    EXPECT_EQ(y.i, x.i);
}

// The whole 1/n lies in the forward direction. Scaling in both directions, or in neither, would
// make the round trip off by a factor of 960.
TEST(FftTransform, InverseOfForwardRestoresInput) {
    const std::vector<ComplexF> x = random_signal(WINDOW_LEN, 3);
    std::vector<ComplexF> y(WINDOW_LEN), z(WINDOW_LEN);
    rnn_fft_c(&rnn_kfft, x.data(), y.data());
    rnn_ifft_c(&rnn_kfft, y.data(), z.data());
    for (int n = 0; n < WINDOW_LEN; ++n) {
        ASSERT_NEAR(z[n].r, x[n].r, 1e-6f) << n;
        ASSERT_NEAR(z[n].i, x[n].i, 1e-6f) << n;
    }
}

TEST(FftPlan, BasePlanSharesTwiddles) {
    PlanPtr base = make_plan(WINDOW_LEN);
    ASSERT_NE(base, nullptr);
    struct Case {
        int n;
        int shift;
    };
    // The shift is the base-two logarithm of 960 / n; for 15 the quotient is 64, hence 6.
    for (const Case c : {Case{960, 0}, Case{480, 1}, Case{240, 2}, Case{15, 6}}) {
        PlanPtr plan = make_plan(c.n, base.get());
        ASSERT_NE(plan, nullptr) << c.n;
        EXPECT_EQ(plan->twiddle_shift, c.shift) << c.n;
        // Comparing pointers shows that the table is shared and not copied.
        EXPECT_EQ(plan->twiddle_table, base->twiddle_table) << c.n;
        const std::vector<ComplexF> x = random_signal(c.n, 11);
        std::vector<ComplexF> y(c.n);
        rnn_fft_c(plan.get(), x.data(), y.data());
        EXPECT_LT(relative_error(y, reference_dft(x, -1)), kErrorBound) << c.n;
        rnn_ifft_c(plan.get(), x.data(), y.data());
        EXPECT_LT(relative_error(y, reference_dft(x, +1)), kErrorBound) << c.n;
    }
    // Releasing the sharing plans (done above) leaves the base usable.
    const std::vector<ComplexF> x = random_signal(WINDOW_LEN, 12);
    std::vector<ComplexF> y(WINDOW_LEN);
    rnn_fft_c(base.get(), x.data(), y.data());
    EXPECT_LT(relative_error(y, reference_dft(x, -1)), kErrorBound);

    // A length whose power-of-two multiple is not the base's fails.
    EXPECT_EQ(make_plan(320, base.get()), nullptr);
    // 1920 is longer than the base, which lacks the finer angles it needs. Doubling 7 passes from
    // 896 to 1792 and never meets 960.
    EXPECT_EQ(make_plan(1920, base.get()), nullptr);
    EXPECT_EQ(make_plan(7, base.get()), nullptr);
}

TEST(FftPlan, BaseOfABorrowingPlanResolvesToTheOwner) {
    PlanPtr owner = make_plan(WINDOW_LEN);
    ASSERT_NE(owner, nullptr);
    PlanPtr half = make_plan(480, owner.get());
    ASSERT_NE(half, nullptr);
    PlanPtr quarter = make_plan(240, half.get());
    ASSERT_NE(quarter, nullptr);
    // The shift counts from the table's owner, not from the plan passed as base: 960 / 240 = 4
    // gives 2. A shift of 1, relative to the 480-point plan, would pick the wrong angles from the
    // shared table.
    EXPECT_EQ(quarter->twiddle_shift, 2);
    EXPECT_EQ(quarter->twiddle_table, owner->twiddle_table);
    const std::vector<ComplexF> x = random_signal(240, 5);
    std::vector<ComplexF> y(240);
    rnn_fft_c(quarter.get(), x.data(), y.data());
    EXPECT_LT(relative_error(y, reference_dft(x, -1)), kErrorBound);
}

TEST(FftPlan, CallerMemory) {
    // Size query: no memory, or too little, stores the need and returns null.
    size_t need = 0;
    EXPECT_EQ(rnn_fft_alloc(WINDOW_LEN, nullptr, &need, 0), nullptr);
    ASSERT_GE(need, sizeof(FftPlan) + WINDOW_LEN * (sizeof(int32_t) + sizeof(ComplexF)));
    // 64-bit words give the block 8-byte alignment. The extra word leaves room for the last check
    // of this test, which passes an address 4 bytes into the block with the full length.
    std::vector<uint64_t> block((need + 7) / 8 + 1);
    size_t len = need - 1;
    EXPECT_EQ(rnn_fft_alloc(WINDOW_LEN, block.data(), &len, 0), nullptr);
    EXPECT_EQ(len, need);

    // Enough memory: the plan, with all its tables, lives in the block.
    len = need;
    // The length is exactly what the query reported, so the query must already include any
    // padding. The vector owns this memory, so the plan is not handed to rnn_fft_free.
    FftPlan *plan = rnn_fft_alloc(WINDOW_LEN, block.data(), &len, 0);
    ASSERT_EQ(plan, (FftPlan *)block.data());
    EXPECT_EQ(len, need);
    const auto *lo = (const unsigned char *)block.data();
    const auto *hi = lo + need;
    EXPECT_TRUE((const unsigned char *)plan->reorder_table >= lo && (const unsigned char *)plan->reorder_table < hi);
    EXPECT_TRUE((const unsigned char *)plan->twiddle_table >= lo && (const unsigned char *)plan->twiddle_table < hi);
    expect_bits_equal(plan->twiddle_table, rnn_kfft.twiddle_table, WINDOW_LEN * sizeof(ComplexF), "twiddles");
    expect_bits_equal(plan->reorder_table, rnn_kfft.reorder_table, WINDOW_LEN * sizeof(int32_t), "reorder");

    // With a base plan only the record and the reorder table are needed.
    size_t shared_need = 0;
    EXPECT_EQ(rnn_fft_alloc_twiddles(480, nullptr, &shared_need, plan, 0), nullptr);
    // Swapping 960 reorder entries and 960 twiddles for 480 reorder entries saves 480 * 4 + 960 *
    // 8 = 9600 bytes; the rest of the block must cost the same in both forms.
    EXPECT_EQ(shared_need, need - WINDOW_LEN * (sizeof(int32_t) + sizeof(ComplexF)) + 480 * sizeof(int32_t));
    std::vector<uint64_t> shared_block((shared_need + 7) / 8);
    // Rounding up to whole words can offer a few bytes more than needed, which is accepted.
    len = shared_block.size() * 8;
    FftPlan *half = rnn_fft_alloc_twiddles(480, shared_block.data(), &len, plan, 0);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->twiddle_shift, 1);
    EXPECT_EQ(half->twiddle_table, plan->twiddle_table);
    const std::vector<ComplexF> x = random_signal(480, 9);
    std::vector<ComplexF> y(480);
    rnn_fft_c(half, x.data(), y.data());
    EXPECT_LT(relative_error(y, reference_dft(x, -1)), kErrorBound);

    // An odd length leaves the twiddle table at an offset that is not a
    // multiple of 8; the transform must not care.
    for (int n : {15, 45, 135}) {
        // For n = 15 the reorder entries take 15 * 4 = 60 bytes, which is 4 past a multiple of 8.
        size_t odd_need = 0;
        EXPECT_EQ(rnn_fft_alloc(n, nullptr, &odd_need, 0), nullptr);
        std::vector<uint64_t> odd_block((odd_need + 7) / 8);
        len = odd_block.size() * 8;
        FftPlan *odd = rnn_fft_alloc(n, odd_block.data(), &len, 0);
        ASSERT_NE(odd, nullptr) << n;
        const std::vector<ComplexF> xo = random_signal(n, 21);
        std::vector<ComplexF> yo(n);
        rnn_fft_c(odd, xo.data(), yo.data());
        EXPECT_LT(relative_error(yo, reference_dft(xo, -1)), kErrorBound) << n;
    }

    // A refused length stores nothing.
    len = 1234;
    // 1234 is an arbitrary marker; finding it afterwards shows that the length was not written.
    EXPECT_EQ(rnn_fft_alloc(7, block.data(), &len, 0), nullptr);
    EXPECT_EQ(len, 1234u);
    // Misaligned memory is refused.
    len = need;
    // An offset of 4 would suit the ints and floats in the tables but not the 8-byte pointers in
    // the plan record on a 64-bit platform.
    EXPECT_EQ(rnn_fft_alloc(WINDOW_LEN, (unsigned char *)block.data() + 4, &len, 0), nullptr);
}

// The unique_ptr used elsewhere never passes null to the release function, so this case needs a
// direct call.
TEST(FftPlan, ReleaseNullIsHarmless) { rnn_fft_free(nullptr, 0); }

}  // namespace
