// Every kernel variant this processor runs gives the portable reference's
// results bit for bit, family by family: FFT passes, matrix products,
// activations, GRU steps and pitch correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/kernel_variant.h"
#include "dsp/fft.h"
#include "dsp/fft_kernels.h"
#include "dsp/fft_plan.h"
#include "dsp/pitch_kernels.h"
#include "dsp/tables.h"
#include "engine/layer.h"
#include "engine/layers.h"
#include "engine/linear.h"
#include "engine/matrix_kernels.h"
#include "engine/network.h"
#include "kernel_variants.h"
#include "model/builtin.h"
#include "model/parse_weights.h"

namespace {

const FftKernels &fft_reference() { return *fft_kernel_table(KERNELS_PORTABLE); }
const MatrixKernels &matrix_reference() { return *matrix_kernel_table(KERNELS_PORTABLE); }

// Bit equality of n floats; the first difference is reported.
void expect_bits(const float *got, const float *want, size_t n, const std::string &what) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t a, b;
        memcpy(&a, &got[i], 4);
        memcpy(&b, &want[i], 4);
#ifdef __wasm__
        // WebAssembly leaves the sign of a NaN result to the engine, which
        // may differ between two runs of the same code; any NaN matches.
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
#endif
        if (a != b) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", the reference gives " << want[i];
            return;
        }
    }
}

