// Fuzz target for the model blob parser and the binders that consume its
// list. Built with clang++ -fsanitize=fuzzer,address,undefined together with
// src/parse_weights.cpp (see scripts/test.sh).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "engine/layer.h"
#include "engine/network.h"
#include "model/parse_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (size_t)INT32_MAX) return 0;
    // A private copy whose end is exactly the end of the blob, so that any
    // read past it is caught.
    uint8_t *blob = (uint8_t *)malloc(size > 0 ? size : 1);
    if (blob == nullptr) return 0;
    if (size > 0) memcpy(blob, data, size);

    WeightEntry *list = nullptr;
    int count = rnn_parse_weights(&list, blob, (int)size);
    if (count >= 0) {
        if (list == nullptr || list[count].label != nullptr) abort();
        for (int i = 0; i < count; ++i) {
            const WeightEntry &e = list[i];
            const uint8_t *content = (const uint8_t *)e.content;
            if (e.byte_count <= 0 || content < blob || content + e.byte_count > blob + size) abort();
            if (strlen(e.label) > 43) abort();
        }
        DenoiseNetwork network;
        init_quelnix(&network, list);
        // Small shapes reach the index walk and the size checks with the
        // fuzzer's own names.
        MatrixLayer layer;
        for (int shape = 0; shape < 3; ++shape) {
            int in = 16, out = 8 << shape;
            rnn_linear_init(&layer, list, "bias", "subias", "w8", "wf", "idx", "diag", "scale", in, out);
            rnn_linear_init(&layer, list, nullptr, nullptr, nullptr, "wf", "idx", nullptr, nullptr, in, out);
        }
        Conv2dWeights conv;
        rnn_conv2d_init(&conv, list, "bias", "wf", 2, 2, 3, 3);
        free(list);
    } else if (list != nullptr) {
        abort();
    }
    free(blob);
    return 0;
}
