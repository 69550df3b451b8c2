// Denoiser state, lifecycle, gain stage and frame processing.
#include <math.h>
#include <stdlib.h>

#include "base/errors.h"
#include "base/owned.h"
#include "engine/kernels.h"
#include "internal.h"

// Suppresses noise in the held spectrum with the network's band gains g
// (raised in place to the gain floor). Ex are the band energies of the frame
// now being analysed, the one the next gains will act on.
void apply_band_gains(DenoiserState *st, float *g, const float *Ex) {
    // The comb filter sees the network's own gains, before the floor.
    rnn_pitch_filter(st->held_spectrum, st->held_pitch_spectrum, st->held_band_energy, st->held_pitch_energy,
                     st->held_band_corr, g);

    for (int i = 0; i < BAND_COUNT; i++) {
        float lower = 0.6f * st->gain_floor[i];
        g[i] = g[i] > lower ? g[i] : lower;
        // Carry the gain over to the next frame rescaled by the energy ratio
        // of the frame it acts on now to the frame it will act on next.
        double t = ((double)st->held_band_energy[i] + 0.001) * (double)g[i] / ((double)Ex[i] + 0.001);
        st->gain_floor[i] = t > 1 ? 1.0f : (float)t;
    }

    float gf[SPECTRUM_BINS];
    interp_band_gain(gf, g);
    for (int k = 0; k < SPECTRUM_BINS; k++) {
        st->held_spectrum[k].r = st->held_spectrum[k].r * gf[k];
        st->held_spectrum[k].i = st->held_spectrum[k].i * gf[k];
    }
}

// The frame just analysed becomes the held one, for silent and non-silent
// frames alike.
void hold_frame(DenoiserState *st, const ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                const float *Exp) {
    memcpy(st->held_spectrum, X, sizeof st->held_spectrum);
    memcpy(st->held_pitch_spectrum, P, sizeof st->held_pitch_spectrum);
    memcpy(st->held_band_energy, Ex, sizeof st->held_band_energy);
    memcpy(st->held_pitch_energy, Ep, sizeof st->held_pitch_energy);
    memcpy(st->held_band_corr, Exp, sizeof st->held_band_corr);
}

int analyse_frame(DenoiserState *st, FrameData *frame, const float *in) {
    // A single NaN or infinity, or a finite sample so large that its square
    // overflows, would make every later frame of the stream non-finite once
    // it reached the high-pass memory; guard_sample makes such samples
    // harmless before any state sees them. The filter runs in place on this
    // copy, which also lets out alias in.
    float x[FRAME_LEN];
    for (int i = 0; i < FRAME_LEN; i++) x[i] = guard_sample(in[i]);
    rnn_biquad(x, st->highpass_state, x, b_hp, a_hp, FRAME_LEN);
    return rnn_compute_frame_features(st, frame->X, frame->P, frame->Ex, frame->Ep, frame->Exp, frame->features, x);
}

void finish_frame(DenoiserState *st, float *out, const FrameData *frame, float *g) {
    if (g != nullptr) apply_band_gains(st, g, frame->Ex);

    // The held spectrum, analysed one frame ago, becomes output now: with the
    // half-window overlap the output lags the input by two frames.
    frame_synthesis(st, out, st->held_spectrum);

    hold_frame(st, frame->X, frame->P, frame->Ex, frame->Ep, frame->Exp);
}

namespace {

// Parses and binds a caller's model, checking its float arrays the first
// time the handle is used. Returns 0, or -1 with the reason as the thread's
// message.
int bind_model(DenoiseNetwork *network, DenoiserModel *model) {
    const void *bytes = model->owned_bytes != nullptr ? model->owned_bytes : model->borrowed_bytes;
    char why[400] = "";
    WeightEntry *parsed = nullptr;
    const int count = parse_blob(&parsed, bytes, model->byte_len, why, sizeof why);
    MallocPtr<WeightEntry> list(parsed);
    if (count < 0 || list == nullptr) {
        set_error("Model blob does not parse: %s", why);
        return -1;
    }
    if (bind_network(network, list.get(), why, sizeof why) != 0) {
        set_error("Model does not bind: %s", why);
        return -1;
    }
    if (__atomic_load_n(&model->floats_checked, __ATOMIC_ACQUIRE) == 0) {
        int64_t at = 0;
        const char *bad = nonfinite_array(list.get(), &at);
        if (bad != nullptr) {
            set_error("Model array \"%s\" holds a non-finite value (element %lld)", bad, (long long)at);
            return -1;
        }
        __atomic_store_n(&model->floats_checked, 1, __ATOMIC_RELEASE);
    }
    return 0;
}

}  // namespace

int bind_state_network(DenoiserState *st, DenoiserModel *model) {
    // Bound on the side and copied whole (padding included, which the
    // batched call's comparison of bindings reads), so that a failure leaves
    // the state as it was.
    DenoiseNetwork network;
    memset(&network, 0, sizeof network);
    // The built-in model and its int8 form bind by construction, and their
    // arrays are checked for non-finite values when the library is built.
    if (model == nullptr) {
        if (init_quelnix(&network, quelnix_arrays) != 0) return -1;
    } else if (is_builtin_int8(model)) {
        if (init_builtin_int8(&network) != 0) return -1;
    } else if (bind_model(&network, model) != 0) {
        return -1;
    }
    memcpy(&st->network, &network, sizeof network);
    return 0;
}

extern "C" {

int quelnix_get_size(void) { return (int)sizeof(DenoiserState); }

int quelnix_get_frame_size(void) { return FRAME_LEN; }

int quelnix_init(DenoiserState *st, DenoiserModel *model) {
    (void)kernels();  // the processor variant is chosen here, outside the frame path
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

float quelnix_process_frame(DenoiserState *st, float *out, const float *in) {
    FrameData frame;
    int silent = analyse_frame(st, &frame, in);

    float vad = 0;
    float g[BAND_COUNT];
    if (!silent) compute_rnn(&st->network, &st->net_state, g, &vad, frame.features, st->impl_select);
    finish_frame(st, out, &frame, silent ? nullptr : g);
    return vad;
}

}  // extern "C"
