// Network evaluation: against an independent double-precision evaluation of
// the weight arrays, its memories, its output ranges, the int8 path and
// weights at odd byte offsets.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/layer.h"
#include "engine/layers.h"
#include "engine/network.h"
#include "model/builtin.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

namespace {

std::vector<float> features_for(int frame, float spread = 3.0f) {
    std::vector<float> f(FEATURE_COUNT);
    uint32_t s = 2246822519u * (uint32_t)(frame + 7);
    for (float &v : f) {
        s = s * 1664525u + 1013904223u;
        v = ((float)(s >> 8) / 16777216.0f - 0.5f) * 2.0f * spread;
    }
    return f;
}

struct Output {
    float gains[BAND_COUNT];
    float vad;
};

// A bound network with its own zeroed memories.
struct Net {
    DenoiseNetwork network;
    NetworkState state;
    explicit Net(const WeightEntry *list) {
        memset(&state, 0, sizeof state);
        ok = init_quelnix(&network, list) == 0;
    }
    Output step(const std::vector<float> &f) {
        Output o;
        compute_rnn(&network, &state, o.gains, &o.vad, f.data(), 0);
        return o;
    }
    bool ok;
};

// ------------------------------------------------ double-precision model

const WeightEntry *find(const WeightEntry *list, const std::string &name) {
    for (; list->label != nullptr; ++list)
        if (name == list->label) return list;
    return nullptr;
}

std::vector<double> floats(const WeightEntry *list, const std::string &name) {
    const WeightEntry *e = find(list, name);
    std::vector<double> v;
    if (e == nullptr) return v;
    const unsigned char *p = (const unsigned char *)e->content;
    for (int i = 0; i < e->byte_count / 4; ++i) {
        float x;
        memcpy(&x, p + 4 * i, 4);
        v.push_back(x);
    }
    return v;
}

// W[i][j] as a row-major outputs x inputs matrix, read from the float form
// (dense column-major, or 8x4 blocks of a full index).
std::vector<double> matrix(const WeightEntry *list, const std::string &name, int inputs, int outputs, bool blocks) {
    std::vector<double> raw = floats(list, name), w((size_t)inputs * (size_t)outputs);
    for (int i = 0; i < outputs; ++i)
        for (int j = 0; j < inputs; ++j) {
            size_t at = blocks ? ((size_t)(i / 8) * (size_t)(inputs / 4) + (size_t)(j / 4)) * 32 + (size_t)(j % 4) * 8 +
                                     (size_t)(i % 8)
                               : (size_t)j * (size_t)outputs + (size_t)i;
            w[(size_t)i * (size_t)inputs + (size_t)j] = raw[at];
        }
    return w;
}

std::vector<double> affine(const std::vector<double> &w, const std::vector<double> &b, const std::vector<double> &x) {
    size_t inputs = x.size(), outputs = b.size();
    std::vector<double> y(b);
    for (size_t i = 0; i < outputs; ++i)
        for (size_t j = 0; j < inputs; ++j) y[i] += w[i * inputs + j] * x[j];
    return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + exp(-x)); }

struct Reference {
    struct Gru {
        std::vector<double> wi, bi, wr, br, diag, h;
    };
    std::vector<double> w1, b1, w2, b2, wd, bd, wv, bv, hist1, hist2;
    Gru gru[3];

    explicit Reference(const WeightEntry *list) {
        w1 = matrix(list, "conv1_weights_float", 195, 128, false);
        b1 = floats(list, "conv1_bias");
        w2 = matrix(list, "conv2_weights_float", 384, 384, false);
        b2 = floats(list, "conv2_bias");
        for (int n = 0; n < 3; ++n) {
            std::string p = "gru" + std::to_string(n + 1);
            gru[n].wi = matrix(list, p + "_input_weights_float", 384, 1152, true);
            gru[n].bi = floats(list, p + "_input_bias");
            gru[n].wr = matrix(list, p + "_recurrent_weights_float", 384, 1152, true);
            gru[n].br = floats(list, p + "_recurrent_bias");
            gru[n].diag = floats(list, p + "_recurrent_weights_diag");
            gru[n].h.assign(384, 0.0);
        }
        wd = matrix(list, "dense_out_weights_float", 1536, 32, false);
        bd = floats(list, "dense_out_bias");
        wv = matrix(list, "vad_dense_weights_float", 1536, 1, false);
        bv = floats(list, "vad_dense_bias");
        hist1.assign(130, 0.0);
        hist2.assign(256, 0.0);
    }

