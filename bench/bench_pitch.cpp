// Cost of the per-frame pitch path: decimation and whitening of the
// history, the pitch search and the doubling removal.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include "dsp/pitch.h"

namespace {

// Builds a repeatable test signal: harmonics 1 to 20 of a 211-sample period, each weighted 1/k, so
// their sum repeats every 211 samples, plus a small fixed dither.
std::vector<float> voiced_history() {
    std::vector<float> h(PITCH_HISTORY_LEN);
    for (int t = 0; t < PITCH_HISTORY_LEN; t++) {
        double v = 0;
        for (int k = 1; k <= 20; k++) v += sin(2 * M_PI * k * t / 211.0) / k;
        // The dither is an integer from -48 to 48 computed from t alone, so every run times the
        // same input; t = 1 gives 7919 % 97 - 48 = 62 - 48 = 14.
        h[t] = (float)(3000 * v) + (float)((t * 7919) % 97 - 48);
    }
    return h;
}

void BM_PitchDownsample(benchmark::State &state) {
    std::vector<float> h = voiced_history();
    float *ch[1] = {h.data()};
    float out[PITCH_HISTORY_LEN / 2];
    for (auto _ : state) {
        rnn_pitch_downsample(ch, out, PITCH_HISTORY_LEN, 1);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PitchDownsample);

void BM_PitchSearch(benchmark::State &state) {
    std::vector<float> h = voiced_history();
    float *ch[1] = {h.data()};
    float d[PITCH_HISTORY_LEN / 2];
    // Decimated once before the loop, so the timing covers the search alone.
    rnn_pitch_downsample(ch, d, PITCH_HISTORY_LEN, 1);
    for (auto _ : state) {
        int o;
        // d holds the history at half rate, so the full-rate offset PITCH_MAX_LAG is halved to
        // index it.
        rnn_pitch_search(d + PITCH_MAX_LAG / 2, d, WINDOW_LEN, PITCH_MAX_LAG - 3 * PITCH_MIN_LAG, &o);
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK(BM_PitchSearch);

void BM_RemoveDoubling(benchmark::State &state) {
    std::vector<float> h = voiced_history();
    float *ch[1] = {h.data()};
    float d[PITCH_HISTORY_LEN / 2];
    rnn_pitch_downsample(ch, d, PITCH_HISTORY_LEN, 1);
    for (auto _ : state) {
        // Starts at three times the true period (3 * 211 = 633). T is passed by pointer, so it is
        // set again in each iteration to keep the starting point the same.
        int T = 633;
        float g = rnn_remove_doubling(d, PITCH_MAX_LAG, PITCH_MIN_LAG, WINDOW_LEN, &T, 211, 0.5f);
        benchmark::DoNotOptimize(g);
        benchmark::DoNotOptimize(T);
    }
}
BENCHMARK(BM_RemoveDoubling);

void BM_PitchXcorr(benchmark::State &state) {
    std::vector<float> h = voiced_history();
    float out[147];
    for (auto _ : state) {
        rnn_pitch_xcorr(h.data(), h.data() + 100, out, 240, 147);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PitchXcorr);

}  // namespace

BENCHMARK_MAIN();
