// Pitch analysis (pitch.cpp): decimation, the coarse-to-fine search and the
// removal of pitch doubling. Not installed.
#ifndef QUELNIX_DSP_PITCH_H
#define QUELNIX_DSP_PITCH_H

#include "base/common.h"

extern "C" {

QX_EXPORT void rnn_pitch_downsample(float *const *channels, float *out, int len, int channel_count);
QX_EXPORT void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch);
QX_EXPORT void rnn_pitch_search(const float *x, const float *y, int len, int max_pitch, int *pitch);
QX_EXPORT float rnn_remove_doubling(float *x, int maxperiod, int minperiod, int n, int *period, int prev_period,
                                    float prev_gain);

}  // extern "C"

#endif
