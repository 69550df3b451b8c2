// Cost of one frame on noisy speech, and of its parts: features (high-pass
// filter and frame features, with the pitch analysis), network evaluation,
// pitch filter and gains, and synthesis; and the input guard alone. Each
// case keeps per-frame timings; a summary with medians, means and shares
// follows the run, then the throughput of many states per call
// (quelnix_process_frames) on one thread and on all cores.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "denoise/features.h"
#include "denoise/framing.h"
#include "denoise/gain.h"
#include "denoise/state.h"
#include "engine/network.h"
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

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const std::vector<float> &noisy_speech() {
    static const std::vector<float> s = frame_fixture::speech_like(400, 8000, 300, 5);
    return s;
}

// The built-in model (float kernels), and the same arrays without the float
// forms of the layers that also carry int8 weights, which then run on the
// int8 kernels.
const char *const kModelNames[2] = {"built-in model", "int8-only model"};

// A model handle for case `model` (nullptr: the built-in one); never freed.
DenoiserModel *model_for(int model) {
    if (model == 0) return nullptr;
    static const Bytes blob =
        blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); });
    static DenoiserModel *handle = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    return handle;
}

double g_frame = 0;
double g_part_mean[2][4] = {};
double g_part_median[2][4] = {};
const char *const kPartNames[4] = {"features (filter + features)", "network (compute_rnn)", "pitch filter and gains",
                                   "synthesis and hold"};

void BM_WholeFrame(benchmark::State &state) {
    const std::vector<float> &in = noisy_speech();
    DenoiserState *st = quelnix_create(nullptr);
    if (st == nullptr) {
        state.SkipWithError("state creation failed");
        return;
    }
    const size_t frames = in.size() / FRAME_LEN;
    float out[FRAME_LEN];
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(quelnix_process_frame(st, out, &in[f * FRAME_LEN]));
        times.push_back(seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(out);
        if (++f == frames) f = 0;
    }
    quelnix_destroy(st);
    g_frame = median(times);
    state.counters["median_us"] = g_frame * 1e6;
    state.counters["realtime_x"] = kFrameSeconds / g_frame;
}

// The frame procedure spelt out from its building blocks, with a clock read
// between the parts. Returns the probability; times[] receives the parts.
float frame_in_parts(DenoiserState *st, float *out, const float *in, double *times) {
    auto t0 = Clock::now();
    float x[FRAME_LEN];
    for (int i = 0; i < FRAME_LEN; i++) x[i] = guard_sample(in[i]);
    rnn_biquad(x, st->highpass_state, x, b_hp, a_hp, FRAME_LEN);
    ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS];
    float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], features[FEATURE_COUNT];
    int silent = rnn_compute_frame_features(st, X, P, Ex, Ep, Exp, features, x);
    auto t1 = Clock::now();
    float vad = 0;
    float g[BAND_COUNT];
    if (!silent) compute_rnn(&st->network, &st->net_state, g, &vad, features, st->impl_select);
    auto t2 = Clock::now();
    if (!silent) apply_band_gains(st, g, Ex);
    auto t3 = Clock::now();
    frame_synthesis(st, out, st->held_spectrum);
    hold_frame(st, X, P, Ex, Ep, Exp);
    auto t4 = Clock::now();
    times[0] = seconds(t0, t1);
    times[1] = seconds(t1, t2);
    times[2] = seconds(t2, t3);
    times[3] = seconds(t3, t4);
    return vad;
}

