// Model handles: a blob in the caller's memory or a copy read from a file.
// A constructor that fails returns null with the reason as the thread's
// message.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/errors.h"
#include "base/owned.h"
#include "engine/network.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"

namespace {

// The length of a model file, with the stream back at its start; -1 with
// the reason as the thread's message. The length comes from the end
// position, so a stream that cannot seek (a pipe) or has no end (a device
// such as /dev/zero reports 0) is refused before anything is read: reading
// never goes past 2 GiB.
int32_t model_file_length(FILE *stream) {
    if (fseek(stream, 0, SEEK_END) != 0) {
        set_error("Cannot seek in the model file: %s", strerror(errno));
        return -1;
    }
    const long end = ftell(stream);
    if (end < 0) {
        set_error("Cannot seek in the model file: %s", strerror(errno));
        return -1;
    }
    if (end == 0) {
        struct stat sb;
        const bool regular = fstat(fileno(stream), &sb) == 0 && S_ISREG(sb.st_mode);
        set_error(regular ? "Model file is empty" : "Model file has no length (not a regular file)");
        return -1;
    }
    // Blob lengths are int32: files of 2 GiB or more are refused.
    if (end > INT32_MAX) {
        set_error("Model file is larger than a model blob can be (2 GiB)");
        return -1;
    }
    if (fseek(stream, 0, SEEK_SET) != 0) {
        set_error("Cannot seek in the model file: %s", strerror(errno));
        return -1;
    }
    return (int32_t)end;
}

}  // namespace

extern "C" {

DenoiserModel *quelnix_model_from_buffer(const void *bytes, int length) {
    DenoiserModel *m = (DenoiserModel *)calloc(1, sizeof(DenoiserModel));
    if (m == nullptr) {
        set_error("Out of memory making a model handle");
        return nullptr;
    }
    m->borrowed_bytes = bytes;
    m->byte_len = length;
    return m;
}

DenoiserModel *quelnix_model_from_file(FILE *stream) {
    if (stream == nullptr) {
        set_error("No model stream given");
        return nullptr;
    }
    ModelPtr m((DenoiserModel *)calloc(1, sizeof(DenoiserModel)));
    if (m == nullptr) {
        set_error("Out of memory making a model handle");
        return nullptr;
    }
    m->byte_len = model_file_length(stream);
    if (m->byte_len < 0) return nullptr;
    m->owned_bytes = malloc((size_t)m->byte_len);
    if (m->owned_bytes == nullptr) {
        set_error("Out of memory reading the model file (%d bytes)", (int)m->byte_len);
        return nullptr;
    }
    if (fread(m->owned_bytes, (size_t)m->byte_len, 1, stream) != 1) {
        if (ferror(stream))
            set_error("Cannot read the model file: %s", strerror(errno));
        else
            set_error("Cannot read the model file: it ended before its %d bytes", (int)m->byte_len);
        return nullptr;
    }
    return m.release();
}

DenoiserModel *quelnix_model_from_filename(const char *path) {
    if (path == nullptr) {
        set_error("No model file name given");
        return nullptr;
    }
    FilePtr f(fopen(path, "rb"));
    if (f == nullptr) {
        set_error("Cannot open model file %s: %s", path, strerror(errno));
        return nullptr;
    }
    DenoiserModel *m = quelnix_model_from_file(f.get());
    if (m == nullptr) return nullptr;
    m->source_file = f.release();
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
DenoiserModel builtin_int8_handle = {nullptr, nullptr, 0, nullptr, 1};

// Whether `label` is the float weights of a layer that carries int8 ones.
bool int8_layer_float(const char *label) {
    for (const LayerShape &layer : kLayerShapes) {
        const size_t n = strlen(layer.name);
        if (strncmp(label, layer.name, n) == 0 && label[n] == '_' && int8_form_drops(layer, label + n + 1)) return true;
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
