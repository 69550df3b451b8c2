// The FFT butterfly passes per processor variant (fft_kernels.cpp): the
// portable reference in fft.cpp, the vector forms in fft_sse2.cpp and
// fft_avx2.cpp. Not installed.
#ifndef QUELNIX_DSP_FFT_KERNELS_H
#define QUELNIX_DSP_FFT_KERNELS_H

#include "base/kernel_variant.h"
#include "dsp/fft_plan.h"

// Data f of `groups` groups of p * m elements, twiddle stride t. The
// scatter writes the scaled input in digit-reversed order and runs the
// radix-4 span-1 pass on it.
struct FftKernels {
    const char *name;
    void (*bfly3)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly4)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly5)(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
    void (*bfly4_span1)(ComplexF *f, int groups);
    void (*scatter_bfly4_span1)(const FftPlan *plan, const ComplexF *in, ComplexF *out);
};

// The table of a variant, or null when the processor cannot run it.
const FftKernels *fft_kernel_table(int variant);
// The table of kernel_variant().
const FftKernels &fft_kernels();

// Portable (fft.cpp).
void bfly3_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_span1_portable(ComplexF *f, int groups);
void scatter_bfly4_span1_portable(const FftPlan *plan, const ComplexF *in, ComplexF *out);

// SSE2 (fft_sse2.cpp).
void bfly3_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_span1_sse2(ComplexF *f, int groups);
void scatter_bfly4_span1_sse2(const FftPlan *plan, const ComplexF *in, ComplexF *out);

// AVX2 (fft_avx2.cpp; the span-1 passes stay SSE2).
void bfly3_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly4_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);
void bfly5_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw);

#endif