// Same frames, same state evolution as the library call (checked bit for
// bit first), so the parts add up to one frame under the same cache state.
// Argument: 0 the built-in model, 1 the int8-only model.
void BM_FrameParts(benchmark::State &state) {
    const int model = (int)state.range(0);
    if (model != 0 && model_for(model) == nullptr) {
        state.SkipWithError("model handle failed");
        return;
    }
    const std::vector<float> &in = noisy_speech();
    const size_t frames = in.size() / FRAME_LEN;
    DenoiserState *parts = quelnix_create(model_for(model));
    DenoiserState *whole = quelnix_create(model_for(model));
    if (parts == nullptr || whole == nullptr) {
        state.SkipWithError("state creation failed");
        quelnix_destroy(parts);
        quelnix_destroy(whole);
        return;
    }
    float a[FRAME_LEN], b[FRAME_LEN];
    double t[4];
    for (size_t f = 0; f < 100; f++) {
        float va = frame_in_parts(parts, a, &in[f * FRAME_LEN], t);
        float vb = quelnix_process_frame(whole, b, &in[f * FRAME_LEN]);
        if (memcmp(a, b, sizeof a) != 0 || va != vb) {
            state.SkipWithError("the spelt-out frame no longer matches quelnix_process_frame");
            quelnix_destroy(parts);
            quelnix_destroy(whole);
            return;
        }
    }
    quelnix_destroy(whole);
    std::vector<double> times[4];
    size_t f = 100;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame_in_parts(parts, a, &in[f * FRAME_LEN], t));
        benchmark::DoNotOptimize(a);
        for (int p = 0; p < 4; p++) times[p].push_back(t[p]);
        if (++f == frames) f = 0;
    }
    quelnix_destroy(parts);
    for (int p = 0; p < 4; p++) {
        double sum = 0;
        for (double v : times[p]) sum += v;
        g_part_mean[model][p] = times[p].empty() ? 0 : sum / (double)times[p].size();
        g_part_median[model][p] = median(times[p]);
    }
    state.counters["features_us"] = g_part_median[model][0] * 1e6;
    state.counters["network_us"] = g_part_median[model][1] * 1e6;
    state.counters["gains_us"] = g_part_median[model][2] * 1e6;
    state.counters["synthesis_us"] = g_part_median[model][3] * 1e6;
}

// The input guard of one frame (non-finite samples to 0, magnitudes clamped
// to the sample limit) on its own, to set against the whole frame.
double g_guard = 0;
void BM_InputGuard(benchmark::State &state) {
    const std::vector<float> &in = noisy_speech();
    const size_t frames = in.size() / FRAME_LEN;
    float x[FRAME_LEN];
    std::vector<double> times;
    size_t f = 0;
    for (auto _ : state) {
        const float *frame = &in[f * FRAME_LEN];
        auto t0 = Clock::now();
        for (int i = 0; i < FRAME_LEN; i++) x[i] = guard_sample(frame[i]);
        benchmark::DoNotOptimize(x);
        times.push_back(seconds(t0, Clock::now()));
        if (++f == frames) f = 0;
    }
    g_guard = median(times);
    state.counters["median_ns"] = g_guard * 1e9;
}

void print_summary() {
    for (int m = 0; m < 2; m++) {
        const double *mean = g_part_mean[m];
        double total = mean[0] + mean[1] + mean[2] + mean[3];
        if (total <= 0) continue;
        printf("\nParts of one frame (10 ms of audio), %s, from this run\n", kModelNames[m]);
        printf("  %-30s %10s %10s %7s\n", "part", "median us", "mean us", "share");
        for (int p = 0; p < 4; p++)
            printf("  %-30s %10.1f %10.1f %6.1f%%\n", kPartNames[p], g_part_median[m][p] * 1e6, mean[p] * 1e6,
                   100 * mean[p] / total);
        printf("  %-30s %10s %10.1f\n", "sum of parts", "", total * 1e6);
    }
    if (g_frame > 0)
        printf("  quelnix_process_frame median %.1f us (built-in model): real-time factor %.1fx\n", g_frame * 1e6,
               kFrameSeconds / g_frame);
    if (g_frame > 0 && g_guard > 0)
        printf("  input guard median %.3f us, %.3f%% of the frame\n", g_guard * 1e6, 100 * g_guard / g_frame);
}

