// Denoiser state, lifecycle, gain stage and frame processing.
#include <stdlib.h>

#include "internal.h"

extern "C" {

int quelnix_get_size(void) { return (int)sizeof(DenoiserState); }

int quelnix_get_frame_size(void) { return FRAME_LEN; }

int quelnix_init(DenoiserState *st, DenoiserModel *model) {
    memset(st, 0, sizeof(DenoiserState));
    if (model == nullptr) {
        if (init_quelnix(&st->network, quelnix_arrays) != 0) return -1;
    } else {
        const void *bytes = model->owned_bytes != nullptr ? model->owned_bytes : model->borrowed_bytes;
        WeightEntry *list = nullptr;
        rnn_parse_weights(&list, bytes, model->byte_len);
        if (list == nullptr) return -1;
        int bound = init_quelnix(&st->network, list);
        free(list);
        if (bound != 0) return -1;
    }
    st->impl_select = 0;
    return 0;
}

DenoiserState *quelnix_create(DenoiserModel *model) {
    DenoiserState *st = (DenoiserState *)malloc(sizeof(DenoiserState));
    if (st == nullptr) return nullptr;
    if (quelnix_init(st, model) != 0) {
        free(st);
        return nullptr;
    }
    return st;
}

void quelnix_destroy(DenoiserState *st) { free(st); }

}  // extern "C"
