// Layer binding: the built-in list, the per-array requirements of the
// network's ten layers, the block index walk and the 2-D convolution binder.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#define QUELNIX_LAYOUT_LIST
#include "engine/layer.h"
#include "engine/network.h"
#include "model/builtin.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

namespace {

// Checks how weight lists are bound to layers: first that the built-in list has the expected
// names, sizes, alignment and number formats, then that init_quelnix, rnn_linear_init and
// rnn_conv2d_init accept or refuse lists as they should. The tests copy the built-in list or build
// a small one, change one thing and expect 0 for bound or 1 for refused. Bound layers point into
// the list's contents, so those must outlive the layer, while the list entries themselves may go.
TEST(BuiltInList, MatchesTheNetworkTable) {
    std::vector<LayoutArray> rows = layout_arrays();
    for (size_t i = 0; i < rows.size(); ++i) {
        const WeightEntry &e = quelnix_arrays[i];
        ASSERT_NE(e.label, nullptr) << i;
        EXPECT_EQ(e.label, rows[i].name) << i;
        EXPECT_EQ(e.kind, rows[i].kind) << rows[i].name;
        EXPECT_EQ(e.byte_count, rows[i].byte_count) << rows[i].name;
        EXPECT_EQ((uintptr_t)e.content % 64, 0u) << rows[i].name;
        if (i > 0) {
            // Arrays follow one another without overlap.
            const WeightEntry &p = quelnix_arrays[i - 1];
            EXPECT_GE((const char *)e.content, (const char *)p.content + p.byte_count) << rows[i].name;
        }
    }
    const WeightEntry &t = quelnix_arrays[rows.size()];
    EXPECT_EQ(t.label, nullptr);
    EXPECT_EQ(t.kind, 0);
    EXPECT_EQ(t.byte_count, 0);
    EXPECT_EQ(t.content, nullptr);
}

// An index is a flat run of 32-bit values: for each group of 8 outputs a count, then that many
// input positions, each the start of a block of 4 inputs. The built-in layers list every block, so
// with 16 inputs a group would read 4, 0, 4, 8, 12. The int8 comparison below relies on this when
// it computes block numbers without reading the index.
TEST(BuiltInList, IndexesListEveryBlock) {
    for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e) {
        if (strstr(e->label, "_weights_idx") == nullptr) continue;
        const unsigned char *p = (const unsigned char *)e->content;
        const int groups = 3 * GRU_SIZE / 8, entries = GRU_SIZE / 4;
        for (int group = 0; group < groups; ++group) {
            int32_t v;
            memcpy(&v, p, 4);
            p += 4;
            ASSERT_EQ(v, entries) << e->label << " group " << group;
            for (int k = 0; k < entries; ++k, p += 4) {
                memcpy(&v, p, 4);
                ASSERT_EQ(v, 4 * k) << e->label << " group " << group;
            }
        }
    }
}

