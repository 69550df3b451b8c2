// The frame call (frame.cpp): a frame in two halves around the network,
// for the single and the many-state calls. Not installed.
#ifndef QUELNIX_DENOISE_FRAME_H
#define QUELNIX_DENOISE_FRAME_H

#include "denoise/state.h"

// The analysis reads the 480 input samples (before any output is written,
// so out may alias in), filters them (keeping the filtered samples, which a
// stream's attenuation limit mixes in) and computes the frame's spectra,
// band values and features; it returns whether the frame is silent. The finish
// applies the network's gains g (null for a silent frame, which skips the
// gain stage), writes the 480 output samples and holds the frame.
struct FrameData {
    float filtered[FRAME_LEN];
    ComplexF X[SPECTRUM_BINS];
    ComplexF P[SPECTRUM_BINS];
    float Ex[BAND_COUNT];
    float Ep[BAND_COUNT];
    float Exp[BAND_COUNT];
    float features[FEATURE_COUNT];
};
int analyse_frame(DenoiserState *st, FrameData *frame, const float *in);
void finish_frame(DenoiserState *st, float *out, const FrameData *frame, float *g);
// quelnix_process_frame with the frame's data left in *frame.
float process_frame(DenoiserState *st, float *out, const float *in, FrameData *frame);

#endif
