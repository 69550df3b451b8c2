// Many states in one call: quelnix_process_frames against separate
// quelnix_process_frame calls, bit for bit, and the built-in int8 handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "denoise/state.h"
#include "engine/layer.h"
#include "frame_fixture.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"
#include "model_blobs.h"
#include "stack_depth.h"

namespace {

using StatePtr = std::unique_ptr<DenoiserState, decltype(&quelnix_destroy)>;

StatePtr make_state(DenoiserModel *model) { return StatePtr(quelnix_create(model), quelnix_destroy); }

// A copy of a state (states are flat records).
StatePtr clone(const DenoiserState *st) {
    StatePtr c((DenoiserState *)malloc(sizeof(DenoiserState)), quelnix_destroy);
    memcpy(c.get(), st, sizeof(DenoiserState));
    return c;
}

bool same_bits(const void *a, const void *b, size_t bytes) { return memcmp(a, b, bytes) == 0; }

// Streams of speech-like audio, each with its own seed and level; frames
// of stream s at positions where (frame + s) % 5 is 0 or 1 are digital
// zeros, so the second of them is silent (skips the network) and the calls
// mix silent and non-silent frames.
struct Streams {
    std::vector<std::vector<float>> audio;
    Streams(int count, int frames) {
        for (int s = 0; s < count; s++) {
            audio.push_back(frame_fixture::speech_like(frames, 2000 + 700 * s, 100 + 40 * s, 10 + (uint64_t)s));
            for (int f = 0; f < frames; f++)
                if ((f + s) % 5 <= 1) memset(&audio.back()[(size_t)f * FRAME_LEN], 0, FRAME_LEN * sizeof(float));
        }
    }
    const float *frame(int s, int f) const { return &audio[(size_t)s][(size_t)f * FRAME_LEN]; }
};

DenoiserModel *int8_model() { return quelnix_model_builtin_int8(); }

// Runs `calls` batched calls over count states that first advanced by
// different numbers of frames, against clones fed the same frames one call
// at a time; outputs, probabilities and the whole states must agree.
void expect_batch_equals_separate(const std::vector<DenoiserModel *> &models, int count, int calls) {
    const int warm_max = 7;
    Streams streams(count, warm_max + calls);
    std::vector<StatePtr> batch, single;
    std::vector<int> offset(count);
    for (int s = 0; s < count; s++) {
        batch.push_back(make_state(models[(size_t)s % models.size()]));
        ASSERT_NE(batch.back(), nullptr);
        offset[s] = (s * 3) % (warm_max + 1);  // states at different points of their streams
        float out[FRAME_LEN];
        for (int f = 0; f < offset[s]; f++) quelnix_process_frame(batch.back().get(), out, streams.frame(s, f));
        single.push_back(clone(batch.back().get()));
    }
    std::vector<DenoiserState *> st;
    for (auto &p : batch) st.push_back(p.get());
    std::vector<std::vector<float>> out_b(count, std::vector<float>(FRAME_LEN)), out_s = out_b;
    std::vector<float *> outs;
    for (auto &o : out_b) outs.push_back(o.data());
    std::vector<float> vad(count);
    int silent = 0, voiced = 0;
    for (int c = 0; c < calls; c++) {
        std::vector<const float *> ins;
        for (int s = 0; s < count; s++) ins.push_back(streams.frame(s, offset[s] + c));
        ASSERT_EQ(quelnix_process_frames(st.data(), count, outs.data(), ins.data(), vad.data()), 0);
        for (int s = 0; s < count; s++) {
            const float v = quelnix_process_frame(single[s].get(), out_s[s].data(), ins[s]);
            const std::string where =
                "N " + std::to_string(count) + " call " + std::to_string(c) + " state " + std::to_string(s);
            ASSERT_TRUE(same_bits(&v, &vad[s], sizeof v)) << where << ": vad " << vad[s] << " vs " << v;
            ASSERT_TRUE(same_bits(out_b[s].data(), out_s[s].data(), FRAME_LEN * sizeof(float))) << where;
            (vad[s] == 0 ? silent : voiced)++;
        }
    }
    if (count >= 3) {
        EXPECT_GT(silent, 0);
        EXPECT_GT(voiced, 0);
    }
    for (int s = 0; s < count; s++)
        EXPECT_TRUE(same_bits(batch[s].get(), single[s].get(), sizeof(DenoiserState))) << "state " << s;
}

TEST(ProcessFrames, BitIdenticalToSeparateCalls) {
    for (int count : {1, 3, 8, 17}) {
        SCOPED_TRACE("float, N " + std::to_string(count));
        expect_batch_equals_separate({nullptr}, count, 6);
        SCOPED_TRACE("int8, N " + std::to_string(count));
        expect_batch_equals_separate({int8_model()}, count, 6);
    }
}

// States of two models in one call: each model's states share a pass.
TEST(ProcessFrames, MixedModels) { expect_batch_equals_separate({nullptr, int8_model()}, 11, 4); }

// Two states, one of them fed digital silence between two stretches of
// sound: its silent frames skip the network, in the batch as in separate
// calls, and the sound after them comes out the same bit for bit.
TEST(ProcessFrames, SilenceBetweenSoundsInOneOfTwoStates) {
    constexpr int kFrames = 40;
    std::vector<float> sound = frame_fixture::speech_like(kFrames, 2000, 100, 10);
    std::vector<float> gapped = frame_fixture::speech_like(kFrames, 2700, 140, 11);
    memset(&gapped[10 * FRAME_LEN], 0, 20 * FRAME_LEN * sizeof(float));
    StatePtr a = make_state(nullptr), b = make_state(nullptr);
    StatePtr a1 = clone(a.get()), b1 = clone(b.get());
    DenoiserState *st[2] = {a.get(), b.get()};
    int silent = 0;
    for (int f = 0; f < kFrames; f++) {
        const float *in[2] = {&sound[(size_t)f * FRAME_LEN], &gapped[(size_t)f * FRAME_LEN]};
        float o[2][FRAME_LEN], e[2][FRAME_LEN], vad[2];
        float *out[2] = {o[0], o[1]};
        ASSERT_EQ(quelnix_process_frames(st, 2, out, in, vad), 0);
        const float va = quelnix_process_frame(a1.get(), e[0], in[0]);
        const float vb = quelnix_process_frame(b1.get(), e[1], in[1]);
        ASSERT_TRUE(same_bits(&va, &vad[0], sizeof va) && same_bits(&vb, &vad[1], sizeof vb)) << "frame " << f;
        ASSERT_TRUE(same_bits(o, e, sizeof o)) << "frame " << f;
        silent += vb == 0.0f;
    }
    EXPECT_GT(silent, 4) << silent;
    EXPECT_TRUE(same_bits(b.get(), b1.get(), sizeof(DenoiserState)));
}

// A state listed twice processes two consecutive frames, as separate calls
// in that order would.
TEST(ProcessFrames, RepeatedStateTakesFramesInOrder) {
    Streams streams(2, 6);
    StatePtr a = make_state(nullptr), b = make_state(nullptr);
    StatePtr a1 = clone(a.get()), b1 = clone(b.get());
    float o[4][FRAME_LEN], e[4][FRAME_LEN];
    DenoiserState *st[4] = {a.get(), b.get(), a.get(), a.get()};
    const float *in[4] = {streams.frame(0, 1), streams.frame(1, 1), streams.frame(0, 2), streams.frame(0, 3)};
    float *out[4] = {o[0], o[1], o[2], o[3]};
    float vad[4];
    ASSERT_EQ(quelnix_process_frames(st, 4, out, in, vad), 0);
    DenoiserState *ref[4] = {a1.get(), b1.get(), a1.get(), a1.get()};
    for (int i = 0; i < 4; i++) {
        const float v = quelnix_process_frame(ref[i], e[i], in[i]);
        EXPECT_EQ(v, vad[i]) << i;
        EXPECT_TRUE(same_bits(o[i], e[i], sizeof o[i])) << i;
    }
    EXPECT_TRUE(same_bits(a.get(), a1.get(), sizeof(DenoiserState)));
}

// In place (out == in), like the single call.
TEST(ProcessFrames, InPlace) {
    Streams streams(3, 3);
    std::vector<StatePtr> batch, single;
    for (int s = 0; s < 3; s++) {
        batch.push_back(make_state(nullptr));
        single.push_back(clone(batch.back().get()));
    }
    std::vector<std::vector<float>> buf, want;
    for (int s = 0; s < 3; s++) {
        buf.emplace_back(streams.frame(s, 1), streams.frame(s, 1) + FRAME_LEN);
        want.emplace_back(FRAME_LEN);
        quelnix_process_frame(single[s].get(), want[s].data(), streams.frame(s, 1));
    }
    DenoiserState *st[3] = {batch[0].get(), batch[1].get(), batch[2].get()};
    float *io[3] = {buf[0].data(), buf[1].data(), buf[2].data()};
    float vad[3];
    ASSERT_EQ(quelnix_process_frames(st, 3, io, (const float *const *)io, vad), 0);
    for (int s = 0; s < 3; s++) EXPECT_TRUE(same_bits(buf[s].data(), want[s].data(), FRAME_LEN * sizeof(float)));
}

// The stack the header promises (288 KB) for full passes of either model;
// the sanitizers' instrumentation needs more, so only the plain build checks.
TEST(ProcessFrames, StackStaysWithinTheDocumentedBound) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "stack depths differ under AddressSanitizer";
#endif
    const Streams streams(8, 4);
    for (DenoiserModel *model : {(DenoiserModel *)nullptr, int8_model()}) {
        std::vector<StatePtr> owned;
        std::vector<DenoiserState *> st;
        for (int s = 0; s < 8; s++) {
            owned.push_back(make_state(model));
            st.push_back(owned.back().get());
        }
        std::vector<std::vector<float>> out(8, std::vector<float>(FRAME_LEN));
        std::vector<float *> outs;
        std::vector<const float *> ins;
        for (int s = 0; s < 8; s++) outs.push_back(out[(size_t)s].data());
        float vad[8];
        const size_t used = stack_used([&] {
            for (int f = 2; f < 4; f++) {
                ins.clear();
                for (int s = 0; s < 8; s++) ins.push_back(streams.frame(s, (f + s) % 4));
                quelnix_process_frames(st.data(), 8, outs.data(), ins.data(), vad);
            }
        });
        EXPECT_LE(used, (size_t)288 << 10) << (model ? "int8" : "float") << " model: " << (used >> 10) << " KB";
    }
}

