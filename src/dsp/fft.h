// FFT transforms (fft.cpp): forward and inverse transforms on a plan, on
// the chosen kernels or on an explicit kernel table. Not installed.
#ifndef QUELNIX_DSP_FFT_H
#define QUELNIX_DSP_FFT_H

#include "dsp/fft_kernels.h"
#include "dsp/fft_plan.h"

extern "C" {

QX_EXPORT void rnn_fft_impl(const FftPlan *plan, ComplexF *data);
QX_EXPORT void rnn_fft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out);
QX_EXPORT void rnn_ifft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out);

}  // extern "C"

// The transforms on an explicit table (the exported ones use fft_kernels()).
void fft_forward(const FftKernels &k, const FftPlan *plan, const ComplexF *in, ComplexF *out);
void fft_inverse(const FftKernels &k, const FftPlan *plan, const ComplexF *in, ComplexF *out);

#endif
