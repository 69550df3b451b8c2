// Denoiser state lifecycle and model handles: initialisation leaves nothing
// of the old memory, models from buffers and files bind like the built-in
// weights, and bad models are refused.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/state.h"
#include "engine/network.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

namespace {

// Seeded pseudo-random features of a realistic spread.
std::vector<float> features_for(int frame) {
    // The frame number alone fixes the vector, so frame 3 has the same features in every run and
    // results of separate states can be compared. The frame + 1 in the seed keeps frame 0 from
    // starting at zero, and the unsigned arithmetic wraps modulo 2^32 by definition.
    std::vector<float> f(FEATURE_COUNT);
    uint32_t s = 2654435761u * (uint32_t)(frame + 1);
    for (float &v : f) {
        s = s * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, and 16777216 is 2^24, so the
        // quotient lies in [0, 1) and v in [-3, 3). For example s = 0 gives -3 and s = 0x80000000
        // gives 0.
        v = ((float)(s >> 8) / 16777216.0f - 0.5f) * 6.0f;
    }
    return f;
}

// Runs the network of `st` over `frames` frames and returns gains and vad
// of each frame, concatenated.
std::vector<float> run_network(DenoiserState *st, int frames) {
    // The frame counter restarts at 0 on each call, but the network state stays in `st`. A second
    // call on the same state therefore continues its stream with the first features again, so
    // callers that compare runs use a fresh or reinitialised state. The result holds frames *
    // (BAND_COUNT + 1) floats.
    std::vector<float> out;
    for (int i = 0; i < frames; ++i) {
        float gains[BAND_COUNT], vad;
        std::vector<float> f = features_for(i);
        compute_rnn(&st->network, &st->net_state, gains, &vad, f.data(), st->impl_select);
        out.insert(out.end(), gains, gains + BAND_COUNT);
        out.push_back(vad);
    }
    return out;
}

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ, while NaNs of the same
// pattern match. The sizes are compared first because memcmp reads a.size() floats from both
// vectors.
bool bit_identical(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A temporary file removed at the end of the test.
struct TempFile {
    std::string path;
    // mkstemp replaces the X characters in place, so the template must be a writable array and the
    // path can be copied only afterwards. The checks are EXPECT because the ASSERT forms return
    // from the function and cannot be used in a constructor.
    explicit TempFile(const Bytes &contents) {
        char name[] = "/tmp/quelnix_test_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        if (!contents.empty()) {
            EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
        }
        close(fd);
    }
    // Runs on an early return from a failed ASSERT too. A stream that is still open on the file
    // keeps working, because unlink removes just the name.
    ~TempFile() { unlink(path.c_str()); }
};

TEST(Lifecycle, Sizes) {
    EXPECT_EQ(quelnix_get_size(), (int)sizeof(DenoiserState));
    EXPECT_EQ(quelnix_get_frame_size(), 480);
}

TEST(Lifecycle, InitLeavesNothingOfTheOldMemory) {
    // A non-zero fill makes each byte that initialisation forgets visible; zeroed memory would
    // hide it.
    std::vector<unsigned char> memory((size_t)quelnix_get_size(), 0xA5);
    DenoiserState *st = reinterpret_cast<DenoiserState *>(memory.data());
    ASSERT_EQ(quelnix_init(st, nullptr), 0);
    DenoiseNetwork expected;
    // The comparison below covers raw bytes, so padding inside the expected network must be zero
    // before the layers are bound. The bound pointers can match because both networks refer to the
    // same built-in arrays.
    memset(&expected, 0, sizeof expected);
    ASSERT_EQ(init_quelnix(&expected, quelnix_arrays), 0);
    EXPECT_EQ(memcmp(&st->network, &expected, sizeof expected), 0);
    // Every byte after the network is zero, padding included.
    size_t first = offsetof(DenoiserState, impl_select);
    // The range starts with impl_select itself and runs to the end of the state. ASSERT stops at
    // the first stray byte instead of reporting thousands.
    for (size_t i = first; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0) << "byte " << i;
}

TEST(Lifecycle, ReinitialisingStartsANewStream) {
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    std::vector<float> first = run_network(st, 5);
    ASSERT_EQ(quelnix_init(st, nullptr), 0);
    // Both runs feed frames 0 to 4. If any recurrent or convolution memory survived quelnix_init,
    // this run would act as frames 5 to 9 of the old stream and give other bits.
    EXPECT_TRUE(bit_identical(run_network(st, 5), first));
    quelnix_destroy(st);
}

TEST(Lifecycle, TwoBuiltInStatesAgreeBitForBit) {
    DenoiserState *a = quelnix_create(nullptr);
    DenoiserState *b = quelnix_create(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The two calls may be evaluated in either order. That does not matter as long as the states
    // share nothing that a run changes, which is part of what is checked here.
    EXPECT_TRUE(bit_identical(run_network(a, 20), run_network(b, 20)));
    quelnix_destroy(a);
    quelnix_destroy(b);
}

TEST(Lifecycle, ModelWithTheBuiltInArraysMatchesTheBuiltInModel) {
    DenoiserState *builtin = quelnix_create(nullptr);
    ASSERT_NE(builtin, nullptr);
    std::vector<float> reference = run_network(builtin, 20);
    quelnix_destroy(builtin);

    Bytes blob = blob_from_list(quelnix_arrays);
    // The handle borrows the blob, so `blob` has to outlive both the handle and the state created
    // from it.
    DenoiserModel *from_buffer = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    ASSERT_NE(from_buffer, nullptr);
    DenoiserState *st = quelnix_create(from_buffer);
    ASSERT_NE(st, nullptr);
    // The layers point into the caller's blob, not at the built-in arrays.
    EXPECT_GE((const unsigned char *)st->network.conv1_layer.weights_f32, blob.data());
    // Together with the check above this places the pointer in the half-open range of the blob's
    // bytes.
    EXPECT_LT((const unsigned char *)st->network.conv1_layer.weights_f32, blob.data() + blob.size());
    EXPECT_TRUE(bit_identical(run_network(st, 20), reference));
    quelnix_destroy(st);
    quelnix_model_free(from_buffer);

    TempFile file(blob);
    DenoiserModel *from_name = quelnix_model_from_filename(file.path.c_str());
    ASSERT_NE(from_name, nullptr);
    // The second route combines a model loaded by file name with a state placed in the caller's
    // own memory, filled with garbage first. Such a state gets no quelnix_destroy: the vector
    // frees the memory.
    std::vector<unsigned char> memory((size_t)quelnix_get_size(), 0x5A);
    DenoiserState *placed = reinterpret_cast<DenoiserState *>(memory.data());
    ASSERT_EQ(quelnix_init(placed, from_name), 0);
    EXPECT_TRUE(bit_identical(run_network(placed, 20), reference));
    // `placed` is not used after this point, since its layers depend on the model's bytes.
    quelnix_model_free(from_name);
}

// A copy of the built-in arrays as a blob with the float at element `index`
// of array `name` replaced by `value`.
Bytes blob_with_value(const char *name, int index, float value) {
    Bytes blob = blob_from_list(quelnix_arrays);
    // `pos` is the offset of the current block's header. The walk relies on the blob holding the
    // arrays in list order, each as a 64-byte header followed directly by its data.
    size_t pos = 0;
    for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e) {
        if (strcmp(e->label, name) == 0) {
            // Element 3 of the first array, for example, lies at 0 + 64 + 4 * 3 = byte 76. memcpy
            // writes it whatever the alignment of that address.
            memcpy(blob.data() + pos + 64 + 4 * (size_t)index, &value, 4);
            return blob;
        }
        pos += 64 + (size_t)e->byte_count;
    }
    // Reports the failure without leaving the function, which has to return a blob; the caller
    // then gets an unchanged copy.
    ADD_FAILURE() << "no array " << name;
    return blob;
}

// Every refused model fails quelnix_init and quelnix_create, and the
// thread's message says why: where the blob stops parsing, which array is
// missing or has the wrong size, or which float is not finite.
TEST(Lifecycle, BadModelsAreRefusedWithTheReason) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Bytes full = blob_from_list(quelnix_arrays);
    Bytes truncated(full.begin(), full.begin() + 5000);
    Bytes trailing = full;
    trailing.push_back(0);
    Bytes no_bias = blob_from_list(quelnix_arrays,
                                   [](const WeightEntry &e) { return strcmp(e.label, "gru3_recurrent_bias") != 0; });
    Bytes short_bias;
    append_block(short_bias, "conv1_bias", KIND_F32, 508, 512);
    Bytes nan_bias = blob_with_value("conv1_bias", 3, nan);
    Bytes inf_scale = blob_with_value("gru3_recurrent_scale", 1151, -inf);
    Bytes nan_diag = blob_with_value("gru1_recurrent_weights_diag", 0, nan);
    Bytes inf_float = blob_with_value("gru2_input_weights_float", 9, inf);
    struct Row {
        const char *what;
        const Bytes *blob;
        int len;
        std::string message;
    } rows[] = {
        {"empty", &full, 0, "Model does not bind: layer conv1: array \"conv1_bias\" is missing"},
        {"negative length", &full, -5, "Model does not bind: layer conv1: array \"conv1_bias\" is missing"},
        {"truncated", &truncated, 5000,
         "Model blob does not parse: block 0 at offset 0: data area of 99840 bytes runs past the end of the blob"},
        {"one trailing byte", &trailing, (int)trailing.size(),
         "Model blob does not parse: block 50 at offset " + std::to_string(full.size()) +
             ": 1 bytes left, too few for a 64-byte header"},
        {"shorter than a header", &full, 63,
         "Model blob does not parse: block 0 at offset 0: 63 bytes left, too few for a 64-byte header"},
        {"missing an array", &no_bias, (int)no_bias.size(),
         "Model does not bind: layer gru3_recurrent: array \"gru3_recurrent_bias\" is missing"},
        {"array of the wrong size", &short_bias, (int)short_bias.size(),
         "Model does not bind: layer conv1: array \"conv1_bias\" has 508 bytes, the layer needs 512"},
        {"NaN bias", &nan_bias, (int)nan_bias.size(),
         "Model array \"conv1_bias\" holds a non-finite value (element 3)"},
        {"infinite scale", &inf_scale, (int)inf_scale.size(),
         "Model array \"gru3_recurrent_scale\" holds a non-finite value (element 1151)"},
        {"NaN diagonal", &nan_diag, (int)nan_diag.size(),
         "Model array \"gru1_recurrent_weights_diag\" holds a non-finite value (element 0)"},
        {"infinite float weight", &inf_float, (int)inf_float.size(),
         "Model array \"gru2_input_weights_float\" holds a non-finite value (element 9)"},
    };
    std::vector<unsigned char> memory((size_t)quelnix_get_size());
    DenoiserState *st = reinterpret_cast<DenoiserState *>(memory.data());
    for (const Row &r : rows) {
        DenoiserModel *m = quelnix_model_from_buffer(r.blob->data(), r.len);
        ASSERT_NE(m, nullptr) << r.what;
        EXPECT_EQ(quelnix_init(st, m), -1) << r.what;
        EXPECT_EQ(quelnix_get_error(), r.message) << r.what;
        EXPECT_EQ(quelnix_create(m), nullptr) << r.what;
        EXPECT_EQ(quelnix_get_error(), r.message) << r.what;
        // A stream on the model gives the same reason.
        QuelnixStreamOptions so;
        quelnix_stream_options_init(&so);
        so.model = m;
        EXPECT_EQ(quelnix_stream_create(44100, 2, &so), nullptr) << r.what;
        EXPECT_EQ(quelnix_get_error(), r.message) << r.what;
        quelnix_model_free(m);
    }
    // A state whose initialisation failed can be initialised again.
    EXPECT_EQ(quelnix_init(st, nullptr), 0);
    // No state at all is refused, not written through.
    EXPECT_EQ(quelnix_init(nullptr, nullptr), -1);
    EXPECT_STREQ(quelnix_get_error(), "No state given");
}