// The int8 forms approximate the float forms as W ~ 127 * scale * w8, with
// the sub-bias cancelling the offset of the quantised input.
TEST(BuiltInList, Int8FormsMatchFloatForms) {
    auto find = [](const std::string &name) {
        for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e)
            if (name == e->label) return e;
        return (const WeightEntry *)nullptr;
    };
    for (const char *prefix : {"conv2", "gru1_input", "gru2_recurrent", "gru3_input"}) {
        std::string p = prefix;
        const WeightEntry *w8 = find(p + "_weights_int8"), *wf = find(p + "_weights_float");
        const WeightEntry *scale = find(p + "_scale"), *bias = find(p + "_bias"), *subias = find(p + "_subias");
        ASSERT_TRUE(w8 && wf && scale && bias && subias) << prefix;
        // Only the float layout differs: conv2 is stored dense, the GRU layers in blocks. The int8
        // weights are in blocks for both.
        bool sparse = p != "conv2";
        int outputs = scale->byte_count / 4;
        int inputs = 0;
        for (const LayerShape &l : kLayerShapes)
            if (p == l.name) inputs = l.input_count;
        const int8_t *q = (const int8_t *)w8->content;
        const float *f = (const float *)wf->content;
        const float *sc = (const float *)scale->content;
        double worst = 0;
        for (int i = 0; i < outputs; ++i) {
            double sum8 = 0;
            for (int j = 0; j < inputs; ++j) {
                // Output i is lane k of block row b, and input j is place t of input group g. For
                // i = 10 and j = 6 that is b = 1, k = 2, g = 1, t = 2.
                int b = i / 8, k = i % 8, g = j / 4, t = j % 4;
                size_t block = (size_t)b * (inputs / 4) + (size_t)g;
                // Blocks run along the inputs first, inputs / 4 to a row. With 16 inputs, output
                // 10 and input 6 fall in block 1 * 4 + 1 = 5, whose 32 weights start at 160.
                // Within it the int8 form keeps the 4 inputs of an output together (160 + 10 =
                // 170), the float form the 8 outputs of an input (160 + 18 = 178).
                int8_t v8 = q[block * 32 + (size_t)(k * 4 + t)];
                float vf = sparse ? f[block * 32 + (size_t)(t * 8 + k)] : f[(size_t)j * (size_t)outputs + (size_t)i];
                sum8 += v8;
                // Measured in int8 steps, so that outputs with very different scales share one
                // bound.
                double err = fabs((double)vf - 127.0 * sc[i] * v8) / (127.0 * sc[i]);
                worst = std::max(worst, err);
            }
            // The input offset adds 127 * scale * sum8 to each output, and the sub-bias takes it
            // off in advance. With bias 0.5, scale 0.01 and sum8 = 100 it is 0.5 - 127 = -126.5.
            double expect = ((const float *)bias->content)[i] - 127.0 * sc[i] * sum8;
            EXPECT_NEAR(((const float *)subias->content)[i], expect, 1e-5 + 1e-6 * fabs(expect)) << prefix << i;
        }
        // Rounding to the nearest int8 value leaves at most half a step; the extra 1e-4 allows for
        // float rounding.
        EXPECT_LE(worst, 0.5 + 1e-4) << prefix << ": float weight off its int8 step by more than half a step";
    }
}

// Callers that only want the result leave out net. Passing a temporary list is fine, since the
// network keeps pointers to the contents and not to the entries.
int bind_list(const std::vector<WeightEntry> &list, DenoiseNetwork *net = nullptr) {
    DenoiseNetwork local;
    return init_quelnix(net != nullptr ? net : &local, list.data());
}

TEST(InitQuelnix, BindsTheBuiltInListWithoutCopying) {
    DenoiseNetwork net;
    // The fill makes each pointer non-null beforehand, so the null checks below prove that binding
    // clears the fields of absent arrays instead of leaving them alone.
    memset(&net, 0xA5, sizeof net);
    ASSERT_EQ(init_quelnix(&net, quelnix_arrays), 0);
    auto content = [](const char *name) -> const void * {
        for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e)
            if (strcmp(e->label, name) == 0) return e->content;
        return nullptr;
    };
    EXPECT_EQ(net.conv1_layer.weights_f32, content("conv1_weights_float"));
    EXPECT_EQ(net.conv1_layer.bias_vec, content("conv1_bias"));
    EXPECT_EQ(net.conv1_layer.weights_i8, nullptr);
    EXPECT_EQ(net.conv1_layer.scale_vec, nullptr);
    EXPECT_EQ(net.conv2_layer.weights_i8, content("conv2_weights_int8"));
    EXPECT_EQ(net.conv2_layer.scale_vec, content("conv2_scale"));
    EXPECT_EQ(net.conv2_layer.block_index, nullptr);
    const MatrixLayer &r = net.gru2_recurrent_layer;
    EXPECT_EQ(r.bias_vec, content("gru2_recurrent_bias"));
    EXPECT_EQ(r.subias_vec, content("gru2_recurrent_subias"));
    EXPECT_EQ(r.weights_i8, content("gru2_recurrent_weights_int8"));
    EXPECT_EQ(r.weights_f32, content("gru2_recurrent_weights_float"));
    EXPECT_EQ(r.block_index, content("gru2_recurrent_weights_idx"));
    EXPECT_EQ(r.diag_vec, content("gru2_recurrent_weights_diag"));
    EXPECT_EQ(r.scale_vec, content("gru2_recurrent_scale"));
    EXPECT_EQ(net.gru3_input_layer.diag_vec, nullptr);
    // Walks the layers as an array, which relies on DenoiseNetwork holding them one after another,
    // conv1_layer first, in the order of kLayerShapes. A field put between them or a changed order
    // breaks this loop.
    const MatrixLayer *layers = &net.conv1_layer;
    for (int i = 0; i < kLayerCount; ++i) {
        EXPECT_EQ(layers[i].input_count, kLayerShapes[i].input_count) << kLayerShapes[i].name;
        EXPECT_EQ(layers[i].output_count, kLayerShapes[i].output_count) << kLayerShapes[i].name;
    }
}

