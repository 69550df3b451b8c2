// Streams: the worst time of one process call over 10 minutes of audio at
// host quanta of 32 to 1024 frames, the cost per second of audio against the
// bare frame call, and the time to create a stream.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "denoise/state.h"
#include "quelnix.h"
#include "stream_material.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 600.0;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using stream_material::fill;
using stream_material::material;

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// One pass over 10 minutes of audio in blocks of `quantum` frames; reports
// the worst, 99.9th-percentile and mean wall time of a call, the worst as a
// share of the block's real-time budget, and the worst processor time of
// the calling thread (which leaves out the time the thread was preempted,
// the part of the wall-clock worst a shared machine adds).
void BM_StreamQuantum(benchmark::State &state) {
    const int rate = (int)state.range(0), channels = (int)state.range(1), quantum = (int)state.range(2);
    QuelnixStream *s = quelnix_stream_create(rate, channels, nullptr);
    if (s == nullptr) {
        state.SkipWithError(quelnix_get_error());
        return;
    }
    const size_t total = (size_t)(kAudioSeconds * rate);
    std::vector<float> block((size_t)quantum * channels);
    std::vector<double> times;
    times.reserve(total / (size_t)quantum + 1);
    double worst_cpu = 0, sum = 0;
    for (auto _ : state) {
        for (size_t done = 0; done < total; done += (size_t)quantum) {
            fill(block.data(), done, quantum, channels);
            const double c = thread_cpu_seconds();
            const Clock::time_point a = Clock::now();
            quelnix_stream_process(s, block.data(), block.data(), quantum);
            const double t = seconds(a, Clock::now());
            worst_cpu = std::max(worst_cpu, thread_cpu_seconds() - c);
            times.push_back(t);
            sum += t;
        }
    }
    quelnix_stream_destroy(s);
    const double budget = (double)quantum / rate;
    const double mean = sum / (double)times.size();
    std::sort(times.begin(), times.end());
    const double worst = times.back();
    state.counters["worst_us"] = worst * 1e6;
    state.counters["p99.9_us"] = times[times.size() * 999 / 1000] * 1e6;
    state.counters["worst_cpu_us"] = worst_cpu * 1e6;
    state.counters["mean_us"] = mean * 1e6;
    state.counters["budget_us"] = budget * 1e6;
    state.counters["worst_of_budget"] = worst / budget;
}
BENCHMARK(BM_StreamQuantum)
    ->ArgNames({"rate", "ch", "quantum"})
    ->ArgsProduct({{48000, 44100}, {1, 2}, {32, 128, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Seconds of processing per second of audio: the stream in 480-frame
// blocks, and the bare frame call on the same 48 kHz samples.
void BM_StreamCostPerAudioSecond(benchmark::State &state) {
    const int rate = (int)state.range(0), channels = (int)state.range(1);
    QuelnixStream *s = quelnix_stream_create(rate, channels, nullptr);
    std::vector<float> block((size_t)480 * channels);
    size_t done = 0;
    for (auto _ : state) {
        fill(block.data(), done, 480, channels);
        quelnix_stream_process(s, block.data(), block.data(), 480);
        done += 480;
    }
    quelnix_stream_destroy(s);
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter((double)done / rate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamCostPerAudioSecond)
    ->ArgNames({"rate", "ch"})
    ->Args({48000, 1})
    ->Args({44100, 1})
    ->Args({48000, 2})
    ->Args({44100, 2})
    ->Args({22051, 1})
    ->MinTime(3.0)
    ->UseRealTime();

void BM_BareFrameCostPerAudioSecond(benchmark::State &state) {
    DenoiserState *st = quelnix_create(nullptr);
    const std::vector<float> &m = material();
    float in[FRAME_LEN], out[FRAME_LEN];
    size_t done = 0;
    for (auto _ : state) {
        for (int i = 0; i < FRAME_LEN; i++) in[i] = m[(done + (size_t)i) % m.size()] * 32768.0f;
        benchmark::DoNotOptimize(quelnix_process_frame(st, out, in));
        done += FRAME_LEN;
    }
    quelnix_destroy(st);
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter((double)done / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareFrameCostPerAudioSecond)->MinTime(3.0)->UseRealTime();

// Creating and destroying a stream with the built-in model, resamplers
// included. zita's filter tables are shared between the converters that
// use them and computed again once none does: with keep_alive set another
// stream at the same rate holds them, as when a host runs a second
// instance.
void BM_StreamCreate(benchmark::State &state) {
    const int rate = (int)state.range(0), channels = (int)state.range(1);
    QuelnixStream *sibling = state.range(2) ? quelnix_stream_create(rate, channels, nullptr) : nullptr;
    for (auto _ : state) {
        QuelnixStream *s = quelnix_stream_create(rate, channels, nullptr);
        benchmark::DoNotOptimize(s);
        quelnix_stream_destroy(s);
    }
    quelnix_stream_destroy(sibling);
}
BENCHMARK(BM_StreamCreate)
    ->ArgNames({"rate", "ch", "keep_alive"})
    ->Args({48000, 1, 0})
    ->Args({48000, 2, 0})
    ->Args({44100, 2, 0})
    ->Args({44100, 2, 1})
    ->Args({16000, 1, 0})
    ->Args({22051, 2, 0})
    ->Unit(benchmark::kMicrosecond);

// The first stream at a rate also computes the resampler's filter table.
void BM_StreamCreateFirstAtARate(benchmark::State &state) {
    int rate = 0;
    for (auto _ : state) {
        // A rate zita converts and no earlier stream used: 44100 + k * 100.
        rate = 44100 + 100 * (int)(1 + state.iterations());
        const Clock::time_point a = Clock::now();
        QuelnixStream *s = quelnix_stream_create(rate, 1, nullptr);
        state.SetIterationTime(seconds(a, Clock::now()));
        quelnix_stream_destroy(s);
    }
}
BENCHMARK(BM_StreamCreateFirstAtARate)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
