// Pitch analysis (pitch.cpp) and linear prediction (lpc.cpp). Not installed.
#ifndef QUELNIX_PITCH_H
#define QUELNIX_PITCH_H

#include "base/common.h"

extern "C" {

// pitch.cpp.
QX_EXPORT void rnn_pitch_downsample(float *const *channels, float *out, int len, int channel_count);
QX_EXPORT void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch);
QX_EXPORT void rnn_pitch_search(const float *x, const float *y, int len, int max_pitch, int *pitch);
QX_EXPORT float rnn_remove_doubling(float *x, int maxperiod, int minperiod, int n, int *period, int prev_period,
                                    float prev_gain);

// lpc.cpp.
QX_EXPORT int rnn_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n);
QX_EXPORT void rnn_lpc(float *lpc, const float *ac, int p);

}  // extern "C"

#endif
