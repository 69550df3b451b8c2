// FFT plans (fft_plan.cpp): the plan record the transforms and their
// kernels read, and plan creation. Not installed.
#ifndef QUELNIX_DSP_FFT_PLAN_H
#define QUELNIX_DSP_FFT_PLAN_H

#include "base/common.h"

struct FftPlan {
    int32_t size;
    float norm_scale;
    int32_t twiddle_shift;
    int16_t stage_table[16];
    const int32_t *reorder_table;
    const ComplexF *twiddle_table;
    const void *platform_data;
};

extern "C" {

// Plans in caller memory: the size query reports the bytes
// for the record and its tables (reorder table, and the twiddle table unless
// a base plan lends one), and creation places all of them in the caller's
// block, which must be aligned like a pointer. Such a plan holds no heap
// memory: never pass it to rnn_fft_free; it is given back by releasing the
// block, after every plan that borrows its twiddles. Lengths whose
// factorisation needs 8 or more stages, or with a prime factor above 5, are
// refused (null).
QX_EXPORT FftPlan *rnn_fft_alloc_twiddles(int n, void *memory, size_t *memory_length, const FftPlan *base, int arch);
QX_EXPORT FftPlan *rnn_fft_alloc(int n, void *memory, size_t *memory_length, int arch);
QX_EXPORT void rnn_fft_free(const FftPlan *plan, int arch);
QX_EXPORT int rnn_fft_alloc_arch_c(FftPlan *plan);
QX_EXPORT void rnn_fft_free_arch_c(FftPlan *plan, int arch);

}  // extern "C"

#endif
