// The frame features and the pitch filter (features.cpp). Not installed.
#ifndef QUELNIX_DENOISE_FEATURES_H
#define QUELNIX_DENOISE_FEATURES_H

#include "denoise/state.h"

extern "C" {

QX_EXPORT int rnn_compute_frame_features(DenoiserState *st, ComplexF *X, ComplexF *P, float *Ex, float *Ep, float *Exp,
                                         float *features, const float *x);
QX_EXPORT void rnn_pitch_filter(ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep, const float *Exp,
                                const float *g);

}  // extern "C"

#endif
