// The band layout (bands.cpp): band energies, band cross-energies and the
// spreading of band gains back over the bins. Not installed.
#ifndef QUELNIX_DSP_BANDS_H
#define QUELNIX_DSP_BANDS_H

#include "base/common.h"

void compute_band_energy(float *bandE, const ComplexF *X);
void band_cross_energy(float *bandC, const ComplexF *X, const ComplexF *P);
void interp_band_gain(float *g, const float *bandE);

#endif