TEST(ProcessFrames, RefusesNullPointersAndNegativeCounts) {
    StatePtr a = make_state(nullptr), b = make_state(nullptr);
    StatePtr before = clone(a.get());
    float in[FRAME_LEN] = {1000.0f}, o0[FRAME_LEN], o1[FRAME_LEN], vad[2];
    DenoiserState *st[2] = {a.get(), b.get()};
    DenoiserState *st_null[2] = {a.get(), nullptr};
    const float *ins[2] = {in, in};
    const float *ins_null[2] = {in, nullptr};
    float *outs[2] = {o0, o1};
    float *outs_null[2] = {o0, nullptr};
    EXPECT_EQ(quelnix_process_frames(st, -1, outs, ins, vad), -1);
    EXPECT_EQ(quelnix_process_frames(nullptr, 2, outs, ins, vad), -1);
    EXPECT_EQ(quelnix_process_frames(st, 2, nullptr, ins, vad), -1);
    EXPECT_EQ(quelnix_process_frames(st, 2, outs, nullptr, vad), -1);
    EXPECT_EQ(quelnix_process_frames(st, 2, outs, ins, nullptr), -1);
    EXPECT_EQ(quelnix_process_frames(st_null, 2, outs, ins, vad), -1);
    EXPECT_EQ(quelnix_process_frames(st, 2, outs_null, ins, vad), -1);
    EXPECT_EQ(quelnix_process_frames(st, 2, outs, ins_null, vad), -1);
    // Nothing was processed by a refused call.
    EXPECT_TRUE(same_bits(a.get(), before.get(), sizeof(DenoiserState)));
    EXPECT_EQ(quelnix_process_frames(st, 0, outs, ins, vad), 0);
}