// The float arrays of a handle are scanned by its first successful
// quelnix_init only: a later state trusts the handle's unchanged bytes (here
// changed against the rules, to show that no second scan happens).
TEST(Lifecycle, FloatArraysAreCheckedOncePerHandle) {
    Bytes blob = blob_from_list(quelnix_arrays);
    DenoiserModel *m = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->floats_checked, 0);
    DenoiserState *first = quelnix_create(m);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(m->floats_checked, 1);
    quelnix_destroy(first);
    Bytes poisoned = blob_with_value("conv1_bias", 0, std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(poisoned.size(), blob.size());
    // Overwriting the bytes in place keeps the buffer's address and length, which the handle has
    // stored; the size check above makes the copy fit exactly.
    memcpy(blob.data(), poisoned.data(), blob.size());
    DenoiserState *second = quelnix_create(m);
    // Succeeds in spite of the NaN because floats_checked is already 1. The flag belongs to the
    // handle, not to the buffer, which is why the new handle below scans again.
    EXPECT_NE(second, nullptr);
    quelnix_destroy(second);
    quelnix_model_free(m);
    // A fresh handle over the same bytes is scanned and refused.
    DenoiserModel *fresh = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    EXPECT_EQ(quelnix_create(fresh), nullptr);
    quelnix_model_free(fresh);
}

