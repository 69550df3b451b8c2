// Cost of the 960-point forward transform of the constant plan, next to a
// plain in-place iterative radix-2 FFT of 1024 points with precomputed
// twiddles and bit-reversal table. Compare the two in one run; the
// normalised cost per point (items_per_second) is the fairer figure.
#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/tables.h"

namespace {

std::vector<ComplexF> random_signal(int n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<ComplexF> x(n);
    for (auto &v : x) v = ComplexF{dist(rng), dist(rng)};
    return x;
}

void BM_Fft960(benchmark::State &state) {
    const std::vector<ComplexF> in = random_signal(WINDOW_LEN);
    std::vector<ComplexF> out(WINDOW_LEN);
    for (auto _ : state) {
        rnn_fft_c(&rnn_kfft, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WINDOW_LEN);
}
BENCHMARK(BM_Fft960);

void BM_Ifft960(benchmark::State &state) {
    const std::vector<ComplexF> in = random_signal(WINDOW_LEN);
    std::vector<ComplexF> out(WINDOW_LEN);
    for (auto _ : state) {
        rnn_ifft_c(&rnn_kfft, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WINDOW_LEN);
}
BENCHMARK(BM_Ifft960);

// Reference: textbook iterative radix-2 decimation in time, same copy-in
// contract as rnn_fft_c (permuted copy into the output, then in place).
struct Radix2Plan {
    int n;
    std::vector<ComplexF> twiddles;  // e^(-2 pi i k / n), k < n / 2
    std::vector<int32_t> bitrev;
};

Radix2Plan make_radix2(int n) {
    Radix2Plan p{n, std::vector<ComplexF>(n / 2), std::vector<int32_t>(n)};
    for (int k = 0; k < n / 2; ++k)
        p.twiddles[k] = ComplexF{(float)cos(-2 * M_PI * k / n), (float)sin(-2 * M_PI * k / n)};
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        p.bitrev[i] = r;
    }
    return p;
}

void radix2_fft(const Radix2Plan &p, const ComplexF *in, ComplexF *out) {
    const int n = p.n;
    for (int i = 0; i < n; ++i) out[p.bitrev[i]] = in[i];
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2;
        const int step = n / len;
        for (int start = 0; start < n; start += len) {
            for (int k = 0; k < half; ++k) {
                const ComplexF w = p.twiddles[k * step];
                ComplexF &a = out[start + k];
                ComplexF &b = out[start + k + half];
                const ComplexF t{b.r * w.r - b.i * w.i, b.r * w.i + b.i * w.r};
                b = ComplexF{a.r - t.r, a.i - t.i};
                a = ComplexF{a.r + t.r, a.i + t.i};
            }
        }
    }
}

void BM_Radix2Fft1024(benchmark::State &state) {
    const Radix2Plan plan = make_radix2(1024);
    const std::vector<ComplexF> in = random_signal(1024);
    std::vector<ComplexF> out(1024);
    for (auto _ : state) {
        radix2_fft(plan, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Radix2Fft1024);

}  // namespace

BENCHMARK_MAIN();
