// The pitch correlations per processor variant (pitch_kernels.cpp): the
// portable reference in pitch.cpp, the vector forms in pitch_sse2.cpp and
// pitch_avx2.cpp. Not installed.
#ifndef QUELNIX_DSP_PITCH_KERNELS_H
#define QUELNIX_DSP_PITCH_KERNELS_H

#include "base/kernel_variant.h"

struct PitchKernels {
    const char *name;
    // out[i] = sum over j < len of x[j] * y[i + j], i < max_pitch.
    void (*pitch_xcorr)(const float *x, const float *y, float *out, int len, int max_pitch);
    // The fine search's correlations (len samples) at the lags 0 .. n - 1
    // within 2 of the candidates 2 best[0] and 2 best[1], floored at -1;
    // 0 at the other lags.
    void (*pitch_fine_xcorr)(const float *x, const float *y, float *xcorr, int len, int n, const int *best);
};

// The table of a variant, or null when the processor cannot run it.
const PitchKernels *pitch_kernel_table(int variant);
// The table of kernel_variant().
const PitchKernels &pitch_kernels();

void pitch_xcorr_portable(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_portable(const float *x, const float *y, float *xcorr, int len, int n, const int *best);
void pitch_xcorr_sse2(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_sse2(const float *x, const float *y, float *xcorr, int len, int n, const int *best);
void pitch_xcorr_avx2(const float *x, const float *y, float *out, int len, int max_pitch);
void pitch_fine_xcorr_avx2(const float *x, const float *y, float *xcorr, int len, int n, const int *best);

#endif