TEST(InitQuelnix, EmptyListFails) {
    WeightEntry empty[1] = {{nullptr, 0, 0, nullptr}};
    DenoiseNetwork net;
    EXPECT_EQ(init_quelnix(&net, empty), 1);
}

// Removing any array fails, except float weights, which are optional.
TEST(InitQuelnix, EveryRequiredArrayIsRequired) {
    std::vector<WeightEntry> full = copy_list(quelnix_arrays);
    // The bound i + 1 leaves the terminator in place; without it the search for a name would have
    // no end.
    for (size_t i = 0; i + 1 < full.size(); ++i) {
        std::vector<WeightEntry> list = full;
        list.erase(list.begin() + (long)i);
        DenoiseNetwork net;
        int result = init_quelnix(&net, list.data());
        EXPECT_EQ(result, is_float_weights(full[i]) ? 0 : 1) << "without " << full[i].label;
    }
}

// Every array present with a size off by one element fails, optional or not.
TEST(InitQuelnix, EveryArraySizeIsChecked) {
    std::vector<WeightEntry> full = copy_list(quelnix_arrays);
    for (size_t i = 0; i + 1 < full.size(); ++i) {
        // Four bytes are one float or one index value, and a single byte is one int8 weight, so
        // each kind of array gets a size that is off by one element.
        for (int delta : {-4, 4, -1}) {
            std::vector<WeightEntry> list = full;
            list[i].byte_count += delta;
            if (list[i].byte_count <= 0) continue;
            // An index with 1 to 3 trailing bytes still holds the same values.
            bool same_values = strstr(full[i].label, "_idx") != nullptr && delta == -1;
            if (same_values) continue;
            EXPECT_EQ(bind_list(list), 1) << full[i].label << " " << delta;
        }
    }
}

// An entry whose content is null counts as absent: a required array then fails the binding, while
// optional float weights are just left unbound.
TEST(InitQuelnix, NullContent) {
    std::vector<WeightEntry> full = copy_list(quelnix_arrays);
    for (size_t i = 0; i + 1 < full.size(); ++i) {
        std::vector<WeightEntry> list = full;
        list[i].content = nullptr;
        DenoiseNetwork net;
        int result = init_quelnix(&net, list.data());
        EXPECT_EQ(result, is_float_weights(full[i]) ? 0 : 1) << full[i].label;
    }
}

TEST(InitQuelnix, MissingFloatWeightsLeaveOnlyOtherForms) {
    auto without = [](const char *name) {
        std::vector<WeightEntry> list = copy_list(quelnix_arrays);
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].label && strcmp(list[i].label, name) == 0) list.erase(list.begin() + (long)i);
        return list;
    };
    DenoiseNetwork net;
    ASSERT_EQ(bind_list(without("conv2_weights_float"), &net), 0);
    EXPECT_EQ(net.conv2_layer.weights_f32, nullptr);
    EXPECT_NE(net.conv2_layer.weights_i8, nullptr);
    EXPECT_NE(net.conv2_layer.subias_vec, nullptr);
    EXPECT_NE(net.conv2_layer.scale_vec, nullptr);
    // conv1 has no int8 form, so without its float weights it ends up with a bias and no weights
    // at all, and binding still succeeds. A result of 0 therefore does not promise that a layer
    // has weights.
    ASSERT_EQ(bind_list(without("conv1_weights_float"), &net), 0);
    EXPECT_EQ(net.conv1_layer.weights_f32, nullptr);
    EXPECT_EQ(net.conv1_layer.weights_i8, nullptr);
    EXPECT_NE(net.conv1_layer.bias_vec, nullptr);
}