// Draws from the caller's generator and advances it, so successive calls give different data.
// Adding or moving a call within a test therefore changes the inputs of the calls after it.
std::vector<float> random_floats(std::mt19937 &rng, size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

// Every family has the portable table and the baseline of the target
// (SSE2 on x86-64, SIMD128 in WebAssembly), none out of range, and
// runs the variant chosen once: the widest supported one, on every call.
template <class Table>
void expect_family(const Table *(*table_of)(int), const Table &(*chosen)(), const char *family) {
    SCOPED_TRACE(family);
    ASSERT_NE(table_of(KERNELS_PORTABLE), nullptr);
#ifdef QUELNIX_X86_KERNELS
    ASSERT_NE(table_of(KERNELS_SSE2), nullptr);
#endif
#ifdef QUELNIX_SIMD128_KERNELS
    ASSERT_NE(table_of(KERNELS_SIMD128), nullptr);
#endif
    EXPECT_EQ(table_of(KERNEL_VARIANT_COUNT), nullptr);
    EXPECT_EQ(table_of(-1), nullptr);
    EXPECT_EQ(&chosen(), supported_tables(table_of).back());
    EXPECT_EQ(&chosen(), table_of(kernel_variant()));
}

TEST(KernelTables, ReferenceAndBaselineAlwaysPresent) {
    EXPECT_TRUE(kernel_variant_runs(kernel_variant()));
    EXPECT_EQ(kernel_variant(), kernel_variant());
    expect_family(matrix_kernel_table, matrix_kernels, "matrix");
    expect_family(fft_kernel_table, fft_kernels, "fft");
    expect_family(pitch_kernel_table, pitch_kernels, "pitch");
}

TEST(KernelVariants, FftPasses) {
    std::mt19937 rng(5);
    // Every radix and span the passes specialise: radix-4 span 1 fused with
    // the scatter, radix 2 at span 1 and 4, spans below, at and above the
    // vector widths, odd group counts.
    const int sizes[] = {1,  2,  3,  4,   5,   8,   12,  15,  16,  20,  24,  32,  40,  45,   48,  60,
                         64, 75, 96, 120, 128, 160, 240, 256, 320, 375, 480, 500, 960, 1024, 1920};
    for (int n : sizes) {
        FftPlan *plan = rnn_fft_alloc(n, nullptr, nullptr, 0);
        ASSERT_NE(plan, nullptr) << n;
        std::vector<float> raw = random_floats(rng, 2 * (size_t)n, -1.0f, 1.0f);
        std::vector<ComplexF> in((size_t)n), want((size_t)n), got((size_t)n);
        memcpy(in.data(), raw.data(), raw.size() * sizeof(float));
        for (int inverse = 0; inverse < 2; ++inverse) {
            (inverse ? fft_inverse : fft_forward)(fft_reference(), plan, in.data(), want.data());
            for (const FftKernels *k : supported_tables(fft_kernel_table)) {
                std::fill(got.begin(), got.end(), ComplexF{NAN, NAN});
                (inverse ? fft_inverse : fft_forward)(*k, plan, in.data(), got.data());
                expect_bits(&got[0].r, &want[0].r, 2 * (size_t)n,
                            std::string(k->name) + (inverse ? " inverse " : " forward ") + std::to_string(n));
            }
        }
        rnn_fft_free(plan, 0);
    }
    // The constant plan and one borrowing its twiddles (stride 2).
    FftPlan *half = rnn_fft_alloc_twiddles(480, nullptr, nullptr, &rnn_kfft, 0);
    ASSERT_NE(half, nullptr);
    for (const FftPlan *plan : {&rnn_kfft, (const FftPlan *)half}) {
        const size_t n = (size_t)plan->size;
        std::vector<float> raw = random_floats(rng, 2 * n, -1000.0f, 1000.0f);
        std::vector<ComplexF> in(n), want(n), got(n);
        memcpy(in.data(), raw.data(), raw.size() * sizeof(float));
        fft_forward(fft_reference(), plan, in.data(), want.data());
        for (const FftKernels *k : supported_tables(fft_kernel_table)) {
            fft_forward(*k, plan, in.data(), got.data());
            expect_bits(&got[0].r, &want[0].r, 2 * n, std::string(k->name) + " plan " + std::to_string(n));
        }
    }
    rnn_fft_free(half, 0);
}

// The built-in network's layers in float form and, where they carry one, in
// int8 form (the float weights left out), on inputs beyond [-1, 1], one
// stream and several.
TEST(KernelVariants, MatrixProductsOfTheBuiltInLayers) {
    DenoiseNetwork net;
    ASSERT_EQ(init_quelnix(&net, quelnix_arrays), 0);
    std::mt19937 rng(9);
    const MatrixLayer *layers = &net.conv1_layer;
    for (int i = 0; i < kLayerCount; ++i) {
        for (int int8 = 0; int8 < 2; ++int8) {
            MatrixLayer layer = layers[i];
            if (int8) {
                if (layer.weights_i8 == nullptr) continue;
                layer.weights_f32 = nullptr;
            }
            const std::vector<float> in = random_floats(rng, (size_t)layer.input_count, -1.5f, 1.5f);
            std::vector<float> want((size_t)layer.output_count), got((size_t)layer.output_count);
            compute_linear(matrix_reference(), &layer, want.data(), in.data());
            for (const MatrixKernels *k : supported_tables(matrix_kernel_table)) {
                std::fill(got.begin(), got.end(), NAN);
                compute_linear(*k, &layer, got.data(), in.data());
                expect_bits(got.data(), want.data(), got.size(),
                            std::string(k->name) + " " + kLayerShapes[i].name + (int8 ? " int8" : " float"));
            }
            // Several streams in one pass (groups of four and eight, and
            // what is left over), each as its own single-stream product.
            const int n = 11;
            std::vector<std::vector<float>> ins, wants, outs(n, std::vector<float>((size_t)layer.output_count));
            std::vector<const float *> pin;
            std::vector<float *> pout;
            for (int s = 0; s < n; ++s) {
                ins.push_back(random_floats(rng, (size_t)layer.input_count, -1.5f, 1.5f));
                wants.emplace_back((size_t)layer.output_count);
                compute_linear(matrix_reference(), &layer, wants.back().data(), ins.back().data());
                pin.push_back(ins.back().data());
                pout.push_back(outs[(size_t)s].data());
            }
            for (const MatrixKernels *k : supported_tables(matrix_kernel_table)) {
                for (int count : {1, 3, 4, 5, 8, 11}) {
                    for (auto &o : outs) std::fill(o.begin(), o.end(), NAN);
                    compute_linear_batch(*k, &layer, pout.data(), pin.data(), count);
                    for (int s = 0; s < count; ++s)
                        expect_bits(outs[(size_t)s].data(), wants[(size_t)s].data(), outs[(size_t)s].size(),
                                    std::string(k->name) + " " + kLayerShapes[i].name + (int8 ? " int8" : " float") +
                                        " stream " + std::to_string(s) + " of " + std::to_string(count));
                }
            }
        }
    }
}

TEST(KernelVariants, Activations) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {NAN,    -NAN, inf,   -inf, 0.0f,  -0.0f, 1e-45f, -1e-45f, 1e-38f, 13.9f, 14.0f,
                                 -14.0f, 1e6f, -1e6f, 2e9f, -2e9f, 3e38f, -3e38f, 50.0f,   -88.0f, 89.0f};
    std::mt19937 rng(3);
    const std::vector<float> spread = random_floats(rng, 1000, -20.0f, 20.0f);
    values.insert(values.end(), spread.begin(), spread.end());
    const int kinds[] = {Identity, Sigmoid, Tanh, Relu, Softmax, Swish};
    // Lengths around the vector widths, so every tail form runs.
    for (int n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33, (int)values.size()}) {
        for (int kind : kinds) {
            for (size_t start = 0; start + (size_t)n <= values.size(); start += (size_t)n + 5) {
                const float *in = values.data() + start;
                std::vector<float> want((size_t)n);
                compute_activation(matrix_reference(), want.data(), in, n, kind);
                for (const MatrixKernels *k : supported_tables(matrix_kernel_table)) {
                    std::vector<float> got((size_t)n, 1.0f), in_place(in, in + n);
                    compute_activation(*k, got.data(), in, n, kind);
                    compute_activation(*k, in_place.data(), in_place.data(), n, kind);
                    const std::string what = std::string(k->name) + " kind " + std::to_string(kind) + " n " +
                                             std::to_string(n) + " from " + std::to_string(start);
                    expect_bits(got.data(), want.data(), (size_t)n, what);
                    expect_bits(in_place.data(), want.data(), (size_t)n, what + " in place");
                }
                if (n == (int)values.size()) break;
            }
        }
    }
}

