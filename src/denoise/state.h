// The denoiser state (state.cpp): the record behind quelnix_state, its
// binding to a model and its lifecycle (quelnix_init and the calls beside it
// in quelnix.h). Not installed.
#ifndef QUELNIX_DENOISE_STATE_H
#define QUELNIX_DENOISE_STATE_H

#include "engine/network.h"
#include "model/handles.h"

struct DenoiserState {
    DenoiseNetwork network;
    int32_t impl_select;
    float prev_input[FRAME_LEN];
    float overlap_tail[FRAME_LEN];
    float pitch_history[PITCH_HISTORY_LEN];
    float prev_pitch_gain;
    int32_t prev_pitch_period;
    float highpass_state[2];
    float gain_floor[BAND_COUNT];
    NetworkState net_state;
    ComplexF held_spectrum[SPECTRUM_BINS];
    ComplexF held_pitch_spectrum[SPECTRUM_BINS];
    float held_band_energy[BAND_COUNT];
    float held_pitch_energy[BAND_COUNT];
    float held_band_corr[BAND_COUNT];
};

// Binds the network of `st` to the layers of `model` (null: the built-in
// one), leaving the rest of the state, its recurrent memory included, as it
// is. Returns 0, or -1 with the reason as the thread's message and `st`
// unchanged. No allocation for the built-in model and its int8 form.
int bind_state_network(DenoiserState *st, DenoiserModel *model);

#endif
