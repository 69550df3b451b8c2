// Build-time generator of the built-in weight list.
//
//   gen_model_index MODEL.qxm OUT.inc
//
// Walks the blocks of the model file and writes one line per array,
//   QX_MODEL_ARRAY("name", kind, byte_count, offset)
// with the offset of the array's first byte in the file, for
// src/quelnix_data.cpp to turn into entries pointing into the embedded copy
// of the file. The file must hold exactly the 50 arrays the network binds,
// with these names, kinds and sizes, in this order, each starting at a
// 64-byte-aligned offset, with only finite values in its float arrays;
// anything else stops the build.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Expected {
    const char *name;
    int32_t kind;
    int32_t byte_count;
};

#define QX_GRU_ARRAYS(prefix)                                                                            \
    {prefix "_input_weights_int8", 3, 442368}, {prefix "_input_weights_float", 0, 1769472},              \
        {prefix "_input_weights_idx", 1, 55872}, {prefix "_input_subias", 0, 4608},                      \
        {prefix "_input_scale", 0, 4608}, {prefix "_input_bias", 0, 4608},                               \
        {prefix "_recurrent_weights_diag", 0, 4608}, {prefix "_recurrent_weights_int8", 3, 442368},      \
        {prefix "_recurrent_weights_float", 0, 1769472}, {prefix "_recurrent_weights_idx", 1, 55872},    \
        {prefix "_recurrent_subias", 0, 4608}, {prefix "_recurrent_scale", 0, 4608},                     \
        {prefix "_recurrent_bias", 0, 4608}

const Expected kExpected[] = {
    {"conv1_weights_float", 0, 99840},
    {"conv1_bias", 0, 512},
    {"conv2_weights_int8", 3, 147456},
    {"conv2_weights_float", 0, 589824},
    {"conv2_subias", 0, 1536},
    {"conv2_scale", 0, 1536},
    {"conv2_bias", 0, 1536},
    QX_GRU_ARRAYS("gru1"),
    QX_GRU_ARRAYS("gru2"),
    QX_GRU_ARRAYS("gru3"),
    {"dense_out_weights_float", 0, 196608},
    {"dense_out_bias", 0, 128},
    {"vad_dense_weights_float", 0, 6144},
    {"vad_dense_bias", 0, 4},
};
constexpr size_t kExpectedCount = sizeof kExpected / sizeof kExpected[0];
static_assert(kExpectedCount == 50);

int32_t read_i32(const unsigned char *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

int fail(const char *model, const std::string &why) {
    fprintf(stderr, "gen_model_index: %s: %s\n", model, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gen_model_index MODEL.qxm OUT.inc\n");
        return 2;
    }
    const char *model = argv[1];
    FILE *f = fopen(model, "rb");
    if (f == nullptr) return fail(model, "cannot open");
    std::vector<unsigned char> blob;
    unsigned char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) blob.insert(blob.end(), buf, buf + got);
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) return fail(model, "read error");

    std::string lines;
    size_t pos = 0;
    size_t index = 0;
    while (pos < blob.size()) {
        std::string where = "array " + std::to_string(index) + " (header at offset " + std::to_string(pos) + ")";
        if (blob.size() - pos < 64) return fail(model, where + ": trailing bytes too short for a header");
        const unsigned char *h = blob.data() + pos;
        int32_t kind = read_i32(h + 8);
        int32_t byte_count = read_i32(h + 12);
        int32_t area_bytes = read_i32(h + 16);
        if (h[63] != 0) return fail(model, where + ": name not NUL-terminated");
        if (byte_count <= 0 || area_bytes < byte_count || (uint64_t)area_bytes > blob.size() - pos - 64)
            return fail(model, where + ": bad sizes");
        std::string name((const char *)h + 20);
        if (index >= kExpectedCount) return fail(model, where + ": more than 50 arrays (\"" + name + "\")");
        const Expected &e = kExpected[index];
        if (name != e.name || kind != e.kind || byte_count != e.byte_count)
            return fail(model, where + ": found \"" + name + "\" kind " + std::to_string(kind) + ", " +
                                   std::to_string(byte_count) + " bytes; expected \"" + e.name + "\" kind " +
                                   std::to_string(e.kind) + ", " + std::to_string(e.byte_count) + " bytes");
        size_t offset = pos + 64;
        if (offset % 64 != 0) return fail(model, where + ": array not 64-byte aligned in the file");
        if (kind == 0) {
            // The library trusts the built-in floats: quelnix_init checks
            // only a caller's model for NaN and infinities.
            for (int32_t k = 0; k < byte_count / 4; ++k) {
                uint32_t bits;
                memcpy(&bits, blob.data() + offset + 4 * (size_t)k, 4);
                if ((bits & 0x7f800000u) == 0x7f800000u)
                    return fail(model, where + ": \"" + name + "\" holds a non-finite value (element " +
                                           std::to_string(k) + ")");
            }
        }
        lines += "QX_MODEL_ARRAY(\"" + name + "\", " + std::to_string(kind) + ", " + std::to_string(byte_count) +
                 ", " + std::to_string(offset) + ")\n";
        pos = offset + (size_t)area_bytes;
        ++index;
    }
    if (index != kExpectedCount) return fail(model, "holds " + std::to_string(index) + " arrays, expected 50");

    std::string out_path = argv[2];
    std::string tmp_path = out_path + ".tmp";
    FILE *out = fopen(tmp_path.c_str(), "wb");
    if (out == nullptr) return fail(tmp_path.c_str(), "cannot create");
    std::string text = "// Generated by gen_model_index from the built-in model file. Do not edit.\n" + lines;
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp_path.c_str(), out_path.c_str()) != 0) {
        remove(tmp_path.c_str());
        return fail(out_path.c_str(), "cannot write");
    }
    return 0;
}
