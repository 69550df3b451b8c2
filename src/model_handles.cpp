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
    if (m == nullptr) return;
    if (m->source_file != nullptr) fclose(m->source_file);
    free(m->owned_bytes);
    free(m);
}

}  // extern "C"
