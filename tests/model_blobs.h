// Building model blobs and weight lists for the model tests.
#ifndef QUELNIX_TESTS_MODEL_BLOBS_H
#define QUELNIX_TESTS_MODEL_BLOBS_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "model/parse_weights.h"

using Bytes = std::vector<unsigned char>;

// Appends one block: a header with the given fields (bytes 0..7 set to
// `header_fill`, the label copied into the 44-byte field without forcing a
// NUL, so a 44-character label fills it) and max(area_bytes, 0) bytes of data
// area holding `data` and then 0xEE filler.
inline void append_block(Bytes &blob, const std::string &label, int32_t kind, int32_t byte_count, int32_t area_bytes,
                         const void *data = nullptr, unsigned char header_fill = 0) {
    unsigned char header[64];
    memset(header, header_fill, 8);
    memset(header + 8, 0, 56);
    memcpy(header + 8, &kind, 4);
    memcpy(header + 12, &byte_count, 4);
    memcpy(header + 16, &area_bytes, 4);
    memcpy(header + 20, label.data(), label.size() < 44 ? label.size() : 44);
    size_t start = blob.size() + 64;
    blob.resize(start + (size_t)(area_bytes > 0 ? area_bytes : 0), 0xEE);
    memcpy(blob.data() + start - 64, header, 64);
    if (data != nullptr && byte_count > 0 && area_bytes > 0)
        memcpy(blob.data() + start, data, (size_t)(byte_count < area_bytes ? byte_count : area_bytes));
}

// FNV-1a over the labels and contents of a weight list: identifies a model,
// for fixtures and figures that belong to one.
inline uint64_t list_hash(const WeightEntry *list) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void *data, size_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    };
    for (const WeightEntry *e = list; e->label; ++e) {
        mix(e->label, strlen(e->label));
        mix(e->content, (size_t)e->byte_count);
    }
    return h;
}

// A blob holding the arrays of `list` for which `keep` holds (all by
// default), in list order, each data area `surplus(i)` bytes longer than its
// array (i counts the arrays written).
inline Bytes blob_from_list(const WeightEntry *list, const std::function<bool(const WeightEntry &)> &keep = nullptr,
                            const std::function<int(int)> &surplus = nullptr) {
    Bytes blob;
    int written = 0;
    for (const WeightEntry *e = list; e->label != nullptr; ++e) {
        if (keep && !keep(*e)) continue;
        int extra = surplus ? surplus(written) : 0;
        append_block(blob, e->label, e->kind, e->byte_count, e->byte_count + extra, e->content);
        ++written;
    }
    return blob;
}

// A copy of a weight list (terminator included) that tests may edit.
inline std::vector<WeightEntry> copy_list(const WeightEntry *list) {
    std::vector<WeightEntry> out;
    for (; list->label != nullptr; ++list) out.push_back(*list);
    out.push_back(WeightEntry{nullptr, 0, 0, nullptr});
    return out;
}

inline bool is_float_weights(const WeightEntry &e) { return strstr(e.label, "_weights_float") != nullptr; }

inline bool is_int8_optional_float(const WeightEntry &e) {
    // Float weights of the layers that also carry an int8 form.
    return is_float_weights(e) && (strncmp(e.label, "conv2", 5) == 0 || strncmp(e.label, "gru", 3) == 0);
}

#endif