    std::vector<double> step(const std::vector<float> &f) {
        std::vector<double> win(hist1);
        win.insert(win.end(), f.begin(), f.end());
        hist1.assign(win.begin() + 65, win.end());
        std::vector<double> t = affine(w1, b1, win);
        for (double &v : t) v = tanh(v);
        win = hist2;
        win.insert(win.end(), t.begin(), t.end());
        hist2.assign(win.begin() + 128, win.end());
        std::vector<double> x = affine(w2, b2, win);
        for (double &v : x) v = tanh(v);
        std::vector<double> joined = x;
        for (Gru &g : gru) {
            std::vector<double> a = affine(g.wi, g.bi, x), b = affine(g.wr, g.br, g.h);
            for (size_t i = 0; i < 1152; ++i) b[i] += g.diag[i] * g.h[i % 384];
            std::vector<double> h(384);
            for (size_t i = 0; i < 384; ++i) {
                double z = sigmoid(a[i] + b[i]), r = sigmoid(a[384 + i] + b[384 + i]);
                double c = tanh(b[768 + i] * r + a[768 + i]);
                h[i] = (1 - z) * c + z * g.h[i];
            }
            g.h = h;
            x = h;
            joined.insert(joined.end(), h.begin(), h.end());
        }
        std::vector<double> out = affine(wd, bd, joined);
        out.push_back(affine(wv, bv, joined)[0]);
        for (double &v : out) v = sigmoid(v);
        return out;
    }
};

double max_difference(const Output &o, const std::vector<double> &ref) {
    double worst = 0;
    for (int i = 0; i < BAND_COUNT; ++i) worst = std::max(worst, fabs(o.gains[i] - ref[(size_t)i]));
    return std::max(worst, fabs(o.vad - ref[BAND_COUNT]));
}

double max_difference(const Output &a, const Output &b) {
    double worst = fabs(a.vad - b.vad);
    for (int i = 0; i < BAND_COUNT; ++i) worst = std::max(worst, (double)fabs(a.gains[i] - b.gains[i]));
    return worst;
}

bool same_bits(const Output &a, const Output &b) { return memcmp(&a, &b, sizeof a) == 0; }

// ------------------------------------------------------------- the tests

// The first frame of a fresh state sees two frames of zeros before f and
// zero GRU states; later frames see this frame's memories and the dense
// layers the new GRU states. The reference models exactly that.
TEST(ComputeRnn, MatchesAnIndependentEvaluation) {
    Net net(quelnix_arrays);
    ASSERT_TRUE(net.ok);
    Reference ref(quelnix_arrays);
    for (int frame = 0; frame < 12; ++frame) {
        std::vector<float> f = features_for(frame);
        Output o = net.step(f);
        // The activations are rational approximations evaluated with a
        // reciprocal estimate of relative error up to 1.5 * 2^-12; a wiring
        // or layout fault moves the outputs by orders of magnitude more.
        EXPECT_LT(max_difference(o, ref.step(f)), 1e-3) << "frame " << frame;
    }
}

TEST(ComputeRnn, AdvancesItsMemoriesOnly) {
    Net net(quelnix_arrays);
    std::vector<float> f = features_for(3);
    std::vector<float> f_copy = f;
    DenoiseNetwork bound = net.network;
    Output first = net.step(f);
    NetworkState after_one = net.state;
    Output second = net.step(f);
    EXPECT_FALSE(same_bits(first, second)) << "the second call must see the first call's memories";
    EXPECT_EQ(f, f_copy);
    EXPECT_EQ(memcmp(&bound, &net.network, sizeof bound), 0);
    // Histories: the newest frame of conv1's memory is f itself.
    EXPECT_EQ(memcmp(after_one.conv1_history + 65, f.data(), 65 * sizeof(float)), 0);
    for (int i = 0; i < 65; ++i) EXPECT_EQ(after_one.conv1_history[i], 0.0f);
}

TEST(ComputeRnn, OutputsStayInTheUnitInterval) {
    Net net(quelnix_arrays);
    for (int frame = 0; frame < 40; ++frame) {
        float spread = frame < 20 ? 3.0f : 1e4f * (float)(frame - 19);
        Output o = net.step(features_for(frame, spread));
        for (float g : o.gains) {
            ASSERT_GE(g, 0.0f) << frame;
            ASSERT_LE(g, 1.0f) << frame;
        }
        ASSERT_GE(o.vad, 0.0f);
        ASSERT_LE(o.vad, 1.0f);
    }
}

