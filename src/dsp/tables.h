// The constant tables (tables.cpp, band edges in bands.cpp): the 960-point
// FFT plan, the analysis/synthesis half window, the DCT table and the band
// edges. Not installed.
#ifndef QUELNIX_DSP_TABLES_H
#define QUELNIX_DSP_TABLES_H

#include "dsp/fft_plan.h"

extern "C" {

QX_EXPORT extern const int32_t eband20ms[BAND_COUNT + 2];
QX_EXPORT extern const float rnn_half_window[FRAME_LEN];
QX_EXPORT extern const float rnn_dct_table[BAND_COUNT * BAND_COUNT];
QX_EXPORT extern const FftPlan rnn_kfft;

}  // extern "C"

#endif