TEST(InitQuelnix, FirstOfDuplicateNamesIsBoundAndMeasured) {
    std::vector<WeightEntry> list = copy_list(quelnix_arrays);
    // Holds 128 floats, the 512 bytes conv1_bias must have, so the duplicate differs from the real
    // entry only in its address.
    static const float other_bias[128] = {};
    WeightEntry dup = list[1];  // conv1_bias
    ASSERT_STREQ(dup.label, "conv1_bias");
    dup.content = other_bias;
    // Put in front, the duplicate is the first match for its name; the real conv1_bias now comes
    // later in the list.
    list.insert(list.begin(), dup);
    DenoiseNetwork net;
    ASSERT_EQ(bind_list(list, &net), 0);
    EXPECT_EQ(net.conv1_layer.bias_vec, other_bias);

    // A wrong-sized first occurrence fails even though a right one follows.
    list[0].byte_count = 508;
    EXPECT_EQ(bind_list(list), 1);
    // A wrong-sized later occurrence is never looked at.
    list[0].byte_count = 512;
    WeightEntry late = list[0];
    late.byte_count = 4;
    // Inserted before the terminator, because an entry after it would not be part of the list and
    // would prove nothing.
    list.insert(list.end() - 1, late);
    EXPECT_EQ(bind_list(list), 0);
}

// ------------------------------------------------------------ index walk

struct IndexCase {
    const char *what;
    std::vector<int32_t> index;
    int input_count;
    int output_count;
    int expected;    // rnn_linear_init result
    int blocks;      // block total when bound; the weights are sized for it
    int shared = 0;  // shared_positions when bound: every group lists the first one's positions
};

const IndexCase kIndexCases[] = {
    {"full index", {4, 0, 4, 8, 12, 4, 0, 4, 8, 12}, 16, 16, 0, 8, 1},
    {"the same positions in another order", {2, 0, 4, 2, 4, 0}, 16, 16, 0, 4},
    {"equal positions, one group shorter", {2, 0, 4, 1, 0}, 16, 16, 0, 3},
    {"group with count 0", {0, 1, 12}, 16, 16, 0, 1},
    {"all groups empty", {0, 0}, 16, 16, 0, 0, 1},
    {"position input_count - 4", {1, 12, 1, 0}, 16, 16, 0, 2},
    {"position input_count - 4, input not a multiple of 4", {1, 12, 1, 0}, 18, 16, 0, 2},
    {"position input_count - 3", {1, 13, 1, 0}, 16, 16, 1, 0},
    {"position input_count", {1, 16, 1, 0}, 16, 16, 1, 0},
    // Weights sized for the two blocks listed: only the position refuses it.
    {"position input_count, weights that fit", {1, 16, 1, 0}, 16, 16, 1, 2},
    {"position past input_count - 4 but a multiple of 4", {1, 16, 1, 0}, 18, 16, 1, 0},
    {"position not a multiple of 4", {1, 2, 1, 0}, 16, 16, 1, 0},
    {"negative position", {1, -4, 1, 0}, 16, 16, 1, 0},
    {"negative count", {-1, 0, 1, 0}, 16, 16, 1, 0},
    {"last count runs past the end", {1, 0, 3, 4, 8}, 16, 16, 1, 0},
    {"count runs past the end by one", {1, 0, 2, 4}, 16, 16, 1, 0},
    {"huge count", {INT32_MAX, 0}, 16, 16, 1, 0},
    {"one group fewer", {1, 0}, 16, 16, 1, 0},
    {"one group more", {1, 0, 1, 0, 1, 0}, 16, 16, 1, 0},
    {"values after the last group", {1, 0, 1, 0, 0}, 16, 16, 1, 0},
    {"output_count not a multiple of 8", {1, 0, 1, 0}, 16, 12, 1, 0},
    {"empty index, no outputs", {}, 16, 0, 0, 0, 1},
};

// The index entry of the list points into storage, so the two must stay together. Returning or
// moving the struct keeps the vector's buffer and the pointer valid; a copy would still point into
// the original's storage.
struct SparseArrays {
    std::vector<WeightEntry> list;
    std::vector<unsigned char> storage;
};

// A list holding an index (at an odd address) and int8/float weights sized
// for `blocks`, plus the per-output vectors.
SparseArrays sparse_list(const std::vector<int32_t> &index, int index_extra_bytes, int i8_blocks, int f32_blocks,
                         int outputs) {
    SparseArrays s;
    size_t idx_bytes = index.size() * 4 + (size_t)index_extra_bytes;
    // Starting one byte in puts the index off its natural 4-byte alignment, so the walk must read
    // values without assuming it.
    s.storage.resize(1 + idx_bytes + 8, 0);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!index.empty()) memcpy(s.storage.data() + 1, index.data(), index.size() * 4);
    // One zeroed buffer backs the weights and the vectors, since these tests depend on the sizes
    // of those arrays and not on their values.
    static std::vector<unsigned char> big(1 << 20);
    s.list = {{"idx", KIND_I32, (int32_t)idx_bytes, s.storage.data() + 1},
              {"w8", KIND_I8, 32 * i8_blocks, big.data()},
              {"wf", KIND_F32, 128 * f32_blocks, big.data()},
              {"vec", KIND_F32, 4 * outputs, big.data()},
              {nullptr, 0, 0, nullptr}};
    return s;
}

