// Model handles (handles.cpp): the record behind quelnix_model, and the
// handle of the built-in model's int8 form. Not installed.
#ifndef QUELNIX_MODEL_HANDLES_H
#define QUELNIX_MODEL_HANDLES_H

#include "engine/network.h"

struct DenoiserModel {
    const void *borrowed_bytes;
    void *owned_bytes;
    int32_t byte_len;
    FILE *source_file;
    // 1 once a quelnix_init has found every float array the network reads
    // finite; a handle's bytes never change, so later states skip the scan.
    // Read and written atomically: states may be made from one handle on
    // several threads at once.
    int32_t floats_checked;
};

// The handle of quelnix_model_builtin_int8, and the binding of the built-in
// arrays without the float weights of the layers that carry int8 ones (0,
// or 1 when the list does not bind).
bool is_builtin_int8(const DenoiserModel *model);
int init_builtin_int8(DenoiseNetwork *network);

#endif
