// Cost of one frame on noisy speech, and of its three main parts: features
// (high-pass filter and frame features, with the pitch analysis), network
// evaluation, and synthesis. The rest of the frame (pitch filter, gain
// floor and interpolation, copies) is the difference. Each case keeps
// per-frame timings and reports their median; a summary follows the run.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "frame_fixture.h"
#include "internal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameSeconds = 0.010;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The fixture and, per frame, what the parts consume: features of the
// non-silent frames and the spectra that get synthesised.
struct Inputs {
    std::vector<float> audio;
    std::vector<std::vector<float>> features;
    std::vector<std::vector<ComplexF>> spectra;
};

const Inputs &inputs() {
    static const Inputs in = [] {
        Inputs r;
        r.audio = frame_fixture::speech_like(400, 8000, 300, 5);
        static DenoiserState st;
        memset(&st, 0, sizeof st);
        ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS];
        float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], features[FEATURE_COUNT], x[FRAME_LEN];
        for (size_t f = 0; f < r.audio.size() / FRAME_LEN; f++) {
            rnn_biquad(x, st.highpass_state, &r.audio[f * FRAME_LEN], b_hp, a_hp, FRAME_LEN);
            if (rnn_compute_frame_features(&st, X, P, Ex, Ep, Exp, features, x) == 0)
                r.features.emplace_back(features, features + FEATURE_COUNT);
            r.spectra.emplace_back(X, X + SPECTRUM_BINS);
        }
        return r;
    }();
    return in;
}

double g_frame = 0, g_features = 0, g_network = 0, g_synthesis = 0;

void report(benchmark::State &state, const std::vector<double> &times, double *result) {
    double m = median(times);
    *result = m;
    state.counters["median_us"] = m * 1e6;
    state.counters["realtime_x"] = kFrameSeconds / m;
}

void BM_WholeFrame(benchmark::State &state) {
    const Inputs &in = inputs();
    DenoiserState *st = quelnix_create(nullptr);
    if (st == nullptr) {
        state.SkipWithError("state creation failed");
        return;
    }
    const size_t frames = in.audio.size() / FRAME_LEN;
    float out[FRAME_LEN];
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(quelnix_process_frame(st, out, &in.audio[f * FRAME_LEN]));
        times.push_back(seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(out);
        if (++f == frames) f = 0;
    }
    quelnix_destroy(st);
    report(state, times, &g_frame);
}

void BM_Features(benchmark::State &state) {
    const Inputs &in = inputs();
    static DenoiserState st;
    memset(&st, 0, sizeof st);
    const size_t frames = in.audio.size() / FRAME_LEN;
    ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS];
    float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], features[FEATURE_COUNT], x[FRAME_LEN];
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        rnn_biquad(x, st.highpass_state, &in.audio[f * FRAME_LEN], b_hp, a_hp, FRAME_LEN);
        int silent = rnn_compute_frame_features(&st, X, P, Ex, Ep, Exp, features, x);
        times.push_back(seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(silent);
        benchmark::DoNotOptimize(features);
        if (++f == frames) f = 0;
    }
    report(state, times, &g_features);
}

void BM_Network(benchmark::State &state) {
    const Inputs &in = inputs();
    DenoiserState *st = quelnix_create(nullptr);
    if (st == nullptr || in.features.empty()) {
        state.SkipWithError("no state or no non-silent frame");
        if (st != nullptr) quelnix_destroy(st);
        return;
    }
    float gains[BAND_COUNT];
    float vad = 0;
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        compute_rnn(&st->network, &st->net_state, gains, &vad, in.features[f].data(), st->impl_select);
        times.push_back(seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(gains);
        benchmark::DoNotOptimize(vad);
        if (++f == in.features.size()) f = 0;
    }
    quelnix_destroy(st);
    report(state, times, &g_network);
}

void BM_Synthesis(benchmark::State &state) {
    const Inputs &in = inputs();
    static DenoiserState st;
    memset(&st, 0, sizeof st);
    float out[FRAME_LEN];
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        frame_synthesis(&st, out, in.spectra[f].data());
        times.push_back(seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(out);
        if (++f == in.spectra.size()) f = 0;
    }
    report(state, times, &g_synthesis);
}

void print_summary() {
    if (g_frame <= 0) return;
    printf("\nPer-frame medians from this run (10 ms of audio per frame)\n");
    auto line = [](const char *name, double t) {
        printf("  %-32s %9.1f us  %5.1f%%\n", name, t * 1e6, 100 * t / g_frame);
    };
    line("features (filter + features)", g_features);
    line("network (compute_rnn)", g_network);
    line("synthesis", g_synthesis);
    line("rest (pitch filter, gains)", g_frame - g_features - g_network - g_synthesis);
    printf("  %-32s %9.1f us  real-time factor %.1fx\n", "whole frame", g_frame * 1e6, kFrameSeconds / g_frame);
}

}  // namespace

BENCHMARK(BM_WholeFrame)->MinTime(2.0);
BENCHMARK(BM_Features)->MinTime(1.0);
BENCHMARK(BM_Network)->MinTime(2.0);
BENCHMARK(BM_Synthesis)->MinTime(1.0);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
