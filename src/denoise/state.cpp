// The denoiser state: binding to a model and lifecycle.
#include <stdlib.h>

#include "base/errors.h"
#include "base/owned.h"
#include "denoise/state.h"
#include "dsp/fft_kernels.h"
#include "dsp/pitch_kernels.h"
#include "engine/matrix_kernels.h"
#include "model/binding.h"

int bind_state_network(DenoiserState *st, DenoiserModel *model) {
    // Bound on the side and copied whole (padding included, which the
    // batched call's comparison of bindings reads), so that a failure leaves
    // the state as it was.
    DenoiseNetwork network;
    if (bind_model(&network, model) != 0) return -1;
    memcpy(&st->network, &network, sizeof network);
    return 0;
}

extern "C" {

int quelnix_get_size(void) { return (int)sizeof(DenoiserState); }

int quelnix_get_frame_size(void) { return FRAME_LEN; }

int quelnix_init(DenoiserState *st, DenoiserModel *model) {
    // The processor variant and each kernel family's table are chosen here,
    // outside the frame path.
    (void)matrix_kernels();
    (void)fft_kernels();
    (void)pitch_kernels();
    if (st == nullptr) {
        set_error("No state given");
        return -1;
    }
    memset(st, 0, sizeof(DenoiserState));
    if (bind_state_network(st, model) != 0) return -1;
    st->impl_select = 0;
    return 0;
}

DenoiserState *quelnix_create(DenoiserModel *model) {
    MallocPtr<DenoiserState> st((DenoiserState *)malloc(sizeof(DenoiserState)));
    if (st == nullptr) {
        set_error("Out of memory allocating a Quelnix state");
        return nullptr;
    }
    if (quelnix_init(st.get(), model) != 0) return nullptr;
    return st.release();
}

void quelnix_destroy(DenoiserState *st) { free(st); }

}  // extern "C"
