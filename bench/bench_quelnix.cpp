// The library's performance benchmark: time per frame on noisy speech with
// the built-in model and with an int8-only model, set against the time to
// stream the same number of weight bytes through a plain vectorised sum, and
// aggregate throughput with several threads each running its own state,
// for both models.
//
// Every case keeps per-frame (or per-pass) timings and reports their median;
// after the run a summary prints the ratios, all measured in the same run.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "denoise/state.h"
#include "engine/matrix_kernels.h"
#include "frame_fixture.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameSeconds = 0.010;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

const std::vector<float> &noisy_speech() {
    static const std::vector<float> s = frame_fixture::speech_like(500, 8000, 300, 17);
    return s;
}

// ------------------------------------------------------------- models

// The built-in list as a model blob, without the float forms of the layers
// that also carry int8 weights: those layers then run on int8 kernels.
const Bytes &int8_blob() {
    static const Bytes blob =
        blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); });
    return blob;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t m = strlen(suffix);
    return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

bool list_has(const WeightEntry *list, const std::string &name) {
    for (const WeightEntry *e = list; e->label != nullptr; e++)
        if (name == e->label) return true;
    return false;
}

std::string layer_of(const std::string &label) {
    static const char *const prefixes[] = {"conv1",      "conv2",          "gru1_input", "gru1_recurrent",
                                           "gru2_input", "gru2_recurrent", "gru3_input", "gru3_recurrent",
                                           "dense_out",  "vad_dense"};
    for (const char *p : prefixes)
        if (label.rfind(std::string(p) + "_", 0) == 0) return p;
    return label;
}

// Bytes of weight data one frame reads: for each layer the arrays of the
// kernel path it takes (float weights with bias, or int8 weights with scale
// and sub-bias), plus its block index and diagonal.
size_t bytes_read_per_frame(const WeightEntry *list) {
    size_t total = 0;
    for (const WeightEntry *e = list; e->label != nullptr; e++) {
        std::string label = e->label;
        std::string layer = layer_of(label);
        bool float_path = list_has(list, layer + "_weights_float") || !list_has(list, layer + "_weights_int8");
        bool int8_array =
            ends_with(label, "_weights_int8") || ends_with(label, "_subias") || ends_with(label, "_scale");
        bool used = int8_array ? !float_path : (ends_with(label, "_bias") ? float_path : true);
        if (used) total += (size_t)e->byte_count;
    }
    return total;
}

// The built-in list without the dropped arrays, to count the int8 case.
std::vector<WeightEntry> int8_list() {
    std::vector<WeightEntry> list;
    for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; e++)
        if (!is_int8_optional_float(*e)) list.push_back(*e);
    list.push_back(WeightEntry{nullptr, 0, 0, nullptr});
    return list;
}

// -------------------------------------------------------------- results

// Aggregate frames per second of one thread count: median and spread of
// the repeated measurements.
struct Rate {
    int model;  // 0 built-in, 1 int8-only
    int threads;
    double median, low, high;
};

struct Summary {
    double frame_builtin = 0;
    double frame_int8 = 0;
    double read_builtin = 0;
    double read_int8 = 0;
    size_t bytes_builtin = 0;
    size_t bytes_int8 = 0;
    std::vector<Rate> throughput;
};
Summary g_summary;

// ------------------------------------------------------ frame latency

void time_frames(benchmark::State &state, DenoiserModel *model, double *result) {
    DenoiserState *st = quelnix_create(model);
    if (st == nullptr) {
        state.SkipWithError("state creation failed");
        return;
    }
    const std::vector<float> &in = noisy_speech();
    const size_t frames = in.size() / FRAME_LEN;
    float out[FRAME_LEN];
    for (size_t f = 0; f < 20; f++) quelnix_process_frame(st, out, &in[f * FRAME_LEN]);
    std::vector<double> times;
    size_t f = 20;
    for (auto _ : state) {
        auto t0 = Clock::now();
        float vad = quelnix_process_frame(st, out, &in[f * FRAME_LEN]);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(vad);
        benchmark::DoNotOptimize(out);
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
        if (++f == frames) f = 0;
    }
    quelnix_destroy(st);
    double m = median(times);
    *result = m;
    state.counters["median_us"] = m * 1e6;
    state.counters["realtime_x"] = kFrameSeconds / m;
}

