// The gain stage after the network (gain.cpp). Not installed.
#ifndef QUELNIX_DENOISE_GAIN_H
#define QUELNIX_DENOISE_GAIN_H

#include "denoise/state.h"

// Pitch filter, gain floor and per-bin gains applied to the held spectrum;
// g is raised in place.
void apply_band_gains(DenoiserState *st, float *g, const float *Ex);
// The current frame's spectra and band values become the held ones.
void hold_frame(DenoiserState *st, const ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                const float *Exp);

#endif