TEST(LinearInit, IndexWalk) {
    for (const IndexCase &c : kIndexCases) {
        SparseArrays s = sparse_list(c.index, 0, c.blocks, c.blocks, c.output_count);
        MatrixLayer layer;
        int result = rnn_linear_init(&layer, s.list.data(), "vec", "vec", "w8", "wf", "idx", nullptr, "vec",
                                     c.input_count, c.output_count);
        EXPECT_EQ(result, c.expected) << c.what;
        if (result == 0) {
            EXPECT_EQ((const void *)layer.block_index, s.storage.data() + 1) << c.what;
            EXPECT_EQ(layer.input_count, c.input_count);
            EXPECT_EQ(layer.output_count, c.output_count);
            EXPECT_EQ(layer.shared_positions, c.shared) << c.what;
            // The weights must be sized for exactly the block total.
            SparseArrays more = sparse_list(c.index, 0, c.blocks + 1, c.blocks, c.output_count);
            EXPECT_EQ(rnn_linear_init(&layer, more.list.data(), nullptr, nullptr, "w8", nullptr, "idx", nullptr, "vec",
                                      c.input_count, c.output_count),
                      1)
                << c.what;
            more = sparse_list(c.index, 0, c.blocks, c.blocks + 1, c.output_count);
            EXPECT_EQ(rnn_linear_init(&layer, more.list.data(), nullptr, nullptr, nullptr, "wf", "idx", nullptr,
                                      nullptr, c.input_count, c.output_count),
                      1)
                << c.what;
        }
    }
}

// The number of values is the byte count divided by 4, rounded down: 17, 18 and 19 bytes all hold
// the same 4 values.
TEST(LinearInit, TrailingIndexBytesAreIgnored) {
    for (int extra = 1; extra <= 3; ++extra) {
        SparseArrays s = sparse_list({1, 0, 1, 4}, extra, 2, 2, 16);
        MatrixLayer layer;
        EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, "w8", "wf", "idx", nullptr, "vec", 16, 16),
                  0)
            << extra;
    }
}

TEST(LinearInit, SparseWeightsSizedAsDenseFailUnlessTheSizesCoincide) {
    // 4 blocks of a 16 x 16 matrix: 32 * 4 bytes, not 16 * 16.
    SparseArrays s = sparse_list({2, 0, 4, 2, 8, 12}, 0, 8, 8, 16);
    MatrixLayer layer;
    // The array holds 256 bytes, just right for a dense 16 x 16 matrix, but the index lists 4
    // blocks and so asks for 128. Once an index is named, its block total alone sets the size.
    EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, "w8", nullptr, "idx", nullptr, "vec", 16, 16),
              1);
    // With every block listed, 32 * B equals input_count * output_count.
    s = sparse_list({4, 0, 4, 8, 12, 4, 0, 4, 8, 12}, 0, 8, 8, 16);
    EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, "w8", nullptr, "idx", nullptr, "vec", 16, 16),
              0);
}

// Int8 weights mean nothing without their scale, so leaving out its name fails just as a name
// missing from the list does.
TEST(LinearInit, NamedInt8NeedsAScale) {
    SparseArrays s = sparse_list({1, 0, 1, 0}, 0, 2, 2, 16);
    MatrixLayer layer;
    EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, "w8", nullptr, "idx", nullptr, nullptr, 16, 16),
              1);
    EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, "w8", nullptr, "idx", nullptr, "nope", 16, 16),
              1);
    // Without int8 weights the scale is not looked up at all.
    EXPECT_EQ(rnn_linear_init(&layer, s.list.data(), nullptr, nullptr, nullptr, "wf", "idx", nullptr, "nope", 16, 16),
              0);
    EXPECT_EQ(layer.scale_vec, nullptr);
}

