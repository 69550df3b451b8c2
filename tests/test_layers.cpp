// Engine kernels against plain scalar references written from the layout
// and arithmetic definitions: matrix products in their four storage forms,
// activations, the dense / GRU / GLU / convolution layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/kernel_variant.h"
#include "engine/conv2d.h"
#include "engine/layer.h"
#include "engine/layers.h"
#include "engine/linear.h"
#include "kernel_variants.h"
#include "model/parse_weights.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

uint32_t bits_of(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

// Bit-for-bit comparison; NaNs compare by pattern as well.
void expect_same(const float *got, const float *want, int n, const std::string &what) {
    for (int i = 0; i < n; i++)
        ASSERT_EQ(bits_of(got[i]), bits_of(want[i]))
            << what << ": element " << i << " got " << got[i] << " want " << want[i];
}

std::vector<float> random_floats(std::mt19937 &rng, int n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v((size_t)n);
    for (auto &x : v) x = d(rng);
    return v;
}

// ------------------------------------------------------------------
// Matrix layer fixture: the matrix is held logically (W[i][j] at
// i * cols + j) and packed into the storage forms on demand.

// Index positions of each output block, in index order.
using Pattern = std::vector<std::vector<int>>;

struct TestMatrix {
    int rows = 0, cols = 0;
    std::vector<float> bias, subias, diag, scale;  // empty: not bound
    std::vector<float> wf;                         // logical float weights; empty: not bound
    std::vector<int> w8;                           // logical int8 weights; empty: not bound
    bool sparse = false;
    Pattern pattern;

    // Packed storage, filled by bind().
    std::vector<float> wf_packed;
    std::vector<int8_t> w8_packed;
    std::vector<int32_t> index;

    MatrixLayer bind() {
        // Capacity keeps data() non-null even for a layer without blocks.
        wf_packed.clear();
        wf_packed.reserve(1);
        w8_packed.clear();
        w8_packed.reserve(1);
        index.clear();
        if (sparse) {
            for (const auto &block : pattern) {
                index.push_back((int32_t)block.size());
                for (int p : block) index.push_back(p);
            }
        }
        if (!wf.empty()) {
            if (sparse) {
                // Four columns of eight: element t*8 + k is W[8b+k][p+t].
                for (size_t b = 0; b < pattern.size(); b++)
                    for (int p : pattern[b])
                        for (int t = 0; t < 4; t++)
                            for (int k = 0; k < 8; k++) wf_packed.push_back(wf[(8 * b + k) * cols + p + t]);
            } else {
                // Column-major: W[i][j] at j * rows + i.
                wf_packed.resize((size_t)rows * cols);
                for (int i = 0; i < rows; i++)
                    for (int j = 0; j < cols; j++) wf_packed[(size_t)j * rows + i] = wf[(size_t)i * cols + j];
            }
        }
        if (!w8.empty()) {
            // Eight rows of four: byte k*4 + t is W[8b+k][p+t].
            auto put_block = [&](int b, int p) {
                for (int k = 0; k < 8; k++)
                    for (int t = 0; t < 4; t++) w8_packed.push_back((int8_t)w8[(8 * b + k) * cols + p + t]);
            };
            if (sparse) {
                for (size_t b = 0; b < pattern.size(); b++)
                    for (int p : pattern[b]) put_block((int)b, p);
            } else {
                for (int b = 0; b < rows / 8; b++)
                    for (int g = 0; g < cols / 4; g++) put_block(b, 4 * g);
            }
        }
        MatrixLayer m{};
        m.bias_vec = bias.empty() ? nullptr : bias.data();
        m.subias_vec = subias.empty() ? nullptr : subias.data();
        m.weights_i8 = w8.empty() ? nullptr : w8_packed.data();
        m.weights_f32 = wf.empty() ? nullptr : wf_packed.data();
        m.block_index = sparse ? index.data() : nullptr;
        m.shared_positions = sparse && index_positions_shared(index.data(), rows) ? 1 : 0;
        m.diag_vec = diag.empty() ? nullptr : diag.data();
        m.scale_vec = scale.empty() ? nullptr : scale.data();
        m.input_count = cols;
        m.output_count = rows;
        return m;
    }

    // Inputs covered for output i, in the order the sum visits them.
    std::vector<int> visited(int i) const {
        std::vector<int> js;
        if (sparse) {
            for (int p : pattern[(size_t)i / 8])
                for (int t = 0; t < 4; t++) js.push_back(p + t);
        } else {
            for (int j = 0; j < cols; j++) js.push_back(j);
        }
        return js;
    }
};

// Quantised input byte, saturated to 0..254.
int ref_quantize(float x) {
    const double d = std::floor((double)(127.0f * x) + 0.5);
    if (std::isnan(d)) return 127;
    if (d > 127.0) return 254;
    if (d < -127.0) return 0;
    return (int)d + 127;
}

std::vector<float> ref_linear(const TestMatrix &m, const std::vector<float> &in) {
    std::vector<float> out((size_t)m.rows, 0.0f);
    if (!m.wf.empty()) {
        for (int i = 0; i < m.rows; i++) {
            float acc = 0.0f;
            for (int j : m.visited(i)) acc += m.wf[(size_t)i * m.cols + j] * in[j];
            out[i] = acc;
        }
        if (!m.bias.empty())
            for (int i = 0; i < m.rows; i++) out[i] += m.bias[i];
    } else if (!m.w8.empty()) {
        for (int i = 0; i < m.rows; i++) {
            int32_t acc = 0;
            for (int j : m.visited(i)) acc += m.w8[(size_t)i * m.cols + j] * ref_quantize(in[j]);
            out[i] = (float)acc * m.scale[i];
        }
        if (!m.subias.empty())
            for (int i = 0; i < m.rows; i++) out[i] += m.subias[i];
    } else if (!m.bias.empty()) {
        for (int i = 0; i < m.rows; i++) out[i] += m.bias[i];
    }
    if (!m.diag.empty()) {
        for (int i = 0; i < m.cols; i++) {
            out[i] += m.diag[i] * in[i];
            out[m.cols + i] += m.diag[m.cols + i] * in[i];
            out[2 * m.cols + i] += m.diag[2 * m.cols + i] * in[i];
        }
    }
    return out;
}

std::vector<float> run_linear(const MatrixLayer &layer, const std::vector<float> &in) {
    // Prefilled with NaN: every output must be written.
    std::vector<float> out((size_t)(layer.output_count + 7) / 8 * 8, kNaN);
    rnn_compute_linear_c(&layer, out.data(), in.data());
    out.resize((size_t)layer.output_count);
    return out;
}

enum Form { DenseF32, SparseF32, DenseI8, SparseI8 };

// A random pattern: some blocks empty, positions in shuffled order.
Pattern random_pattern(std::mt19937 &rng, int rows, int cols, bool full) {
    Pattern pat((size_t)rows / 8);
    for (auto &block : pat) {
        for (int p = 0; p + 3 < cols; p += 4)
            if (full || rng() % 3 != 0) block.push_back(p);
        if (!full) {
            std::shuffle(block.begin(), block.end(), rng);
            if (rng() % 4 == 0) block.clear();
        }
    }
    return pat;
}

TestMatrix random_matrix(std::mt19937 &rng, Form form, int rows, int cols, bool with_bias, bool with_diag) {
    TestMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.sparse = form == SparseF32 || form == SparseI8;
    if (m.sparse) m.pattern = random_pattern(rng, rows, cols, false);
    if (form == DenseF32 || form == SparseF32) {
        m.wf = random_floats(rng, rows * cols);
        if (with_bias) m.bias = random_floats(rng, rows);
    } else {
        std::uniform_int_distribution<int> d(-128, 127);
        m.w8.resize((size_t)rows * cols);
        for (auto &w : m.w8) w = d(rng);
        m.scale = random_floats(rng, rows, 0.0f, 0.01f);
        if (with_bias) m.subias = random_floats(rng, rows);
    }
    if (with_diag) m.diag = random_floats(rng, 3 * cols);
    return m;
}

// ------------------------------------------------------------------
// Scalar activations.

// Inputs are limited to +-1e6 so that huge values do not overflow into
// inf / inf; below the limit the results are already clamped.
float limit_input(float x) {
    x = x > 1e6f ? 1e6f : x;
    return x < -1e6f ? -1e6f : x;
}

float ref_sigmoid(float x) {
    x = limit_input(x);
    const float s = x * x;
    const float num = ((s * 0.00950985f + 6.0245223f) * s + 238.132f) * x;
    const float den = (s * 0.7428756f + 103.342f) * s + 952.724f;
    float y = num * (1.0f / den) + 0.5f;
    y = y > 1.0f ? 1.0f : y;
    return y < 0.0f ? 0.0f : y;
}

float ref_tanh(float x) {
    x = limit_input(x);
    const float s = x * x;
    const float num = ((s * 0.6086304f + 96.39236f) * s + 952.528f) * x;
    const float den = (s * 11.886009f + 413.368f) * s + 952.724f;
    float y = num * (1.0f / den);
    y = y > 1.0f ? 1.0f : y;
    return y < -1.0f ? -1.0f : y;
}

float ref_exp(float x) {
    float t = x * 1.442695f;
    t = t > 50.0f ? 50.0f : t;
    t = t < -50.0f ? -50.0f : t;
    const int32_t k = (int32_t)std::nearbyint(t - 0.5f);
    const float f = t - (float)k;
    const float p = ((f * 0.07802452f + 0.22606716f) * f + 0.69583356f) * f + 0.9999252f;
    uint32_t b = bits_of(p) + (uint32_t)k * (1u << 23);
    b &= 0x7fffffffu;
    float r;
    memcpy(&r, &b, 4);
    return r;
}

std::vector<float> ref_activation(std::vector<float> v, int kind) {
    switch (kind) {
        case Sigmoid:
            for (auto &x : v) x = ref_sigmoid(x);
            break;
        case Tanh:
            for (auto &x : v) x = ref_tanh(x);
            break;
        case Relu:
            for (auto &x : v) x = x < 0.0f ? 0.0f : x;
            break;
        case Softmax: {
            float sum = 0.0f;
            for (auto &x : v) {
                x = ref_exp(x);
                sum += x;
            }
            const float c = (float)(1.0 / ((double)sum + 1e-30));
            for (auto &x : v) x *= c;
            break;
        }
        case Swish:
            for (auto &x : v) x = x * ref_sigmoid(x);
            break;
        default: break;
    }
    return v;
}

std::vector<float> run_activation(std::vector<float> v, int kind) {
    rnn_compute_activation_c(v.data(), v.data(), (int)v.size(), kind);
    return v;
}

// ============================================================ matrix kernels

TEST(LinearKernels, MatchScalarReferenceInEveryForm) {
    struct Case {
        const char *name;
        Form form;
        int rows, cols;
        bool bias, diag;
    };
    const Case cases[] = {
        {"dense f32 1x7", DenseF32, 1, 7, true, false},
        {"dense f32 3x5", DenseF32, 3, 5, false, false},
        {"dense f32 4x9", DenseF32, 4, 9, true, false},
        {"dense f32 5x1", DenseF32, 5, 1, true, false},
        {"dense f32 12x3 diag", DenseF32, 12, 3, true, true},
        {"dense f32 15x4 diag past 3N", DenseF32, 15, 4, false, true},
        {"dense f32 16x16", DenseF32, 16, 16, true, false},
        {"dense f32 17x13", DenseF32, 17, 13, true, false},
        {"dense f32 29x30", DenseF32, 29, 30, true, false},
        {"dense f32 31x2", DenseF32, 31, 2, false, false},
        {"dense f32 44x37", DenseF32, 44, 37, true, false},
        {"dense f32 128x195", DenseF32, 128, 195, true, false},
        {"dense f32 32x1536", DenseF32, 32, 1536, true, false},
        {"sparse f32 8x4", SparseF32, 8, 4, true, false},
        {"sparse f32 24x8 diag", SparseF32, 24, 8, true, true},
        {"sparse f32 40x8 diag past 3N", SparseF32, 40, 8, true, true},
        {"sparse f32 56x36", SparseF32, 56, 36, false, false},
        {"sparse f32 96x64", SparseF32, 96, 64, true, false},
        {"dense i8 8x4", DenseI8, 8, 4, true, false},
        {"dense i8 24x8 diag", DenseI8, 24, 8, true, true},
        {"dense i8 40x68", DenseI8, 40, 68, false, false},
        {"dense i8 16x2048", DenseI8, 16, 2048, true, false},
        {"sparse i8 8x4", SparseI8, 8, 4, true, false},
        {"sparse i8 48x16 diag", SparseI8, 48, 16, true, true},
        {"sparse i8 72x40", SparseI8, 72, 40, false, false},
    };
    std::mt19937 rng(1234);
    for (const Case &c : cases) {
        TestMatrix m = random_matrix(rng, c.form, c.rows, c.cols, c.bias, c.diag);
        const std::vector<float> in = random_floats(rng, c.cols);
        const MatrixLayer layer = m.bind();
        const std::vector<float> got = run_linear(layer, in);
        expect_same(got.data(), ref_linear(m, in).data(), c.rows, c.name);
    }
    // Sparse layouts whose blocks share their positions: fully populated,
    // and equal prefixes of different lengths.
    const Pattern shared[] = {
        random_pattern(rng, 64, 48, true),
        {{0, 4, 8}, {0, 4}, {0, 4, 8, 12}, {0, 4}, {12}, {12, 0}},
        {{8, 0}, {8, 0}, {8, 0}, {8, 0, 4}, {}, {}, {}, {}},
    };
    for (const Pattern &pattern : shared) {
        for (Form form : {SparseF32, SparseI8}) {
            int cols = 4;
            for (const auto &block : pattern)
                for (int pos : block) cols = std::max(cols, pos + 4);
            const int rows = 8 * (int)pattern.size();
            TestMatrix m = random_matrix(rng, form, rows, cols, true, false);
            m.pattern = pattern;
            const std::vector<float> in = random_floats(rng, cols);
            const MatrixLayer layer = m.bind();
            expect_same(run_linear(layer, in).data(), ref_linear(m, in).data(), rows, "shared positions");
        }
    }
}

// Every processor variant's products equal the portable reference's bit
// for bit, one stream and several in one pass (the reference tests above run
// the variant the processor selects). A variant this processor lacks is
// reported as skipped.
class LinearKernelVariant : public testing::TestWithParam<int> {};

TEST_P(LinearKernelVariant, AgreesBitForBit) {
    const MatrixKernels *k = matrix_kernel_table(GetParam());
    if (k == nullptr) GTEST_SKIP() << kernel_variant_name(GetParam()) << ": not run by this processor";
    std::mt19937 rng(77);
    std::vector<TestMatrix> layers;
    for (int rows : {1, 7, 31, 32, 33, 63, 64, 65, 100, 130, 384})
        for (int cols : {1, 5, 96}) layers.push_back(random_matrix(rng, DenseF32, rows, cols, true, false));
    for (int rows : {8, 56, 64, 72, 128, 200}) {
        layers.push_back(random_matrix(rng, SparseF32, rows, 40, true, false));
        TestMatrix full = random_matrix(rng, SparseF32, rows, 40, true, false);
        full.pattern = random_pattern(rng, rows, 40, true);
        // Equal positions with different lengths in some blocks.
        if (rows >= 64) full.pattern[3].resize(4);
        if (rows >= 128) full.pattern[9].push_back(0);
        layers.push_back(full);
    }
    TestMatrix gru = random_matrix(rng, SparseF32, 1152, 384, true, true);
    gru.pattern = random_pattern(rng, 1152, 384, true);
    layers.push_back(gru);
    // Int8: odd and even block counts, empty blocks, column counts that
    // leave a tail of groups, with and without the bias.
    for (int rows : {8, 16, 24, 72, 136})
        for (int cols : {4, 12, 40, 100}) {
            layers.push_back(random_matrix(rng, DenseI8, rows, cols, rows % 16 == 0, false));
            layers.push_back(random_matrix(rng, SparseI8, rows, cols, rows % 16 != 0, false));
        }
    for (TestMatrix &m : layers) {
        const MatrixLayer layer = m.bind();
        const std::string what = std::string(m.w8.empty() ? "f32" : "i8") + (m.sparse ? " sparse " : " dense ") +
                                 std::to_string(m.rows) + "x" + std::to_string(m.cols);
        // Eleven streams: groups of eight and of four, and what is left.
        const int n = 11;
        std::vector<std::vector<float>> ins, refs;
        for (int s = 0; s < n; s++) {
            ins.push_back(random_floats(rng, m.cols, -4.0f, 4.0f));
            refs.emplace_back((size_t)m.rows + 8, kNaN);
            compute_linear(*matrix_kernel_table(KERNELS_PORTABLE), &layer, refs.back().data(), ins.back().data());
        }
        std::vector<float> got((size_t)m.rows + 8, kNaN);
        compute_linear(*k, &layer, got.data(), ins[0].data());
        expect_same(got.data(), refs[0].data(), m.rows, what);
        for (int count : {2, 3, 5, 8, 11}) {
            std::vector<std::vector<float>> outs((size_t)count, std::vector<float>((size_t)m.rows + 8, kNaN));
            std::vector<float *> pout;
            std::vector<const float *> pin;
            for (int s = 0; s < count; s++) {
                pout.push_back(outs[(size_t)s].data());
                pin.push_back(ins[(size_t)s].data());
            }
            compute_linear_batch(*k, &layer, pout.data(), pin.data(), count);
            for (int s = 0; s < count; s++)
                expect_same(outs[(size_t)s].data(), refs[(size_t)s].data(), m.rows,
                            what + " stream " + std::to_string(s) + " of " + std::to_string(count));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, LinearKernelVariant, testing::Range(0, (int)KERNEL_VARIANT_COUNT),
                         [](const testing::TestParamInfo<int> &info) {
                             std::string name = kernel_variant_name(info.param);
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Hand-built arrays, independent of the packing helpers, pin the layouts.
TEST(LinearKernels, StorageLayouts) {
    {  // Float dense, column-major: W[i][j] is element j*rows + i.
        const float w[6] = {1, 2, 3, 4, 5, 6};
        const float in[3] = {1, 10, 100};
        MatrixLayer m{};
        m.weights_f32 = w;
        m.input_count = 3;
        m.output_count = 2;
        float out[2];
        rnn_compute_linear_c(&m, out, in);
        EXPECT_EQ(out[0], 1 + 30 + 500);
        EXPECT_EQ(out[1], 2 + 40 + 600);
    }
    // One block at position 4 of an 8-input layer. Element e of the block
    // is e + 1; input p+t is 2^(4t), so each output spells its four block
    // elements as base-16 digits.
    const float in8[8] = {0, 0, 0, 0, 1, 16, 256, 4096};
    const int32_t index[2] = {1, 4};
    {  // Float sparse: element t*8 + k is W[k][4+t].
        float w[32];
        for (int e = 0; e < 32; e++) w[e] = (float)(e + 1);
        MatrixLayer m{};
        m.weights_f32 = w;
        m.block_index = index;
        m.input_count = 8;
        m.output_count = 8;
        float out[8];
        rnn_compute_linear_c(&m, out, in8);
        for (int k = 0; k < 8; k++) {
            const float want = (k + 1) + 16.0f * (8 + k + 1) + 256.0f * (16 + k + 1) + 4096.0f * (24 + k + 1);
            EXPECT_EQ(out[k], want) << "output " << k;
        }
    }
    // Int8: byte k*4 + t is W[k][p+t]. With one-hot inputs of 1.0 (byte
    // 254) against the zero point (byte 127 for input 0), each output
    // reads its row.
    int8_t w8[64];
    for (int e = 0; e < 64; e++) w8[e] = (int8_t)(e - 32);
    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int t = 0; t < 4; t++) {
        float in[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        in[4 + t] = 1.0f;
        {  // Sparse: the block at position 4 holds W[k][4+t].
            MatrixLayer m{};
            m.weights_i8 = w8;
            m.block_index = index;
            m.scale_vec = ones;
            m.input_count = 8;
            m.output_count = 8;
            float out[8];
            rnn_compute_linear_c(&m, out, in);
            for (int k = 0; k < 8; k++) {
                int zero_part = 0;
                for (int u = 0; u < 4; u++) zero_part += w8[k * 4 + u] * 127;
                EXPECT_EQ(out[k], (float)(zero_part + w8[k * 4 + t] * 127)) << "sparse t " << t << " k " << k;
            }
        }
        {  // Dense: the second 32-byte block holds input group 1 (inputs 4..7).
            MatrixLayer m{};
            m.weights_i8 = w8;
            m.scale_vec = ones;
            m.input_count = 8;
            m.output_count = 8;
            float out[8];
            rnn_compute_linear_c(&m, out, in);
            for (int k = 0; k < 8; k++) {
                int zero_part = 0;
                for (int u = 0; u < 4; u++) zero_part += (w8[k * 4 + u] + w8[32 + k * 4 + u]) * 127;
                EXPECT_EQ(out[k], (float)(zero_part + w8[32 + k * 4 + t] * 127)) << "dense t " << t << " k " << k;
            }
        }
    }
}

TEST(LinearKernels, NoWeightsGiveBiasOrZero) {
    const float bias[5] = {1.5f, -2.0f, 0.0f, 3.25f, -0.0f};
    const std::vector<float> in = {7, 8, 9};
    MatrixLayer m{};
    m.input_count = 3;
    m.output_count = 5;
    std::vector<float> out = run_linear(m, in);
    for (float v : out) EXPECT_EQ(bits_of(v), 0u);
    m.bias_vec = bias;
    out = run_linear(m, in);
    for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], bias[i]);
}

TEST(LinearKernels, FloatWeightsWinOverInt8) {
    std::mt19937 rng(7);
    for (bool sparse : {false, true}) {
        TestMatrix m = random_matrix(rng, sparse ? SparseF32 : DenseF32, 16, 12, true, false);
        TestMatrix q = random_matrix(rng, sparse ? SparseI8 : DenseI8, 16, 12, true, false);
        q.pattern = m.pattern;
        const std::vector<float> in = random_floats(rng, 12);
        const MatrixLayer float_only = m.bind();
        const std::vector<float> want = run_linear(float_only, in);
        m.w8 = q.w8;
        m.scale = q.scale;
        m.subias = q.subias;
        const MatrixLayer both = m.bind();
        expect_same(run_linear(both, in).data(), want.data(), 16, "both forms");
        for (auto &s : m.scale) s *= 3.0f;
        for (auto &s : m.subias) s += 1.0f;
        expect_same(run_linear(both, in).data(), want.data(), 16, "scale and subias changed");
    }
}

TEST(LinearKernels, Int8WithoutSubiasIgnoresBias) {
    std::mt19937 rng(8);
    for (Form form : {DenseI8, SparseI8}) {
        TestMatrix m = random_matrix(rng, form, 16, 8, false, false);
        const std::vector<float> in = random_floats(rng, 8);
        const std::vector<float> bare = ref_linear(m, in);
        m.bias = random_floats(rng, 16);
        const MatrixLayer layer = m.bind();
        expect_same(run_linear(layer, in).data(), bare.data(), 16, "int8 without subias");
    }
}

TEST(LinearKernels, EmptyIndexRecordGivesBiasOnly) {
    std::mt19937 rng(9);
    for (Form form : {SparseF32, SparseI8}) {
        TestMatrix m = random_matrix(rng, form, 24, 8, true, false);
        m.pattern = {{0, 4}, {}, {4}};
        const std::vector<float> in = random_floats(rng, 8, 0.5f, 1.0f);
        const MatrixLayer layer = m.bind();
        const std::vector<float> out = run_linear(layer, in);
        const std::vector<float> &extra = form == SparseF32 ? m.bias : m.subias;
        for (int k = 8; k < 16; k++) EXPECT_EQ(out[k], extra[k]) << "output " << k;
        expect_same(out.data(), ref_linear(m, in).data(), 24, "with empty record");
    }
}

// A probe layer that reads back the quantised byte of in[0]: one weight of
// 1 on input 0 for output 0, scale 1, no subias.
TEST(LinearKernels, QuantisationSaturates) {
    float half_up = 0.5f / 127.0f;  // 127 * x must be exactly +-0.5
    while (127.0f * half_up < 0.5f) half_up = std::nextafter(half_up, 1.0f);
    while (127.0f * half_up > 0.5f) half_up = std::nextafter(half_up, 0.0f);
    ASSERT_EQ(127.0f * half_up, 0.5f);
    struct Case {
        float x;
        int q;
    } cases[] = {
        {0.0f, 127}, {1.0f, 254}, {-1.0f, 0}, {half_up, 128}, {-half_up, 127}, {1.5f, 254},  {-3.0f, 0},   {1.01f, 254},
        {-1.01f, 0}, {kInf, 254}, {-kInf, 0}, {kNaN, 127},    {1e30f, 254},    {0.25f, 159}, {-0.25f, 95},
    };
    int8_t w[32] = {0};
    w[0] = 1;
    const float scale[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const int32_t index[2] = {1, 0};
    for (bool sparse : {false, true}) {
        MatrixLayer m{};
        m.weights_i8 = w;
        m.scale_vec = scale;
        m.block_index = sparse ? index : nullptr;
        m.input_count = 4;
        m.output_count = 8;
        for (const Case &c : cases) {
            const float in[4] = {c.x, 0, 0, 0};
            float out[8];
            rnn_compute_linear_c(&m, out, in);
            EXPECT_EQ(out[0], (float)c.q) << "x = " << c.x << (sparse ? " sparse" : " dense");
            EXPECT_EQ(ref_quantize(c.x), c.q) << "reference, x = " << c.x;
        }
    }
}

TEST(LinearKernels, DiagonalReachesFirstThreeBlocksOnly) {
    const int N = 3, rows = 3 * N + 5;
    const float diag[9] = {1, 2, 3, 10, 20, 30, 100, 200, 300};
    const float in[3] = {1.0f, -2.0f, 0.5f};
    std::vector<float> bias((size_t)rows, 0.25f);
    MatrixLayer m{};
    m.bias_vec = bias.data();
    m.diag_vec = diag;
    m.input_count = N;
    m.output_count = rows;
    std::vector<float> out((size_t)rows);
    rnn_compute_linear_c(&m, out.data(), in);
    for (int g = 0; g < 3; g++)
        for (int i = 0; i < N; i++) EXPECT_EQ(out[g * N + i], 0.25f + diag[g * N + i] * in[i]);
    for (int i = 3 * N; i < rows; i++) EXPECT_EQ(out[i], 0.25f);
}

// ========================================================= activations

TEST(Activations, MatchScalarReferenceAtEveryLength) {
    std::mt19937 rng(42);
    for (int kind : {Identity, Sigmoid, Tanh, Relu, Softmax, Swish}) {
        for (int n = 1; n <= 19; n++) {
            std::vector<float> in = random_floats(rng, n, -20.0f, 20.0f);
            if (n > 2) in[1] = -0.0f;
            const std::vector<float> want = ref_activation(in, kind);
            const std::string what = "kind " + std::to_string(kind) + " n " + std::to_string(n);
            expect_same(run_activation(in, kind).data(), want.data(), n, what + " in place");
            std::vector<float> out((size_t)n, kNaN);
            rnn_compute_activation_c(out.data(), in.data(), n, kind);
            expect_same(out.data(), want.data(), n, what + " out of place");
        }
    }
}

TEST(Activations, SpecialValues) {
    struct Case {
        int kind;
        float x, want;
    } cases[] = {
        {Sigmoid, 0.0f, 0.5f},
        {Sigmoid, 14.0f, 1.0f},
        {Sigmoid, -14.0f, 0.0f},
        {Sigmoid, 30.0f, 1.0f},
        {Sigmoid, -1e6f, 0.0f},
        {Tanh, 0.0f, 0.0f},
        {Tanh, 7.0f, 1.0f},
        {Tanh, -7.0f, -1.0f},
        {Tanh, 12.0f, 1.0f},
        {Tanh, -1e6f, -1.0f},
        {Tanh, -0.0f, -0.0f},
        {Relu, -0.0f, -0.0f},
        {Relu, -3.0f, 0.0f},
        {Relu, 2.0f, 2.0f},
        {Relu, kInf, kInf},
        {Relu, -kInf, 0.0f},
        {Swish, 0.0f, 0.0f},
        {Swish, 20.0f, 20.0f},
        {Swish, -20.0f, -0.0f},
        // Inputs large enough to overflow the rational functions.
        {Tanh, 3e9f, 1.0f},
        {Tanh, -1e20f, -1.0f},
        {Tanh, kInf, 1.0f},
        {Tanh, -kInf, -1.0f},
        {Sigmoid, 5e9f, 1.0f},
        {Sigmoid, -1e30f, 0.0f},
        {Sigmoid, kInf, 1.0f},
        {Sigmoid, -kInf, 0.0f},
    };
    for (const Case &c : cases) {
        // Vector lanes and the scalar tail must agree: five copies.
        std::vector<float> v(5, c.x);
        v = run_activation(v, c.kind);
        for (float y : v) EXPECT_EQ(bits_of(y), bits_of(c.want)) << "kind " << c.kind << " x " << c.x;
    }
    for (int kind : {Sigmoid, Tanh, Relu, Swish}) {
        const std::vector<float> v = run_activation(std::vector<float>(6, kNaN), kind);
        for (float y : v) EXPECT_TRUE(std::isnan(y)) << "kind " << kind;
    }
    const std::vector<float> one(5, 1.0f);
    for (float y : run_activation(one, Tanh)) EXPECT_NEAR(y, std::tanh(1.0), 5e-4);
    for (float y : run_activation(one, Sigmoid)) EXPECT_NEAR(y, 1.0 / (1.0 + std::exp(-1.0)), 5e-4);
}

TEST(Activations, ExponentialAndSoftmax) {
    EXPECT_EQ(ref_exp(0.0f), 0.9999252f);
    EXPECT_NEAR(ref_exp(1.0f), std::exp(1.0), 1e-4 * std::exp(1.0));
    EXPECT_EQ(ref_exp(34.66f), std::ldexp(0.9999252f, 50));
    EXPECT_EQ(ref_exp(1e9f), std::ldexp(0.9999252f, 50));

    for (float y : run_activation(std::vector<float>(4, 3.0f), Softmax)) EXPECT_EQ(y, 0.25f);
    const std::vector<float> s = run_activation({1, 2, 3}, Softmax);
    double total = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(s[i], std::exp(i + 1.0) / total, 1e-4);
    // Every input past the clamp gets the same term, in a vector lane or in
    // the tail alike.
    const std::vector<float> big = run_activation({40, 100, 1e6f, 60, 35, 1e30f, 50, 70, 90}, Softmax);
    for (float y : big) EXPECT_EQ(y, big[0]);
    // Softmax at n = 9 takes the vector path for 8 elements and the tail
    // for one; compare with the reference as well.
    const std::vector<float> in = {-60, -3, 0, 0.5f, 1, 2, 7, 20, 49};
    expect_same(run_activation(in, Softmax).data(), ref_activation(in, Softmax).data(), 9, "softmax");
}

TEST(Activations, IdentityAndZeroLength) {
    const std::vector<float> in = {1.0f, kNaN, -0.0f, 3.5f, 1e30f};
    for (int kind : {0, 7, -1, 6}) {
        expect_same(run_activation(in, kind).data(), in.data(), 5, "in place");
        std::vector<float> out(5, 9.0f);
        rnn_compute_activation_c(out.data(), in.data(), 5, kind);
        expect_same(out.data(), in.data(), 5, "copy");
    }
    for (int kind : {0, 1, 2, 3, 4, 5, 9}) {
        for (int n : {0, -3}) {
            std::vector<float> out(4, 9.0f);
            rnn_compute_activation_c(out.data(), in.data(), n, kind);
            for (float y : out) EXPECT_EQ(y, 9.0f) << "kind " << kind << " n " << n;
        }
    }
}

TEST(Activations, SwishAroundBufferCapacity) {
    std::mt19937 rng(5);
    for (int n : {4095, 4096, 4097, 9000}) {
        const std::vector<float> in = random_floats(rng, n, -8.0f, 8.0f);
        expect_same(run_activation(in, Swish).data(), ref_activation(in, Swish).data(), n, "swish in place");
        std::vector<float> out((size_t)n, kNaN);
        rnn_compute_activation_c(out.data(), in.data(), n, Swish);
        expect_same(out.data(), ref_activation(in, Swish).data(), n, "swish");
    }
}

// ====================================== dense, GRU, GLU and 1-D convolution

std::vector<float> ref_gru(const TestMatrix &input, const TestMatrix &recurrent, const std::vector<float> &hidden,
                           const std::vector<float> &in) {
    const int N = recurrent.cols;
    std::vector<float> a = ref_linear(input, in), b = ref_linear(recurrent, hidden);
    std::vector<float> h((size_t)N);
    for (int i = 0; i < N; i++) {
        const float z = ref_sigmoid(a[i] + b[i]);
        const float r = ref_sigmoid(a[N + i] + b[N + i]);
        const float c = ref_tanh(b[2 * N + i] * r + a[2 * N + i]);
        h[i] = (1.0f - z) * c + hidden[i] * z;
    }
    return h;
}

TEST(GruLayer, MatchesScalarReference) {
    struct Case {
        const char *name;
        Form form;
        int inputs, N;
        bool diag;
    } cases[] = {
        {"dense f32 N=5", DenseF32, 7, 5, true},    {"dense f32 N=16", DenseF32, 12, 16, false},
        {"sparse f32 N=8", SparseF32, 16, 8, true}, {"sparse f32 N=24", SparseF32, 20, 24, true},
        {"dense i8 N=8", DenseI8, 12, 8, true},     {"sparse i8 N=16", SparseI8, 8, 16, false},
    };
    std::mt19937 rng(99);
    for (const Case &c : cases) {
        TestMatrix wi = random_matrix(rng, c.form, 3 * c.N, c.inputs, true, false);
        TestMatrix wr = random_matrix(rng, c.form, 3 * c.N, c.N, true, c.diag);
        const MatrixLayer li = wi.bind(), lr = wr.bind();
        std::vector<float> hidden = random_floats(rng, c.N);
        for (int frame = 0; frame < 3; frame++) {
            const std::vector<float> in = random_floats(rng, c.inputs);
            const std::vector<float> want = ref_gru(wi, wr, hidden, in);
            rnn_compute_generic_gru(&li, &lr, hidden.data(), in.data(), 0);
            expect_same(hidden.data(), want.data(), c.N, std::string(c.name) + " frame " + std::to_string(frame));
        }
    }
}

TEST(GruLayer, ZeroWeightsHalveTheState) {
    const int N = 6;
    std::vector<float> zeros(3 * N * N, 0.0f), zero_bias(3 * N, 0.0f);
    MatrixLayer unbound{};
    unbound.input_count = N;
    unbound.output_count = 3 * N;
    MatrixLayer zero = unbound;
    zero.weights_f32 = zeros.data();
    zero.bias_vec = zero_bias.data();
    zero.diag_vec = zero_bias.data();
    for (const MatrixLayer *layer : {&unbound, &zero}) {
        std::vector<float> hidden = {1.0f, -2.0f, 0.75f, 3.0f, -0.5f, 8.0f};
        const std::vector<float> in(N, 0.3f);
        for (int frame = 0; frame < 3; frame++) {
            std::vector<float> want = hidden;
            for (auto &v : want) v *= 0.5f;
            rnn_compute_generic_gru(layer, layer, hidden.data(), in.data(), 0);
            expect_same(hidden.data(), want.data(), N, "halving");
        }
    }
}

TEST(GruLayer, DiagonalOnlyRecurrence) {
    const int N = 5;
    std::mt19937 rng(3);
    TestMatrix wi = random_matrix(rng, DenseF32, 3 * N, 4, true, false);
    TestMatrix wr;
    wr.rows = 3 * N;
    wr.cols = N;
    wr.diag = random_floats(rng, 3 * N);
    const MatrixLayer li = wi.bind(), lr = wr.bind();
    std::vector<float> hidden = random_floats(rng, N);
    const std::vector<float> in = random_floats(rng, 4);
    const std::vector<float> a = ref_linear(wi, in);
    std::vector<float> want((size_t)N);
    for (int i = 0; i < N; i++) {
        const float z = ref_sigmoid(a[i] + wr.diag[i] * hidden[i]);
        const float r = ref_sigmoid(a[N + i] + wr.diag[N + i] * hidden[i]);
        const float c = ref_tanh(wr.diag[2 * N + i] * hidden[i] * r + a[2 * N + i]);
        want[i] = (1.0f - z) * c + hidden[i] * z;
    }
    rnn_compute_generic_gru(&li, &lr, hidden.data(), in.data(), 0);
    expect_same(hidden.data(), want.data(), N, "diagonal only");
}

TEST(GruLayer, InputMayBeTheState) {
    const int N = 8;
    std::mt19937 rng(4);
    TestMatrix wi = random_matrix(rng, SparseF32, 3 * N, N, true, false);
    TestMatrix wr = random_matrix(rng, SparseF32, 3 * N, N, true, true);
    const MatrixLayer li = wi.bind(), lr = wr.bind();
    std::vector<float> hidden = random_floats(rng, N);
    const std::vector<float> want = ref_gru(wi, wr, hidden, hidden);
    rnn_compute_generic_gru(&li, &lr, hidden.data(), hidden.data(), 0);
    expect_same(hidden.data(), want.data(), N, "in == hidden");
}

TEST(DenseLayer, ActivationOfTheProduct) {
    std::mt19937 rng(11);
    TestMatrix m = random_matrix(rng, DenseF32, 21, 10, true, false);
    const MatrixLayer layer = m.bind();
    const std::vector<float> in = random_floats(rng, 10);
    for (int kind : {Identity, Sigmoid, Tanh, Softmax}) {
        std::vector<float> out(21, kNaN);
        rnn_compute_generic_dense(&layer, out.data(), in.data(), kind, 0);
        expect_same(out.data(), ref_activation(ref_linear(m, in), kind).data(), 21, "dense");
    }
}

TEST(GluLayer, GatesInPlaceAndOutOfPlace) {
    std::mt19937 rng(12);
    TestMatrix m = random_matrix(rng, DenseF32, 9, 9, true, false);
    const MatrixLayer layer = m.bind();
    const std::vector<float> in = random_floats(rng, 9);
    std::vector<float> want = ref_activation(ref_linear(m, in), Sigmoid);
    for (int i = 0; i < 9; i++) want[i] = in[i] * want[i];
    std::vector<float> out(9, kNaN);
    rnn_compute_glu(&layer, out.data(), in.data());
    expect_same(out.data(), want.data(), 9, "glu");
    std::vector<float> inplace = in;
    rnn_compute_glu(&layer, inplace.data(), inplace.data());
    expect_same(inplace.data(), want.data(), 9, "glu in place");
}

// An identity matrix over the window makes the output show the window.
TEST(Conv1dLayer, WindowAndHistory) {
    const int F = 3, W = 3 * F;
    std::vector<float> eye((size_t)W * W, 0.0f);
    for (int i = 0; i < W; i++) eye[(size_t)i * W + i] = 1.0f;
    MatrixLayer m{};
    m.weights_f32 = eye.data();
    m.input_count = W;
    m.output_count = W;
    const std::vector<float> x1 = {1, 2, 3}, x2 = {4, 5, 6}, x3 = {7, 8, 9};
    std::vector<float> history(2 * F, 0.0f), out(W);
    rnn_compute_generic_conv1d(&m, out.data(), history.data(), x1.data(), F, Identity, 0);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 3}));
    rnn_compute_generic_conv1d(&m, out.data(), history.data(), x2.data(), F, Identity, 0);
    rnn_compute_generic_conv1d(&m, out.data(), history.data(), x3.data(), F, Identity, 0);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(history, (std::vector<float>{4, 5, 6, 7, 8, 9}));

    // One-frame kernel: the memory is neither read nor written.
    const float eye3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.weights_f32 = eye3;
    m.input_count = F;
    m.output_count = F;
    std::vector<float> untouched = {kNaN, 5.0f};
    rnn_compute_generic_conv1d(&m, out.data(), untouched.data(), x2.data(), F, Identity, 0);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_TRUE(std::isnan(untouched[0]));
    EXPECT_EQ(untouched[1], 5.0f);
}

TEST(Conv1dLayer, MatchesReferenceWithActivation) {
    std::mt19937 rng(13);
    const int F = 65, W = 3 * F;
    TestMatrix m = random_matrix(rng, DenseF32, 128, W, true, false);
    const MatrixLayer layer = m.bind();
    std::vector<float> history(2 * F, 0.0f), window((size_t)W, 0.0f);
    for (int frame = 0; frame < 4; frame++) {
        const std::vector<float> in = random_floats(rng, F, -3.0f, 3.0f);
        std::copy(window.begin() + F, window.end(), window.begin());
        std::copy(in.begin(), in.end(), window.begin() + 2 * F);
        std::vector<float> out(128);
        rnn_compute_generic_conv1d(&layer, out.data(), history.data(), in.data(), F, Tanh, 0);
        expect_same(out.data(), ref_activation(ref_linear(m, window), Tanh).data(), 128, "conv1d");
        expect_same(history.data(), window.data() + F, 2 * F, "conv1d history");
    }
}

// ======================================================= 2-D convolution

struct Conv2dCase {
    int cin, cout, kt, kh, height, stride;
    bool bias;
    int act;
};

// Plain evaluation of one call; `window` holds the kt frames, oldest first.
std::vector<float> ref_conv2d(const Conv2dCase &c, const std::vector<float> &w, const std::vector<float> &bias,
                              const std::vector<float> &window, std::vector<float> out) {
    const int P = c.height + c.kh - 1, F = c.cin * P;
    auto W = [&](int i, int j, int k, int l) { return w[(((size_t)i * c.cin + j) * c.kt + k) * c.kh + l]; };
    auto X = [&](int k, int idx) { return window[(size_t)k * F + idx]; };
    for (int i = 0; i < c.cout; i++) {
        float *row = out.data() + (size_t)i * c.stride;
        for (int h = 0; h < c.height; h++) row[h] = 0.0f;
        for (int j = 0; j < c.cin; j++) {
            if (c.kt == 3 && c.kh == 3) {
                for (int h = 0; h < c.height; h++) {
                    float t = 0.0f;
                    bool first = true;
                    for (int k = 0; k < 3; k++)
                        for (int l = 0; l < 3; l++) {
                            const float p = X(k, j * P + h + l) * W(i, j, k, l);
                            t = first ? p : t + p;
                            first = false;
                        }
                    row[h] = t + row[h];
                }
            } else {
                for (int k = 0; k < c.kt; k++)
                    for (int l = 0; l < c.kh; l++)
                        for (int h = 0; h < c.height; h++) row[h] = X(k, j * P + h + l) * W(i, j, k, l) + row[h];
            }
        }
        if (!bias.empty())
            for (int h = 0; h < c.height; h++) row[h] += bias[i];
        std::vector<float> r(row, row + c.height);
        r = ref_activation(r, c.act);
        std::copy(r.begin(), r.end(), row);
    }
    return out;
}

TEST(Conv2dLayer, MatchesReferenceOverSeveralFrames) {
    const Conv2dCase cases[] = {
        {2, 3, 3, 3, 7, 9, true, Tanh},       {1, 2, 3, 3, 4, 4, false, Identity}, {3, 2, 2, 5, 9, 12, true, Relu},
        {2, 2, 1, 3, 6, 6, true, Sigmoid},    {1, 1, 4, 2, 1, 1, false, Identity}, {2, 4, 3, 2, 13, 15, true, Swish},
        {3, 1, 3, 3, 16, 16, true, Identity},
    };
    std::mt19937 rng(21);
    for (const Conv2dCase &c : cases) {
        const int P = c.height + c.kh - 1, F = c.cin * P;
        const std::vector<float> w = random_floats(rng, c.cout * c.cin * c.kt * c.kh);
        const std::vector<float> bias = c.bias ? random_floats(rng, c.cout) : std::vector<float>();
        const Conv2dWeights filter{c.bias ? bias.data() : nullptr, w.data(), c.cin, c.cout, c.kt, c.kh};
        std::vector<float> history((size_t)(c.kt - 1) * F + 1, 0.0f);
        history.back() = 42.0f;  // guard past the memory
        std::vector<float> window((size_t)c.kt * F, 0.0f);
        const std::string what = "cin " + std::to_string(c.cin) + " kt " + std::to_string(c.kt) + " kh " +
                                 std::to_string(c.kh) + " height " + std::to_string(c.height);
        for (int frame = 0; frame < 4; frame++) {
            const std::vector<float> in = random_floats(rng, F);
            std::copy(window.begin() + F, window.end(), window.begin());
            std::copy(in.begin(), in.end(), window.end() - F);
            std::vector<float> out((size_t)c.cout * c.stride, 77.0f);
            const std::vector<float> want = ref_conv2d(c, w, bias, window, out);
            rnn_compute_conv2d_c(&filter, out.data(), history.data(), in.data(), c.height, c.stride, c.act);
            expect_same(out.data(), want.data(), (int)out.size(), what);
            expect_same(history.data(), window.data() + F, (c.kt - 1) * F, what + " history");
            EXPECT_EQ(history.back(), 42.0f);
        }
    }
}

TEST(Conv2dLayer, CopyFilterAndMemory) {
    // 3x3, two input channels, one output channel: W[0][1][2][0] = 1 copies
    // channel 1 of the new frame.
    const int height = 5, P = height + 2, F = 2 * P;
    std::vector<float> w(2 * 9, 0.0f);
    w[9 + 2 * 3 + 0] = 1.0f;
    const float bias[1] = {0.5f};
    const Conv2dWeights filter{bias, w.data(), 2, 1, 3, 3};
    std::vector<float> history(2 * F, 0.0f);
    std::vector<std::vector<float>> frames;
    for (int f = 0; f < 3; f++) {
        std::vector<float> in((size_t)F);
        for (int e = 0; e < F; e++) in[e] = (float)(100 * f + e);
        frames.push_back(in);
        std::vector<float> out(height);
        rnn_compute_conv2d_c(&filter, out.data(), history.data(), in.data(), height, height, Identity);
        for (int h = 0; h < height; h++) EXPECT_EQ(out[h], in[P + h] + 0.5f);
    }
    for (int e = 0; e < F; e++) {
        EXPECT_EQ(history[e], frames[1][e]);
        EXPECT_EQ(history[F + e], frames[2][e]);
    }
    // Without output channels the memory still advances.
    const Conv2dWeights none{nullptr, w.data(), 2, 0, 3, 3};
    rnn_compute_conv2d_c(&none, nullptr, history.data(), frames[0].data(), height, height, Identity);
    for (int e = 0; e < F; e++) EXPECT_EQ(history[F + e], frames[0][e]);
}

// ============================================================ alignment

// Copies an array into a byte buffer at the given offset; the result is
// what a model blob with arrays at odd offsets hands to the kernels.
struct Shifted {
    std::vector<unsigned char> bytes;
    template <class T>
    const T *place(const std::vector<T> &v, int offset, const void *bound) {
        if (!bound) return nullptr;
        bytes.assign(v.size() * sizeof(T) + (size_t)offset + 1, 0xcd);
        memcpy(bytes.data() + offset, v.data(), v.size() * sizeof(T));
        return reinterpret_cast<const T *>(bytes.data() + offset);
    }
};

struct ShiftedLayer {
    Shifted bias, subias, w8, wf, index, diag, scale;
    MatrixLayer layer;
    ShiftedLayer(TestMatrix &m, int offset) {
        layer = m.bind();
        layer.bias_vec = bias.place(m.bias, offset, layer.bias_vec);
        layer.subias_vec = subias.place(m.subias, offset + 1, layer.subias_vec);
        layer.weights_i8 = w8.place(m.w8_packed, offset, layer.weights_i8);
        layer.weights_f32 = wf.place(m.wf_packed, offset + 2, layer.weights_f32);
        layer.block_index = index.place(m.index, offset, layer.block_index);
        layer.diag_vec = diag.place(m.diag, offset + 1, layer.diag_vec);
        layer.scale_vec = scale.place(m.scale, offset, layer.scale_vec);
    }
};

TEST(Alignment, LayersReadArraysAtAnyByteOffset) {
    std::mt19937 rng(31);
    for (int offset : {1, 3}) {
        for (Form form : {DenseF32, SparseF32, DenseI8, SparseI8}) {
            TestMatrix m = random_matrix(rng, form, 24, 8, true, true);
            const std::vector<float> in = random_floats(rng, 8);
            ShiftedLayer s(m, offset);
            expect_same(run_linear(s.layer, in).data(), ref_linear(m, in).data(), 24,
                        "form " + std::to_string(form) + " offset " + std::to_string(offset));
        }
        // Odd sizes reach the scalar tails.
        TestMatrix odd = random_matrix(rng, DenseF32, 7, 5, true, false);
        const std::vector<float> in5 = random_floats(rng, 5);
        ShiftedLayer so(odd, offset);
        expect_same(run_linear(so.layer, in5).data(), ref_linear(odd, in5).data(), 7, "dense 7x5");

        TestMatrix wi = random_matrix(rng, SparseF32, 24, 8, true, false);
        TestMatrix wr = random_matrix(rng, SparseI8, 24, 8, true, true);
        ShiftedLayer si(wi, offset), sr(wr, offset);
        std::vector<float> hidden = random_floats(rng, 8);
        const std::vector<float> in = random_floats(rng, 8);
        const std::vector<float> want = ref_gru(wi, wr, hidden, in);
        rnn_compute_generic_gru(&si.layer, &sr.layer, hidden.data(), in.data(), 0);
        expect_same(hidden.data(), want.data(), 8, "gru");

        for (int kt : {3, 2}) {
            const Conv2dCase c{2, 2, kt, 3, 6, 6, true, Identity};
            const int F = 2 * (6 + 2);
            const std::vector<float> w = random_floats(rng, 2 * 2 * kt * 3), bias = random_floats(rng, 2);
            Shifted sw, sb;
            const Conv2dWeights filter{
                sb.place(bias, offset, bias.data()), sw.place(w, offset + 2, w.data()), 2, 2, kt, 3};
            std::vector<float> history((size_t)(kt - 1) * F, 0.0f), window((size_t)kt * F, 0.0f);
            const std::vector<float> x = random_floats(rng, F);
            std::copy(x.begin(), x.end(), window.end() - F);
            std::vector<float> out(12);
            rnn_compute_conv2d_c(&filter, out.data(), history.data(), x.data(), 6, 6, Identity);
            expect_same(out.data(), ref_conv2d(c, w, bias, window, std::vector<float>(12)).data(), 12, "conv2d");
        }
    }
}

}  // namespace