TEST(ModelHandles, BufferHandleBorrowsAndNeverTouchesTheBuffer) {
    // Small arrays are enough here: no state is bound to this handle, so the model need not be
    // complete.
    Bytes blob = blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return e.byte_count < 1000; });
    Bytes copy = blob;
    DenoiserModel *m = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->borrowed_bytes, blob.data());
    EXPECT_EQ(m->owned_bytes, nullptr);
    EXPECT_EQ(m->byte_len, (int32_t)blob.size());
    EXPECT_EQ(m->source_file, nullptr);
    quelnix_model_free(m);
    EXPECT_EQ(blob, copy);
    // Freeing a null handle is allowed and does nothing.
    quelnix_model_free(nullptr);
}

TEST(ModelHandles, FromFileCopiesTheWholeFileAndLeavesTheStreamOpen) {
    Bytes blob = blob_from_list(quelnix_arrays);
    TempFile file(blob);
    FILE *f = fopen(file.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starting from the middle shows that the loader measures and reads from the beginning of the
    // file, not from the current position.
    ASSERT_EQ(fseek(f, (long)blob.size() / 2, SEEK_SET), 0);
    DenoiserModel *m = quelnix_model_from_file(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->byte_len, (int32_t)blob.size());
    ASSERT_NE(m->owned_bytes, nullptr);
    EXPECT_EQ(memcmp(m->owned_bytes, blob.data(), blob.size()), 0);
    // A null source_file marks a stream that the handle does not own, so quelnix_model_free must
    // leave it open.
    EXPECT_EQ(m->source_file, nullptr);
    DenoiserState *st = quelnix_create(m);
    EXPECT_NE(st, nullptr);
    quelnix_destroy(st);
    quelnix_model_free(m);
    // The stream is still the caller's and still usable.
    ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
    unsigned char first[64];
    EXPECT_EQ(fread(first, 1, 64, f), 64u);
    EXPECT_EQ(memcmp(first, blob.data(), 64), 0);
    EXPECT_EQ(fclose(f), 0);
}

TEST(ModelHandles, EmptyMissingOrUnseekableFilesGiveNoHandleAndSayWhy) {
    TempFile empty(Bytes{});
    FILE *f = fopen(empty.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(quelnix_model_from_file(f), nullptr);
    EXPECT_STREQ(quelnix_get_error(), "Model file is empty");
    // Still open after the failure.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(quelnix_model_from_filename(empty.path.c_str()), nullptr);
    EXPECT_STREQ(quelnix_get_error(), "Model file is empty");
    // The message ends with the system's text for the error, so it depends on the path really
    // being absent.
    EXPECT_EQ(quelnix_model_from_filename("/nonexistent/quelnix/model.qxm"), nullptr);
    EXPECT_STREQ(quelnix_get_error(),
                 "Cannot open model file /nonexistent/quelnix/model.qxm: No such file or directory");
    // A pipe has no end to measure: refused before anything is read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *p = fdopen(fds[0], "rb");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(quelnix_model_from_file(p), nullptr);
    EXPECT_STREQ(quelnix_get_error(), "Cannot seek in the model file: Illegal seek");
    // Also closes fds[0], which fdopen handed over to the stream; only the write end remains to be
    // closed by number.
    fclose(p);
    close(fds[1]);
}

TEST(ModelHandles, FromFilenameKeepsTheFileUntilReleased) {
    Bytes blob = blob_from_list(quelnix_arrays, [](const WeightEntry &e) { return e.byte_count < 1000; });
    TempFile file(blob);
    DenoiserModel *m = quelnix_model_from_filename(file.path.c_str());
    ASSERT_NE(m, nullptr);
    // Unlike a handle made from a caller's stream, this one opened the file itself and keeps the
    // stream, so releasing the handle has to close it.
    ASSERT_NE(m->source_file, nullptr);
    EXPECT_EQ(m->byte_len, (int32_t)blob.size());
    EXPECT_EQ(memcmp(m->owned_bytes, blob.data(), blob.size()), 0);
    EXPECT_NE(fileno(m->source_file), -1);
    quelnix_model_free(m);  // closes the file; the leak checker sees the rest
}

}  // namespace
