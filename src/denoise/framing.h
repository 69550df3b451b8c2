// Framing around the spectrum (framing.cpp): the input high-pass filter,
// the windowed analysis and the synthesis by overlap-add. Not installed.
#ifndef QUELNIX_DENOISE_FRAMING_H
#define QUELNIX_DENOISE_FRAMING_H

#include "denoise/state.h"

extern "C" {

QX_EXPORT void rnn_biquad(float *y, float mem[2], const float *x, const float *b, const float *a, int n);
QX_EXPORT void rnn_frame_analysis(DenoiserState *st, ComplexF *X, float *Ex, const float *x);

}  // extern "C"

// The high-pass coefficients and the synthesis step.
extern const float b_hp[2];
extern const float a_hp[2];
void frame_synthesis(DenoiserState *st, float *out, const ComplexF *spectrum);

#endif