// ------------------------------------------------------- many streams
//
// Throughput of quelnix_process_frames: `threads` threads, each with its own
// n states of one model, call it for `duration` seconds; frames per second over all
// threads. batched false: the same states through quelnix_process_frame,
// one call per frame (the single-stream figure).
double stream_throughput(int model, int n, bool batched, int threads, double duration) {
    const std::vector<float> &audio = noisy_speech();
    const size_t frames = audio.size() / FRAME_LEN;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long long> counts((size_t)threads, 0);
    auto worker = [&](int t) {
        std::vector<DenoiserState *> st((size_t)n);
        for (auto &p : st) p = quelnix_create(model_for(model));
        std::vector<std::vector<float>> out((size_t)n, std::vector<float>(FRAME_LEN));
        std::vector<float *> outs;
        for (auto &o : out) outs.push_back(o.data());
        std::vector<const float *> ins((size_t)n);
        std::vector<float> vad((size_t)n);
        size_t f = (size_t)t * 13;
        long long done = 0;
        auto step = [&] {
            for (int s = 0; s < n; s++) ins[(size_t)s] = &audio[((f + (size_t)s * 37) % frames) * FRAME_LEN];
            if (batched)
                quelnix_process_frames(st.data(), n, outs.data(), ins.data(), vad.data());
            else
                for (int s = 0; s < n; s++)
                    vad[(size_t)s] = quelnix_process_frame(st[(size_t)s], outs[(size_t)s], ins[(size_t)s]);
            ++f;
        };
        for (int w = 0; w < 5; w++) step();
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        while (!stop.load(std::memory_order_relaxed)) {
            step();
            done += n;
        }
        counts[(size_t)t] = done;
        for (auto p : st) quelnix_destroy(p);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(worker, t);
    while (ready.load() < threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop.store(true);
    for (auto &th : pool) th.join();
    const double elapsed = seconds(t0, Clock::now());
    long long total = 0;
    for (long long c : counts) total += c;
    return (double)total / elapsed;
}

// Many short rounds: on a shared machine a slow spell then spoils only
// some rounds of each case, and the best one is kept.
constexpr int kRounds = 10;

void print_stream_summary(double seconds_per_case, bool all_cores) {
    std::vector<int> thread_counts = {1};
    if (all_cores) thread_counts.push_back((int)std::max(1u, std::thread::hardware_concurrency()));
    const int counts[] = {1, 2, 4, 8, 16, 32};
    printf("\nMany streams per call (quelnix_process_frames), frames per second per core, from this run\n");
    printf(
        "(single: one quelnix_process_frame call per frame and state; N: N states per call;\n"
        " x: the N figure over the single one; best of %d rounds of %.2f s per case)\n",
        kRounds, seconds_per_case);
    printf("  %-16s %7s %9s", "model", "threads", "single");
    for (int n : counts) printf(" %8s", ("N=" + std::to_string(n)).c_str());
    printf("\n");
    for (int m = 0; m < 2; m++) {
        for (int threads : thread_counts) {
            // Rounds over all cases, the best of each kept: on a shared
            // machine the other load then affects every case alike.
            double single = 0, per_core[6] = {};
            for (int round = 0; round < kRounds; round++) {
                single = std::max(single, stream_throughput(m, 1, false, threads, seconds_per_case) / threads);
                for (int i = 0; i < 6; i++)
                    per_core[i] = std::max(per_core[i],
                                           stream_throughput(m, counts[i], true, threads, seconds_per_case) / threads);
            }
            printf("  %-16s %7d %9.0f", kModelNames[m], threads, single);
            for (double v : per_core) printf(" %8.0f", v);
            printf("\n  %-16s %7s %9s", "", "", "x");
            for (double v : per_core) printf(" %8.2f", v / single);
            printf("\n");
        }
    }
}

}  // namespace

BENCHMARK(BM_WholeFrame)->MinTime(2.0);
BENCHMARK(BM_FrameParts)->Arg(0)->Arg(1)->MinTime(2.0);
BENCHMARK(BM_InputGuard)->MinTime(0.5);

// --streams_seconds=S sets the time of each many-streams case and round
// (default 0.15; 0 leaves the table out); --streams_one_thread leaves out
// the rows on all cores.
int main(int argc, char **argv) {
    double stream_seconds = 0.15;
    bool all_cores = true;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--streams_seconds=", 0) == 0)
            stream_seconds = atof(arg.c_str() + strlen("--streams_seconds="));
        else if (arg == "--streams_one_thread")
            all_cores = false;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    if (stream_seconds > 0) print_stream_summary(stream_seconds, all_cores);
    return 0;
}
