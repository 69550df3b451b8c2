// The frame call: analysis, network and gain stage, synthesis.
#include "denoise/frame.h"

#include "denoise/features.h"
#include "denoise/framing.h"
#include "denoise/gain.h"
#include "engine/network.h"

int analyse_frame(DenoiserState *st, FrameData *frame, const float *in) {
    // A single NaN or infinity, or a finite sample so large that its square
    // overflows, would make every later frame of the stream non-finite once
    // it reached the high-pass memory; guard_sample makes such samples
    // harmless before any state sees them. The filter runs in place on this
    // copy, which also lets out alias in.
    float *x = frame->filtered;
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

float process_frame(DenoiserState *st, float *out, const float *in, FrameData *frame) {
    int silent = analyse_frame(st, frame, in);

    float vad = 0;
    float g[BAND_COUNT];
    if (!silent) compute_rnn(&st->network, &st->net_state, g, &vad, frame->features, st->impl_select);
    finish_frame(st, out, frame, silent ? nullptr : g);
    return vad;
}

extern "C" float quelnix_process_frame(DenoiserState *st, float *out, const float *in) {
    FrameData frame;
    return process_frame(st, out, in, &frame);
}