void BM_FrameBuiltinModel(benchmark::State &state) { time_frames(state, nullptr, &g_summary.frame_builtin); }

void BM_FrameInt8Model(benchmark::State &state) {
    const std::vector<unsigned char> &blob = int8_blob();
    DenoiserModel *model = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    if (model == nullptr) {
        state.SkipWithError("model handle failed");
        return;
    }
    time_frames(state, model, &g_summary.frame_int8);
    quelnix_model_free(model);
}

// ---------------------------------------------------------- memory read

// One pass over `bytes` bytes: a 4-wide float sum with four independent
// accumulators, unaligned loads, the tail summed one float at a time.
float sum_pass(const unsigned char *data, size_t bytes) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        a0 = _mm_add_ps(a0, _mm_loadu_ps((const float *)(data + i)));
        a1 = _mm_add_ps(a1, _mm_loadu_ps((const float *)(data + i + 16)));
        a2 = _mm_add_ps(a2, _mm_loadu_ps((const float *)(data + i + 32)));
        a3 = _mm_add_ps(a3, _mm_loadu_ps((const float *)(data + i + 48)));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
    float s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 4 <= bytes; i += 4) {
        float v;
        memcpy(&v, data + i, 4);
        s += v;
    }
    return s;
}

void time_read(benchmark::State &state, size_t bytes, double *result) {
    // Small values keep the sum finite; the content does not affect speed.
    std::vector<float> buffer(bytes / 4 + 1, 1e-6f);
    const unsigned char *data = (const unsigned char *)buffer.data();
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        float s = sum_pass(data, bytes);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(s);
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    double m = median(times);
    *result = m;
    state.counters["bytes"] = (double)bytes;
    state.counters["median_us"] = m * 1e6;
    state.counters["GB_per_s"] = (double)bytes / m * 1e-9;
}

void BM_ReadBuiltinWeightBytes(benchmark::State &state) {
    g_summary.bytes_builtin = bytes_read_per_frame(quelnix_arrays);
    time_read(state, g_summary.bytes_builtin, &g_summary.read_builtin);
}

void BM_ReadInt8WeightBytes(benchmark::State &state) {
    std::vector<WeightEntry> list = int8_list();
    g_summary.bytes_int8 = bytes_read_per_frame(list.data());
    time_read(state, g_summary.bytes_int8, &g_summary.read_int8);
}

// ------------------------------------------------------------- threads

// Each thread runs its own state over the fixture; all start together and
// run until a common deadline, and the aggregate rate is the frames done by
// all threads over that time. (A fixed amount of work per thread would let
// one thread delayed by other load on the machine idle the others.) The
// only shared writes are the start and stop flags and one count per thread
// after its last frame.
double threaded_rate(DenoiserModel *model, int thread_count, double seconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < thread_count; t++) {
        workers.emplace_back([&, t] {
            DenoiserState *st = quelnix_create(model);
            const std::vector<float> &in = noisy_speech();
            const size_t frames = in.size() / FRAME_LEN;
            float out[FRAME_LEN];
            if (st != nullptr)
                for (size_t f = 0; f < 10; f++) quelnix_process_frame(st, out, &in[f * FRAME_LEN]);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            if (st == nullptr) {
                failed.store(true);
                return;
            }
            size_t f = (size_t)(t * 37) % frames;
            long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(quelnix_process_frame(st, out, &in[f * FRAME_LEN]));
                done++;
                if (++f == frames) f = 0;
            }
            total.fetch_add(done);
            quelnix_destroy(st);
        });
    }
    while (ready.load() < thread_count) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    const auto t1 = Clock::now();
    for (std::thread &w : workers) w.join();
    if (failed.load()) return 0;
    // A frame in flight at the deadline is counted; at hundreds of frames
    // per thread the error is well below the spread of the measurement.
    return (double)total.load() / std::chrono::duration<double>(t1 - t0).count();
}

constexpr int kThreadRepeats = 5;

int all_cores() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : (int)n;
}

std::vector<int> thread_counts() {
    std::vector<int> counts = {1, 2, 4};
    if (all_cores() > 4) counts.push_back(all_cores());
    return counts;
}