// Shapes whose byte sizes wrap around in 32 bits must not match the wrapped
// value.
TEST(LinearInit, SizeProductsDoNotWrap) {
    static unsigned char bytes[1 << 18];
    MatrixLayer layer;
    // 4 * (2^30 + 1) wraps to 4.
    WeightEntry bias[] = {{"b", KIND_F32, 4, bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(
        rnn_linear_init(&layer, bias, "b", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, (1 << 30) + 1), 1);
    // 4 * 2^16 * (2^14 + 1) wraps to 2^18.
    WeightEntry dense[] = {{"w", KIND_F32, 1 << 18, bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(rnn_linear_init(&layer, dense, nullptr, nullptr, nullptr, "w", nullptr, nullptr, nullptr, 1 << 16,
                              (1 << 14) + 1),
              1);
    // 2^16 * (2^16 + 4) wraps to 2^18 for the dense int8 form.
    WeightEntry i8[] = {
        {"w", KIND_I8, 1 << 18, bytes}, {"s", KIND_F32, 4 * ((1 << 16) + 8), bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(
        rnn_linear_init(&layer, i8, nullptr, nullptr, "w", nullptr, nullptr, nullptr, "s", 1 << 16, (1 << 16) + 8), 1);
    // The same shapes of sane size bind.
    WeightEntry ok[] = {{"w", KIND_F32, 4 * 16 * 8, bytes}, {"b", KIND_F32, 32, bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(rnn_linear_init(&layer, ok, "b", nullptr, nullptr, "w", nullptr, nullptr, nullptr, 16, 8), 0);
}

// Shapes at the ends of the 32-bit range: 4 * input_count * output_count is
// 2^64 for input_count = output_count = -2^31, which must neither overflow
// nor wrap to the size of an empty array.
TEST(LinearInit, ExtremeShapesNeitherOverflowNorWrap) {
    static unsigned char bytes[64];
    MatrixLayer layer;
    WeightEntry empty[] = {{"w", KIND_F32, 0, bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(
        rnn_linear_init(&layer, empty, nullptr, nullptr, nullptr, "w", nullptr, nullptr, nullptr, INT32_MIN, INT32_MIN),
        1);
    // Here 4 * (2^31 - 1)^2 = 2^64 - 2^34 + 4, which is beyond a signed 64-bit product, so
    // widening the factors to 64 bits is not enough by itself.
    EXPECT_EQ(
        rnn_linear_init(&layer, empty, nullptr, nullptr, nullptr, "w", nullptr, nullptr, nullptr, INT32_MAX, INT32_MAX),
        1);
    // An index of one empty group lists no position, so any input count is
    // acceptable for it.
    const int32_t one_empty_group[] = {0};
    WeightEntry idx[] = {{"idx", KIND_I32, 4, one_empty_group}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(rnn_linear_init(&layer, idx, nullptr, nullptr, nullptr, nullptr, "idx", nullptr, nullptr, INT32_MIN, 8),
              0);
}

TEST(LinearInit, ShapesTheKernelsCannotRunAreRefused) {
    static unsigned char bytes[1 << 16];
    MatrixLayer layer;
    // Dense int8 needs whole groups of 4 inputs and whole blocks of 8 outputs.
    WeightEntry odd_inputs[] = {{"w", KIND_I8, 6 * 8, bytes}, {"s", KIND_F32, 32, bytes}, {nullptr, 0, 0, nullptr}};
    // The arrays have the size 6 x 8 calls for, so the refusal can only come from the shape; the
    // next two cases are built the same way.
    EXPECT_EQ(rnn_linear_init(&layer, odd_inputs, nullptr, nullptr, "w", nullptr, nullptr, nullptr, "s", 6, 8), 1);
    WeightEntry odd_outputs[] = {{"w", KIND_I8, 8 * 4, bytes}, {"s", KIND_F32, 16, bytes}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(rnn_linear_init(&layer, odd_outputs, nullptr, nullptr, "w", nullptr, nullptr, nullptr, "s", 8, 4), 1);
    // The int8 input buffer holds 2048 values.
    WeightEntry wide[] = {{"w", KIND_I8, 2052 * 8, bytes}, {"s", KIND_F32, 32, bytes}, {nullptr, 0, 0, nullptr}};
    // 2052 is a multiple of 4 and the sizes agree, which leaves the buffer limit as the only
    // ground for refusal.
    EXPECT_EQ(rnn_linear_init(&layer, wide, nullptr, nullptr, "w", nullptr, nullptr, nullptr, "s", 2052, 8), 1);
    // A diagonal term needs 3 * input_count outputs.
    WeightEntry diag[] = {{"d", KIND_F32, 4 * 8, bytes}, {nullptr, 0, 0, nullptr}};
    // The diagonal array has one value per output, 8 in both calls. With 4 inputs the term needs
    // 12 outputs and fails; with 2 it needs 6, and having 8 is enough.
    EXPECT_EQ(rnn_linear_init(&layer, diag, nullptr, nullptr, nullptr, nullptr, nullptr, "d", nullptr, 4, 8), 1);
    EXPECT_EQ(rnn_linear_init(&layer, diag, nullptr, nullptr, nullptr, nullptr, nullptr, "d", nullptr, 2, 8), 0);
}

// ------------------------------------------------------------ conv2d

TEST(Conv2dInit, BindsChecksAndStoresDimensions) {
    static float weights[2 * 3 * 3 * 3];
    static float bias[2];
    WeightEntry list[] = {{"c_bias", KIND_F32, 8, bias},
                          {"c_weights", KIND_F32, 4 * 2 * 3 * 3 * 3, weights},
                          {"short_weights", KIND_F32, 4 * 2 * 3 * 3 * 3 - 4, weights},
                          {"null_bias", KIND_F32, 8, nullptr},
                          {nullptr, 0, 0, nullptr}};
    Conv2dWeights conv;
    memset(&conv, 0xA5, sizeof conv);
    // The numbers are input channels, output channels, time taps and height taps. The weights take
    // 4 * 3 * 2 * 3 * 3 = 216 bytes and the bias one float per output channel, 8 bytes.
    ASSERT_EQ(rnn_conv2d_init(&conv, list, "c_bias", "c_weights", 3, 2, 3, 3), 0);
    EXPECT_EQ(conv.bias_vec, bias);
    EXPECT_EQ(conv.weights_f32, weights);
    EXPECT_EQ(conv.channels_in, 3);
    EXPECT_EQ(conv.channels_out, 2);
    EXPECT_EQ(conv.time_taps, 3);
    EXPECT_EQ(conv.height_taps, 3);

    memset(&conv, 0xA5, sizeof conv);
    // Weights that are named but absent are left null and the call succeeds, while a bias that is
    // named must be there, as the failing calls below show.
    ASSERT_EQ(rnn_conv2d_init(&conv, list, nullptr, "absent", 3, 2, 3, 3), 0);
    EXPECT_EQ(conv.bias_vec, nullptr);
    EXPECT_EQ(conv.weights_f32, nullptr);

    EXPECT_EQ(rnn_conv2d_init(&conv, list, "absent", "c_weights", 3, 2, 3, 3), 1);
    EXPECT_EQ(rnn_conv2d_init(&conv, list, "null_bias", "c_weights", 3, 2, 3, 3), 1);
    EXPECT_EQ(rnn_conv2d_init(&conv, list, "c_bias", "c_weights", 3, 1, 3, 3), 1);  // bias size
    EXPECT_EQ(rnn_conv2d_init(&conv, list, "c_bias", "short_weights", 3, 2, 3, 3), 1);
    // With 2 height taps the weights would take 144 bytes, so the 216 in the list are too many; a
    // larger array is refused like a shorter one.
    EXPECT_EQ(rnn_conv2d_init(&conv, list, nullptr, "c_weights", 3, 2, 3, 2), 1);  // weight size
    // 4 * 2^10 * 2^10 * 2^10 * 2^2 + 216 wraps to 216 in 32 bits.
    EXPECT_EQ(rnn_conv2d_init(&conv, list, nullptr, "c_weights", 1 << 10, 1 << 10, 1 << 10, 4), 1);
    // 4 * 3 * 2 * 3 * (3 + 2^30) is 216 + 18 * 2^32, which 32 bits would cut down to exactly the
    // 216 bytes present.
    EXPECT_EQ(rnn_conv2d_init(&conv, list, nullptr, "c_weights", 3, 2, 3, 3 + (1 << 30)), 1);
    // 4 * (-2^31) * (-2^31) is 2^64: no overflow, and no wrap to an empty size.
    WeightEntry empty[] = {{"w", KIND_F32, 0, weights}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(rnn_conv2d_init(&conv, empty, nullptr, "w", INT32_MIN, INT32_MIN, 1, 1), 1);
    EXPECT_EQ(rnn_conv2d_init(&conv, empty, nullptr, "w", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX), 1);
}

}  // namespace