// The int8 handle binds the built-in arrays without the float forms of the
// int8 layers: the same as a blob written without them, and those layers
// carry no float weights.
TEST(BuiltinInt8, MatchesTheBlobWithoutFloatForms) {
    const Bytes blob = blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return !is_int8_optional_float(e); });
    DenoiserModel *from_blob = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    StatePtr a = make_state(int8_model()), b = make_state(from_blob);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const MatrixLayer *layers = &a->network.conv1_layer;
    for (int i = 0; i < kLayerCount; i++) {
        EXPECT_EQ(layers[i].weights_f32 == nullptr, kLayerShapes[i].int8) << kLayerShapes[i].name;
        if (kLayerShapes[i].int8) {
            EXPECT_NE(layers[i].weights_i8, nullptr) << kLayerShapes[i].name;
        }
    }
    Streams streams(1, 8);
    for (int f = 0; f < 8; f++) {
        float oa[FRAME_LEN], ob[FRAME_LEN];
        const float va = quelnix_process_frame(a.get(), oa, streams.frame(0, f));
        const float vb = quelnix_process_frame(b.get(), ob, streams.frame(0, f));
        ASSERT_EQ(va, vb) << f;
        ASSERT_TRUE(same_bits(oa, ob, sizeof oa)) << f;
    }
    // quelnix_init takes it too, and releasing the shared handle is harmless.
    std::vector<unsigned char> mem((size_t)quelnix_get_size());
    EXPECT_EQ(quelnix_init((DenoiserState *)mem.data(), int8_model()), 0);
    quelnix_model_free(int8_model());
    EXPECT_EQ(quelnix_model_builtin_int8(), int8_model());
    quelnix_model_free(from_blob);
}

}  // namespace
