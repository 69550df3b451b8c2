// Linear prediction (lpc.cpp): windowed autocorrelation and the
// Levinson-Durbin recursion. Not installed.
#ifndef QUELNIX_DSP_LPC_H
#define QUELNIX_DSP_LPC_H

#include "base/common.h"

extern "C" {

QX_EXPORT int rnn_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n);
QX_EXPORT void rnn_lpc(float *lpc, const float *ac, int p);

}  // extern "C"

#endif
