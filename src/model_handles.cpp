// Model handles: a blob in the caller's memory or a copy read from a file.
#include <stdlib.h>

#include "internal.h"

extern "C" {

DenoiserModel *quelnix_model_from_buffer(const void *bytes, int length) {
    DenoiserModel *m = (DenoiserModel *)calloc(1, sizeof(DenoiserModel));
    if (m == nullptr) return nullptr;
    m->borrowed_bytes = bytes;
    m->byte_len = length;
    return m;
}

DenoiserModel *quelnix_model_from_file(FILE *stream) {
    if (stream == nullptr) return nullptr;
    DenoiserModel *m = (DenoiserModel *)calloc(1, sizeof(DenoiserModel));
    if (m == nullptr) return nullptr;
    if (fseek(stream, 0, SEEK_END) != 0) goto fail;
    {
        long end = ftell(stream);
        // Blob lengths are int32: files of 2 GiB or more are refused.
        if (end <= 0 || end > INT32_MAX) goto fail;
        if (fseek(stream, 0, SEEK_SET) != 0) goto fail;
        m->byte_len = (int32_t)end;
    }
    m->owned_bytes = malloc((size_t)m->byte_len);
    if (m->owned_bytes == nullptr) goto fail;
    if (fread(m->owned_bytes, (size_t)m->byte_len, 1, stream) != 1) goto fail;
    return m;
fail:
    quelnix_model_free(m);
    return nullptr;
}

DenoiserModel *quelnix_model_from_filename(const char *path) {
    if (path == nullptr) return nullptr;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return nullptr;
    DenoiserModel *m = quelnix_model_from_file(f);
    if (m == nullptr) {
        fclose(f);
        return nullptr;
    }
    m->source_file = f;
    return m;
}

void quelnix_model_free(DenoiserModel *m) {
    if (m == nullptr || is_builtin_int8(m)) return;
    if (m->source_file != nullptr) fclose(m->source_file);
    free(m->owned_bytes);
    free(m);
}

}  // extern "C"

// ------------------------------------------------- the built-in int8 form

namespace {

// The one handle: never written, never released. Its fields are unused;
// quelnix_init recognises it by its address.
DenoiserModel builtin_int8_handle = {nullptr, nullptr, 0, nullptr};

// Whether `label` is the float weights of a layer that carries int8 ones.
bool int8_layer_float(const char *label) {
    for (const LayerShape &layer : kLayerShapes) {
        if (!layer.int8) continue;
        const size_t n = strlen(layer.name);
        if (strncmp(label, layer.name, n) == 0 && strcmp(label + n, "_weights_float") == 0) return true;
    }
    return false;
}

}  // namespace

bool is_builtin_int8(const DenoiserModel *model) { return model == &builtin_int8_handle; }

int init_builtin_int8(DenoiseNetwork *network) {
    // The layout has 50 arrays; the list is built on the stack each time.
    WeightEntry list[128];
    int count = 0;
    for (const WeightEntry *e = quelnix_arrays; e->label != nullptr; ++e) {
        if (int8_layer_float(e->label)) continue;
        if (count + 1 >= (int)(sizeof list / sizeof list[0])) return 1;
        list[count++] = *e;
    }
    list[count] = WeightEntry{nullptr, 0, 0, nullptr};
    return init_quelnix(network, list);
}

extern "C" DenoiserModel *quelnix_model_builtin_int8(void) { return &builtin_int8_handle; }