// conv2 and the six GRU matrices without float weights run on their int8
// forms, which approximate the float ones. The tolerance comes from the
// measured difference over 200 frames: 1.4e-3 (conv2 only) and 2.2e-3
// (conv2 and GRUs) with the initial model, 0.01-0.02 with trained models,
// whose larger weights lose more to rounding; 0.05 leaves
// room for later models while a kernel fault (a lost sub-bias, a wrong block
// order) moves the outputs by far more.
TEST(ComputeRnn, Int8PathIsCloseToTheFloatPath) {
    Bytes without_conv2 = blob_from_list(
        quelnix_arrays, [](const WeightEntry &e) { return strcmp(e.label, "conv2_weights_float") != 0; });
    Bytes all_int8 = blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); });
    for (const Bytes *blob : {&without_conv2, &all_int8}) {
        WeightEntry *list;
        ASSERT_GT(rnn_parse_weights(&list, blob->data(), (int)blob->size()), 0);
        Net fl(quelnix_arrays), q(list);
        ASSERT_TRUE(q.ok);
        EXPECT_EQ(q.network.conv2_layer.weights_f32, nullptr);
        EXPECT_NE(q.network.conv2_layer.weights_i8, nullptr);
        double worst = 0;
        bool differs = false;
        for (int frame = 0; frame < 200; ++frame) {
            std::vector<float> f = features_for(frame);
            Output a = fl.step(f), b = q.step(f);
            worst = std::max(worst, max_difference(a, b));
            differs = differs || !same_bits(a, b);
        }
        EXPECT_TRUE(differs) << "the int8 kernels did not run";
        EXPECT_LT(worst, 0.05) << (blob == &all_int8 ? "all int8" : "conv2 int8");
        RecordProperty(blob == &all_int8 ? "max_diff_all_int8" : "max_diff_conv2_int8", std::to_string(worst));
        printf("int8 vs float, %s: max |difference| %.3g over 200 frames\n",
               blob == &all_int8 ? "conv2 and GRUs" : "conv2 only", worst);
        free(list);
    }
}

TEST(ComputeRnn, Conv1WithoutWeightsGivesItsActivatedBias) {
    std::vector<WeightEntry> list = copy_list(quelnix_arrays);
    list.erase(list.begin());  // conv1_weights_float
    DenoiseNetwork network;
    ASSERT_EQ(init_quelnix(&network, list.data()), 0);
    float history[130] = {};
    float out[128];
    std::vector<float> f = features_for(1);
    rnn_compute_generic_conv1d(&network.conv1_layer, out, history, f.data(), 65, Tanh, 0);
    const float *bias = (const float *)list[0].content;
    ASSERT_STREQ(list[0].label, "conv1_bias");
    // Tolerance: the rational tanh with its reciprocal estimate.
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(out[i], tanh((double)bias[i]), 5e-4 * fabs(bias[i]) + 1e-6) << i;
    // The whole network still runs.
    Net net(list.data());
    Output o = net.step(f);
    EXPECT_GE(o.vad, 0.0f);
}

// Arrays at odd byte offsets (data areas 1 to 3 bytes longer than their
// arrays) bind and evaluate to the same bits as the aligned built-in arrays,
// on the float path and on the int8 path. Under the alignment sanitizer this
// also shows that no kernel dereferences a misaligned pointer.
TEST(ComputeRnn, ArraysAtOddOffsetsGiveIdenticalResults) {
    auto odd = [](int i) { return 1 + i % 3; };
    Bytes shifted = blob_from_list(quelnix_arrays, nullptr, odd);
    Bytes int8_aligned =
        blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); });
    Bytes int8_shifted = blob_from_list(
        quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); }, odd);
    const Bytes *pairs[][2] = {{nullptr, &shifted}, {&int8_aligned, &int8_shifted}};
    for (auto &pair : pairs) {
        WeightEntry *a_list = nullptr, *b_list = nullptr;
        if (pair[0] != nullptr) {
            ASSERT_GT(rnn_parse_weights(&a_list, pair[0]->data(), (int)pair[0]->size()), 0);
        }
        ASSERT_GT(rnn_parse_weights(&b_list, pair[1]->data(), (int)pair[1]->size()), 0);
        int misaligned = 0;
        for (const WeightEntry *e = b_list; e->label != nullptr; ++e) misaligned += (uintptr_t)e->content % 4 != 0;
        EXPECT_GE(misaligned, 30);
        Net a(a_list != nullptr ? a_list : quelnix_arrays), b(b_list);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok);
        for (int frame = 0; frame < 10; ++frame) {
            std::vector<float> f = features_for(frame);
            ASSERT_TRUE(same_bits(a.step(f), b.step(f))) << "frame " << frame;
        }
        free(a_list);
        free(b_list);
    }
}

}  // namespace