// Argument: the model (0 built-in, 1 int8-only). The thread counts take
// turns within each of the repeated rounds, so that a change in the load
// of a shared machine affects all of them alike and the ratios to one
// thread stay meaningful.
void BM_ThreadedThroughput(benchmark::State &state) {
    const int which = (int)state.range(0);
    DenoiserModel *model = nullptr;
    if (which == 1) {
        const std::vector<unsigned char> &blob = int8_blob();
        model = quelnix_model_from_buffer(blob.data(), (int)blob.size());
        if (model == nullptr) {
            state.SkipWithError("model handle failed");
            return;
        }
    }
    const std::vector<int> counts = thread_counts();
    std::vector<std::vector<double>> rates(counts.size());
    for (auto _ : state) {
        for (int rep = 0; rep < kThreadRepeats; rep++)
            for (size_t c = 0; c < counts.size(); c++) rates[c].push_back(threaded_rate(model, counts[c], 0.25));
    }
    quelnix_model_free(model);
    for (size_t c = 0; c < counts.size(); c++) {
        const double rate = median(rates[c]);
        const auto [low, high] = std::minmax_element(rates[c].begin(), rates[c].end());
        g_summary.throughput.push_back({which, counts[c], rate, *low, *high});
        state.counters["fps_" + std::to_string(counts[c]) + "t"] = rate;
    }
}

void print_summary() {
    const Summary &s = g_summary;
    printf("\nSummary (medians from this run)\n");
    if (s.frame_builtin > 0)
        printf("  frame, built-in model (float kernels): %9.1f us   real-time factor %7.1fx\n", s.frame_builtin * 1e6,
               kFrameSeconds / s.frame_builtin);
    if (s.frame_int8 > 0)
        printf("  frame, int8-only model:                %9.1f us   real-time factor %7.1fx\n", s.frame_int8 * 1e6,
               kFrameSeconds / s.frame_int8);
    if (s.read_builtin > 0)
        printf("  sum over %9zu bytes (float case):   %9.1f us\n", s.bytes_builtin, s.read_builtin * 1e6);
    if (s.read_int8 > 0) printf("  sum over %9zu bytes (int8 case):    %9.1f us\n", s.bytes_int8, s.read_int8 * 1e6);
    if (s.frame_builtin > 0 && s.read_builtin > 0)
        printf("  float frame / its weight read:         %9.2f\n", s.frame_builtin / s.read_builtin);
    if (s.frame_int8 > 0 && s.read_int8 > 0)
        printf("  int8 frame / its weight read:          %9.2f\n", s.frame_int8 / s.read_int8);
    if (s.frame_builtin > 0 && s.frame_int8 > 0)
        printf("  float frame / int8 frame:              %9.2f\n", s.frame_builtin / s.frame_int8);
    printf("  kernels: %s\n", matrix_kernels().name);
    printf("  aggregate throughput, %d runs each: median frames/s (lowest - highest)\n", kThreadRepeats);
    for (int which : {0, 1}) {
        double single = 0;
        for (const Rate &r : s.throughput)
            if (r.model == which && r.threads == 1) single = r.median;
        for (const Rate &r : s.throughput) {
            if (r.model != which) continue;
            printf("  %s %2d thread(s): %8.0f (%6.0f - %6.0f)  %6.1f real-time streams", which ? "int8 " : "float",
                   r.threads, r.median, r.low, r.high, r.median * kFrameSeconds);
            if (single > 0)
                printf(", %.2fx one thread, %.0f%% per thread", r.median / single, 100 * r.median / single / r.threads);
            printf("\n");
        }
    }
}

}  // namespace

BENCHMARK(BM_FrameBuiltinModel)->MinTime(2.0);
BENCHMARK(BM_FrameInt8Model)->MinTime(2.0);
BENCHMARK(BM_ReadBuiltinWeightBytes)->MinTime(1.0);
BENCHMARK(BM_ReadInt8WeightBytes)->MinTime(1.0);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (int which : {0, 1})
        benchmark::RegisterBenchmark(which ? "BM_ThreadedThroughputInt8" : "BM_ThreadedThroughput",
                                     BM_ThreadedThroughput)
            ->Arg(which)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
