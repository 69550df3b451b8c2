// Denoiser state, lifecycle, gain stage and frame processing.
#include <math.h>
#include <stdlib.h>

#include "internal.h"
#include "kernels.h"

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
    // A single NaN or infinity reaching the high-pass memory would make every
    // later frame of the stream non-finite, so such samples enter as 0.
    // Finite samples pass untouched, and the filter runs in place on this
    // copy, which also lets out alias in.
    float x[FRAME_LEN];
    for (int i = 0; i < FRAME_LEN; i++) x[i] = isfinite(in[i]) ? in[i] : 0.0f;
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

extern "C" {

int quelnix_get_size(void) { return (int)sizeof(DenoiserState); }

int quelnix_get_frame_size(void) { return FRAME_LEN; }

int quelnix_init(DenoiserState *st, DenoiserModel *model) {
    (void)kernels();  // the processor variant is chosen here, outside the frame path
    memset(st, 0, sizeof(DenoiserState));
    if (model == nullptr) {
        if (init_quelnix(&st->network, quelnix_arrays) != 0) return -1;
    } else if (is_builtin_int8(model)) {
        if (init_builtin_int8(&st->network) != 0) return -1;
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