// ============================================================ int8 variants

// Inputs for the int8 kernels: in range, beyond [-1, 1], non-finite, and
// the exact quantisation ties 127 x = k + 0.5 with their neighbours.
std::vector<float> int8_inputs(std::mt19937 &rng, int n) {
    std::vector<float> v = random_floats(rng, n, -1.5f, 1.5f);
    const float special[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, -0.0f, 1e-40f, 1.0f, -1.0f, 3.0f};
    std::uniform_int_distribution<int> pick(0, 3);
    for (int j = 0; j < n; j++) {
        const int kind = pick(rng);
        if (kind == 0) v[j] = special[rng() % 10];
        if (kind == 1) {
            // A tie: 127 * x rounds to exactly k + 0.5 (or its neighbour).
            const int k = (int)(rng() % 261) - 130;
            float x = ((float)k + 0.5f) / 127.0f;
            while (127.0f * x < (float)k + 0.5f) x = std::nextafter(x, kInf);
            while (127.0f * x > (float)k + 0.5f) x = std::nextafter(x, -kInf);
            for (int s = (int)(rng() % 3); s > 0; s--) x = std::nextafter(x, (rng() & 1) ? kInf : -kInf);
            v[j] = x;
        }
    }
    return v;
}

// Every int8 product variant the processor has gives the scalar
// reference's result bit for bit, for dense and sparse layouts (empty
// blocks, shuffled and repeated positions, counts not a multiple of the
// unrolling), on inputs outside [-1, 1] and with the arrays at odd byte
// offsets.
TEST(LinearKernels, Int8VariantsMatchReferenceBitForBit) {
    const std::vector<const MatrixKernels *> variants = supported_tables(matrix_kernel_table);
    std::mt19937 rng(2024);
    struct Shape {
        Form form;
        int rows, cols;
    };
    const Shape shapes[] = {{DenseI8, 8, 4},     {DenseI8, 8, 12},   {DenseI8, 16, 16},  {DenseI8, 24, 20},
                            {DenseI8, 40, 68},   {DenseI8, 64, 384}, {DenseI8, 8, 2048}, {SparseI8, 8, 4},
                            {SparseI8, 16, 20},  {SparseI8, 40, 37}, {SparseI8, 96, 64}, {SparseI8, 144, 384},
                            {SparseI8, 16, 2048}};
    for (const Shape &shape : shapes) {
        for (int shift : {0, 1, 3}) {
            TestMatrix m = random_matrix(rng, shape.form, shape.rows, shape.cols, rng() % 2 == 0, false);
            if (m.sparse) {
                // Counts 0..n with repeats; the first block always empty.
                const int groups = shape.cols / 4;
                for (size_t b = 0; b < m.pattern.size(); b++) {
                    auto &block = m.pattern[b];
                    block.clear();
                    const int count = b == 0 ? 0 : (int)(rng() % (unsigned)(groups + 6));
                    for (int e = 0; e < count; e++) block.push_back(4 * (int)(rng() % (unsigned)groups));
                }
            }
            // Full-range weights, including the extremes.
            for (auto &w : m.w8) w = (int)(rng() % 256) - 128;
            m.w8[0] = -128;
            m.w8[1] = 127;
            const ShiftedLayer shifted(m, shift);
            const std::vector<float> in = int8_inputs(rng, shape.cols);
            const std::vector<float> want = ref_linear(m, in);
            for (const MatrixKernels *variant : variants) {
                std::vector<float> got((size_t)shape.rows + 8, kNaN);
                compute_linear(*variant, &shifted.layer, got.data(), in.data());
                expect_same(got.data(), want.data(), shape.rows,
                            std::string(m.sparse ? "sparse " : "dense ") + std::to_string(shape.rows) + "x" +
                                std::to_string(shape.cols) + " shift " + std::to_string(shift) + " variant " +
                                variant->name);
                for (int k = shape.rows; k < shape.rows + 8; k++)
                    ASSERT_TRUE(std::isnan(got[k])) << "wrote past the end";
            }
        }
    }
}

