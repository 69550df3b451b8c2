// Matrix products of the built-in network's shapes against the time it
// takes merely to read the same weight bytes once (a plain vector sum),
// which bounds any kernel that streams its weights.
//
// Compare each kernel's time with its Read* twin (same bytes):
//   ratio = kernel time / read time; 1 means the kernel runs at the speed
//   of the memory that holds its weights.
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <random>
#include <vector>

#include "base/kernel_variant.h"
#include "engine/layer.h"
#include "engine/layers.h"
#include "engine/linear.h"

namespace {

std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

// A 1152 x 384 GRU matrix in the sparse form with every block present.
struct SparseGru {
    std::vector<float> weights = random_floats(1152 * 384, 1);
    std::vector<float> bias = random_floats(1152, 2);
    std::vector<float> diag = random_floats(1152, 3);
    std::vector<int32_t> index;
    MatrixLayer layer{};
    SparseGru() {
        for (int b = 0; b < 1152 / 8; b++) {
            index.push_back(384 / 4);
            for (int p = 0; p < 384; p += 4) index.push_back(p);
        }
        layer.bias_vec = bias.data();
        layer.weights_f32 = weights.data();
        layer.block_index = index.data();
        layer.shared_positions = 1;
        layer.diag_vec = diag.data();
        layer.input_count = 384;
        layer.output_count = 1152;
    }
};

struct Dense {
    std::vector<float> weights;
    std::vector<float> bias;
    MatrixLayer layer{};
    Dense(int in, int out) : weights(random_floats((size_t)in * out, 4)), bias(random_floats((size_t)out, 5)) {
        layer.bias_vec = bias.data();
        layer.weights_f32 = weights.data();
        layer.input_count = in;
        layer.output_count = out;
    }
};

// Eight independent sums, so that the add latency does not hide the
// memory time.
float read_all(const std::vector<float> &v) {
    __m128 a[8];
    for (auto &x : a) x = _mm_setzero_ps();
    const float *p = v.data();
    size_t i = 0;
    for (; i + 32 <= v.size(); i += 32)
        for (int k = 0; k < 8; k++) a[k] = _mm_add_ps(a[k], _mm_loadu_ps(p + i + 4 * k));
    for (int k = 1; k < 8; k++) a[0] = _mm_add_ps(a[0], a[k]);
    float r[4];
    _mm_storeu_ps(r, a[0]);
    float s = r[0] + r[1] + r[2] + r[3];
    for (; i < v.size(); i++) s += p[i];
    return s;
}

// The kernel table named by the first argument, or null (the case skipped)
// when the processor cannot run it.
const MatrixKernels *variant_of(benchmark::State &state) {
    const MatrixKernels *k = matrix_kernel_table((int)state.range(0));
    if (k == nullptr)
        state.SkipWithError("variant not supported by this processor");
    else
        state.SetLabel(k->name);
    return k;
}

void SparseGru384x1152(benchmark::State &state) {
    SparseGru m;
    const std::vector<float> in = random_floats(384, 6);
    std::vector<float> out(1152);
    const MatrixKernels *k = variant_of(state);
    if (k == nullptr) return;
    for (auto _ : state) {
        compute_linear(*k, &m.layer, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(m.weights.size() * sizeof(float)));
}

void ReadSparseGruWeights(benchmark::State &state) {
    SparseGru m;
    for (auto _ : state) benchmark::DoNotOptimize(read_all(m.weights));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(m.weights.size() * sizeof(float)));
}

void Dense384x384(benchmark::State &state) {
    Dense m(384, 384);
    const std::vector<float> in = random_floats(384, 7);
    std::vector<float> out(384);
    const MatrixKernels *k = variant_of(state);
    if (k == nullptr) return;
    for (auto _ : state) {
        compute_linear(*k, &m.layer, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(m.weights.size() * sizeof(float)));
}

void ReadDenseWeights(benchmark::State &state) {
    Dense m(384, 384);
    for (auto _ : state) benchmark::DoNotOptimize(read_all(m.weights));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(m.weights.size() * sizeof(float)));
}

// Six GRU matrices evaluated in turn, as one frame of the network does:
// 10.6 MB of weights, more than a core's private caches hold.
void SixSparseGruMatrices(benchmark::State &state) {
    std::vector<SparseGru> m(6);
    const std::vector<float> in = random_floats(384, 8);
    std::vector<float> out(1152);
    for (auto _ : state) {
        for (auto &g : m) rnn_compute_linear_c(&g.layer, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 6 * (int64_t)(m[0].weights.size() * sizeof(float)));
}

void ReadSixSparseGruMatrices(benchmark::State &state) {
    std::vector<SparseGru> m(6);
    for (auto _ : state)
        for (auto &g : m) benchmark::DoNotOptimize(read_all(g.weights));
    state.SetBytesProcessed((int64_t)state.iterations() * 6 * (int64_t)(m[0].weights.size() * sizeof(float)));
}

// The int8 form of the 384 x 384 convolution matrix (used by models that
// carry no float weights for it).
void DenseInt8_384x384(benchmark::State &state) {
    const MatrixKernels *k = variant_of(state);
    if (k == nullptr) return;
    std::mt19937 rng(11);
    std::vector<int8_t> weights(384 * 384);
    for (auto &w : weights) w = (int8_t)(rng() & 0xff);
    const std::vector<float> scale = random_floats(384, 12), subias = random_floats(384, 13);
    MatrixLayer layer{};
    layer.weights_i8 = weights.data();
    layer.scale_vec = scale.data();
    layer.subias_vec = subias.data();
    layer.input_count = 384;
    layer.output_count = 384;
    const std::vector<float> in = random_floats(384, 14);
    std::vector<float> out(384);
    for (auto _ : state) {
        compute_linear(*k, &layer, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)weights.size());
}

// The int8 sparse form of a GRU matrix with every block present; with
// `matrices` > 1 several are evaluated in turn, so that the weights come
// from the shared cache rather than the core's own.
struct SparseGruInt8 {
    std::vector<int8_t> weights;
    std::vector<float> scale = random_floats(1152, 15);
    std::vector<float> subias = random_floats(1152, 16);
    std::vector<int32_t> index;
    MatrixLayer layer{};
    explicit SparseGruInt8(unsigned seed) : weights(1152 * 384) {
        std::mt19937 rng(seed);
        for (auto &w : weights) w = (int8_t)(rng() & 0xff);
        for (int b = 0; b < 1152 / 8; b++) {
            index.push_back(384 / 4);
            for (int p = 0; p < 384; p += 4) index.push_back(p);
        }
        layer.weights_i8 = weights.data();
        layer.scale_vec = scale.data();
        layer.subias_vec = subias.data();
        layer.block_index = index.data();
        layer.shared_positions = 1;
        layer.input_count = 384;
        layer.output_count = 1152;
    }
};

void SparseInt8Gru(benchmark::State &state) {
    const MatrixKernels *k = variant_of(state);
    if (k == nullptr) return;
    const int matrices = (int)state.range(1);
    std::vector<SparseGruInt8> m;
    for (int k = 0; k < matrices; k++) m.emplace_back(20 + k);
    const std::vector<float> in = random_floats(384, 17);
    std::vector<float> out(1152);
    for (auto _ : state) {
        for (auto &g : m) compute_linear(*k, &g.layer, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * matrices * (int64_t)m[0].weights.size());
}

void ReadSparseInt8Gru(benchmark::State &state) {
    const int matrices = (int)state.range(0);
    std::vector<std::vector<float>> m;
    for (int k = 0; k < matrices; k++) m.emplace_back(1152 * 384 / 4, 1e-6f);
    for (auto _ : state)
        for (auto &g : m) benchmark::DoNotOptimize(read_all(g));
    state.SetBytesProcessed((int64_t)state.iterations() * matrices * 1152 * 384);
}

void GruLayer384(benchmark::State &state) {
    SparseGru input, recurrent;
    const std::vector<float> in = random_floats(384, 9);
    std::vector<float> hidden(384, 0.0f);
    for (auto _ : state) {
        rnn_compute_generic_gru(&input.layer, &recurrent.layer, hidden.data(), in.data(), 0);
        benchmark::DoNotOptimize(hidden.data());
        benchmark::ClobberMemory();
    }
}

void Activations1152(benchmark::State &state) {
    std::vector<float> v = random_floats(1152, 10);
    const int kind = (int)state.range(0);
    for (auto _ : state) {
        rnn_compute_activation_c(v.data(), v.data(), 1152, kind);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 1152);
}

}  // namespace

// Argument: the kernel variant (KernelVariant; skipped where unsupported).
BENCHMARK(SparseGru384x1152)->Arg(KERNELS_SSE2)->Arg(KERNELS_AVX2);
BENCHMARK(ReadSparseGruWeights);
BENCHMARK(Dense384x384)->Arg(KERNELS_SSE2)->Arg(KERNELS_AVX2);
BENCHMARK(ReadDenseWeights);
BENCHMARK(SixSparseGruMatrices);
BENCHMARK(ReadSixSparseGruMatrices);
BENCHMARK(DenseInt8_384x384)->Arg(KERNELS_SSE2)->Arg(KERNELS_AVX2)->Arg(KERNELS_AVX_VNNI)->Arg(KERNELS_AVX512);
// Arguments: variant, number of matrices (6: one frame's GRU weights).
BENCHMARK(SparseInt8Gru)->ArgsProduct({{KERNELS_SSE2, KERNELS_AVX2, KERNELS_AVX_VNNI, KERNELS_AVX512}, {1, 6}});
BENCHMARK(ReadSparseInt8Gru)->Arg(1)->Arg(6);
BENCHMARK(GruLayer384);
BENCHMARK(Activations1152)->Arg(Sigmoid)->Arg(Tanh)->Arg(Softmax);

BENCHMARK_MAIN();
