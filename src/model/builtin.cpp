// The built-in weight list: entries pointing into the model file embedded in
// the library (builtin_blob.S). The entry table is generated at build
// time from the same file, which also checks its names, kinds and sizes.
#include "model/builtin.h"

extern "C" {

// First byte of the embedded model file; hidden, 64-byte aligned.
extern const unsigned char quelnix_model_blob[] __attribute__((visibility("hidden")));

const WeightEntry quelnix_arrays[] = {
#define QX_MODEL_ARRAY(name, kind, byte_count, offset) {name, kind, byte_count, quelnix_model_blob + (offset)},
#include "quelnix_model_index.inc"
#undef QX_MODEL_ARRAY
    {nullptr, 0, 0, nullptr},
};

}  // extern "C"