// An identity int8 layer with scale 1 reads back the quantised bytes: every
// variant quantises a sweep of ties, their neighbours and special values as
// the double-precision definition does.
TEST(LinearKernels, Int8QuantisationSweepInEveryVariant) {
    const std::vector<const MatrixKernels *> variants = supported_tables(matrix_kernel_table);
    std::vector<float> sweep;
    for (int k = -135; k <= 135; k++) {
        float x = ((float)k + 0.5f) / 127.0f;
        for (int s = 0; s < 4; s++) x = std::nextafter(x, -kInf);
        for (int s = 0; s < 9; s++, x = std::nextafter(x, kInf)) sweep.push_back(x);
        sweep.push_back((float)k / 127.0f);
    }
    for (float x : {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-45f, -1e-45f, 1e-38f, 2e9f, -2e9f, 3e38f, -3e38f})
        sweep.push_back(x);
    std::mt19937 rng(99);
    const std::vector<float> extra = random_floats(rng, 2000, -1.2f, 1.2f);
    sweep.insert(sweep.end(), extra.begin(), extra.end());

    const int n = 256;
    TestMatrix id;
    id.rows = id.cols = n;
    id.w8.assign((size_t)n * n, 0);
    for (int i = 0; i < n; i++) id.w8[(size_t)i * n + i] = 1;
    id.scale.assign(n, 1.0f);
    const MatrixLayer layer = id.bind();
    for (size_t start = 0; start < sweep.size(); start += n) {
        std::vector<float> in((size_t)n, 0.0f);
        for (int j = 0; j < n && start + j < sweep.size(); j++) in[j] = sweep[start + j];
        for (const MatrixKernels *variant : variants) {
            std::vector<float> out((size_t)n, kNaN);
            compute_linear(*variant, &layer, out.data(), in.data());
            for (int j = 0; j < n; j++)
                ASSERT_EQ(out[j], (float)ref_quantize(in[j])) << "x = " << in[j] << " variant " << variant->name;
        }
    }
}
