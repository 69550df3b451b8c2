// Cost of making a denoiser state: binding only points the layers at the
// arrays (built-in, or a caller's blob after one pass over its headers), so
// creation costs the same whatever the model's size, except for the first
// state of a caller's handle, which also scans its float arrays once. Also
// one network frame.
#include <stdlib.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/model_blobs.h"
#include "denoise/state.h"
#include "engine/network.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"

namespace {

void BM_CreateDestroyBuiltIn(benchmark::State &state) {
    for (auto _ : state) {
        DenoiserState *st = quelnix_create(nullptr);
        benchmark::DoNotOptimize(st);
        quelnix_destroy(st);
    }
}
BENCHMARK(BM_CreateDestroyBuiltIn);

void BM_CreateDestroyFromBuffer(benchmark::State &state) {
    Bytes blob = blob_from_list(quelnix_arrays);
    DenoiserModel *model = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    for (auto _ : state) {
        DenoiserState *st = quelnix_create(model);
        benchmark::DoNotOptimize(st);
        quelnix_destroy(st);
    }
    quelnix_model_free(model);
}
BENCHMARK(BM_CreateDestroyFromBuffer);

// The first state of a handle also scans the float arrays the network reads
// for NaN and infinities (once per handle): a new handle every time.
void BM_FirstStateOfNewHandle(benchmark::State &state) {
    Bytes blob = blob_from_list(quelnix_arrays);
    for (auto _ : state) {
        DenoiserModel *model = quelnix_model_from_buffer(blob.data(), (int)blob.size());
        DenoiserState *st = quelnix_create(model);
        benchmark::DoNotOptimize(st);
        quelnix_destroy(st);
        quelnix_model_free(model);
    }
    int64_t bytes = 0;
    for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e)
        if (e->kind == KIND_F32) bytes += e->byte_count;
    state.counters["float_MB"] = (double)bytes / 1e6;
}
BENCHMARK(BM_FirstStateOfNewHandle);

// The scan alone, over the built-in list.
void BM_NonFiniteScan(benchmark::State &state) {
    for (auto _ : state) {
        int64_t at = 0;
        benchmark::DoNotOptimize(nonfinite_array(quelnix_arrays, &at));
    }
}
BENCHMARK(BM_NonFiniteScan);

void BM_ComputeRnnFrame(benchmark::State &state) {
    DenoiserState *st = quelnix_create(nullptr);
    float features[FEATURE_COUNT];
    for (int i = 0; i < FEATURE_COUNT; ++i) features[i] = (float)((i * 37) % 11) * 0.3f - 1.5f;
    float gains[BAND_COUNT], vad;
    for (auto _ : state) {
        compute_rnn(&st->network, &st->net_state, gains, &vad, features, 0);
        benchmark::DoNotOptimize(gains);
    }
    quelnix_destroy(st);
}
BENCHMARK(BM_ComputeRnnFrame);

}  // namespace

BENCHMARK_MAIN();
