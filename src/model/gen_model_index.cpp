// Build-time generator of the built-in weight list.
//
//   gen_model_index MODEL.qxm OUT.inc
//   gen_model_index --int8 OUT.qxm MODEL.qxm OUT.inc
//
// Walks the blocks of the model file and writes one line per array,
//   QX_MODEL_ARRAY("name", kind, byte_count, offset)
// with the offset of the array's first byte in the file, for
// src/model/builtin.cpp to turn into entries pointing into the embedded copy
// of the file. The file must hold exactly the arrays of network_layout.def,
// with their names, kinds and sizes (a fully populated block index), in its
// order, each starting at a 64-byte-aligned offset, with only finite values
// in its float arrays; anything else stops the build.
//
// With --int8 it also writes OUT.qxm, the model's int8 form: the file
// without the float weights of the layers that carry int8 ones (the arrays
// quelnix_model_builtin_int8 leaves out), for builds that embed that form
// alone; the index then points into OUT.qxm.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#define QUELNIX_LAYOUT_LIST
#include "base/network_layout.h"

namespace {

int32_t read_i32(const unsigned char *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

int fail(const char *model, const std::string &why) {
    fprintf(stderr, "gen_model_index: %s: %s\n", model, why.c_str());
    return 1;
}

// Writes a whole file through a temporary one and a rename.
bool write_file(const std::string &path, const void *data, size_t size) {
    const std::string tmp_path = path + ".tmp";
    FILE *out = fopen(tmp_path.c_str(), "wb");
    if (out == nullptr) return false;
    bool ok = fwrite(data, 1, size, out) == size;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp_path.c_str(), path.c_str()) != 0) {
        remove(tmp_path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *int8_path = nullptr;
    if (argc == 5 && strcmp(argv[1], "--int8") == 0) {
        int8_path = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: gen_model_index [--int8 OUT.qxm] MODEL.qxm OUT.inc\n");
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

    const std::vector<LayoutArray> expected = layout_arrays();
    const std::string count_text = std::to_string(expected.size());
    std::string lines;
    std::vector<unsigned char> kept;  // the int8 form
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
        if (index >= expected.size())
            return fail(model, where + ": more than " + count_text + " arrays (\"" + name + "\")");
        const LayoutArray &e = expected[index];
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
        if (int8_path == nullptr || !e.int8_float) {
            // In the int8 form the array keeps its header and padded data
            // area, so every offset stays 64-byte aligned.
            size_t at = offset;
            if (int8_path != nullptr) {
                kept.insert(kept.end(), h, h + 64 + (size_t)area_bytes);
                at = kept.size() - (size_t)area_bytes;
            }
            lines += "QX_MODEL_ARRAY(\"" + name + "\", " + std::to_string(kind) + ", " + std::to_string(byte_count) +
                     ", " + std::to_string(at) + ")\n";
        }
        pos = offset + (size_t)area_bytes;
        ++index;
    }
    if (index != expected.size())
        return fail(model, "holds " + std::to_string(index) + " arrays, expected " + count_text);

    const std::string text = "// Generated by gen_model_index from the built-in model file. Do not edit.\n" + lines;
    if (int8_path != nullptr && !write_file(int8_path, kept.data(), kept.size()))
        return fail(int8_path, "cannot write");
    if (!write_file(argv[2], text.data(), text.size())) return fail(argv[2], "cannot write");
    return 0;
}