// A GRU step of the built-in network, float and int8, from a state with
// values across the gates' range; every variant's state after a few steps.
TEST(KernelVariants, GruSteps) {
    DenoiseNetwork net;
    ASSERT_EQ(init_quelnix(&net, quelnix_arrays), 0);
    std::mt19937 rng(11);
    const std::vector<float> start = random_floats(rng, GRU_SIZE, -1.0f, 1.0f);
    std::vector<std::vector<float>> inputs;
    for (int s = 0; s < 3; ++s) inputs.push_back(random_floats(rng, CONV2_OUT, -1.0f, 1.0f));
    for (int int8 = 0; int8 < 2; ++int8) {
        MatrixLayer input = net.gru1_input_layer, recurrent = net.gru1_recurrent_layer;
        if (int8) input.weights_f32 = recurrent.weights_f32 = nullptr;
        std::vector<float> want = start;
        for (const auto &in : inputs) compute_gru(matrix_reference(), &input, &recurrent, want.data(), in.data());
        for (const MatrixKernels *k : supported_tables(matrix_kernel_table)) {
            std::vector<float> got = start;
            for (const auto &in : inputs) compute_gru(*k, &input, &recurrent, got.data(), in.data());
            expect_bits(got.data(), want.data(), got.size(), std::string(k->name) + (int8 ? " int8" : " float"));
        }
    }
}

TEST(KernelVariants, PitchCorrelation) {
    std::mt19937 rng(21);
    const std::vector<float> x = random_floats(rng, 480, -1.0f, 1.0f);
    const std::vector<float> y = random_floats(rng, 480 + 400, -1.0f, 1.0f);
    for (int len : {0, 1, 5, 240, 480}) {
        for (int lags : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 147, 294, 400}) {
            std::vector<float> want((size_t)lags + 1, 7.0f);
            pitch_xcorr_portable(x.data(), y.data(), want.data(), len, lags);
            for (const PitchKernels *k : supported_tables(pitch_kernel_table)) {
                std::vector<float> got((size_t)lags + 1, 7.0f);
                k->pitch_xcorr(x.data(), y.data(), got.data(), len, lags);
                expect_bits(got.data(), want.data(), got.size(),
                            std::string(k->name) + " len " + std::to_string(len) + " lags " + std::to_string(lags));
            }
        }
    }
    // The fine search near two candidates: apart, overlapping, at both ends.
    const int pairs[][2] = {{0, 1}, {10, 60}, {30, 31}, {72, 73}, {146, 0}, {5, 5}};
    for (int n : {5, 8, 12, 294}) {
        for (const auto &pair : pairs) {
            std::vector<float> want((size_t)n);
            pitch_fine_xcorr_portable(x.data(), y.data(), want.data(), 240, n, pair);
            for (const PitchKernels *k : supported_tables(pitch_kernel_table)) {
                std::vector<float> got((size_t)n, 7.0f);
                k->pitch_fine_xcorr(x.data(), y.data(), got.data(), 240, n, pair);
                expect_bits(got.data(), want.data(), got.size(),
                            std::string(k->name) + " fine n " + std::to_string(n) + " near " + std::to_string(pair[0]) +
                                "," + std::to_string(pair[1]));
            }
        }
    }
}

}  // namespace
