// The network's layout as C++ constants, read from network_layout.def: the
// widths, the ten matrix layers and the arrays a model file holds for them.
// Used by the binder, the build-time model index, the model tool and tests.
#ifndef QUELNIX_NETWORK_LAYOUT_H
#define QUELNIX_NETWORK_LAYOUT_H

#include <stdint.h>
#include <string.h>

// Kind codes of weight arrays.
enum {
#define QX_KIND(name, code) name = (code),
#include "network_layout.def"
};

enum {
#define QX_WIDTH(name, value) name = (value),
#include "network_layout.def"
};

struct LayerShape {
    const char *name;
    int32_t input_count;
    int32_t output_count;
    bool int8;
    bool sparse;
    bool diag;
};

inline constexpr LayerShape kLayerShapes[] = {
#define QX_LAYER(name, inputs, outputs, int8, sparse, diag) \
    {#name, (inputs), (outputs), (int8) != 0, (sparse) != 0, (diag) != 0},
#include "network_layout.def"
};
inline constexpr int kLayerCount = (int)(sizeof kLayerShapes / sizeof kLayerShapes[0]);

// The int8 form of a model leaves out the float weights of every layer that
// also carries int8 ones; `suffix` is the array's name after the layer's.
inline bool int8_form_drops(const LayerShape &layer, const char *suffix) {
    return layer.int8 && strcmp(suffix, "weights_float") == 0;
}

// Calls f(layer, suffix, kind, byte_count) for every array of the layout, in
// file order; the array's name is layer.name + "_" + suffix.
template <class F>
void for_each_layout_array(F &&f) {
    for (const LayerShape &layer : kLayerShapes) {
        const int64_t I = layer.input_count, O = layer.output_count;
        const bool int8 = layer.int8, sparse = layer.sparse, diag = layer.diag;
#define QX_ARRAY(suffix, kind, present, bytes) \
    if (present) f(layer, #suffix, (int32_t)(kind), (int64_t)(bytes));
#include "network_layout.def"
        (void)I;
        (void)O;
        (void)int8;
        (void)sparse;
        (void)diag;
    }
}

// The arrays as a list of full names (tools and tests).
#ifdef QUELNIX_LAYOUT_LIST
#include <string>
#include <vector>

struct LayoutArray {
    std::string name;
    int32_t kind;
    int64_t byte_count;
    bool int8_float;  // the float weights of a layer that also carries int8 ones
};

inline std::vector<LayoutArray> layout_arrays() {
    std::vector<LayoutArray> out;
    for_each_layout_array([&](const LayerShape &layer, const char *suffix, int32_t kind, int64_t bytes) {
        out.push_back({std::string(layer.name) + "_" + suffix, kind, bytes, int8_form_drops(layer, suffix)});
    });
    return out;
}
#endif

#endif
