// The processor variants of the numeric kernels and the choice of one per
// process (kernel_variant.cpp). Not installed.
//
// Each kernel family keeps one table per variant: the matrix products,
// activations and GRU steps (engine/matrix_kernels.h), the FFT passes
// (dsp/fft_kernels.h) and the pitch correlations (dsp/pitch_kernels.h).
// Every family indexes its tables with the variant chosen here, so the
// processor is queried once and all families run the same variant. Every
// variant gives the same results bit for bit: the vectors run across
// outputs or elements, never across a summed index, and every lane performs
// the operations of the scalar form in its order.
//
// The kernels of each instruction set live in their own files (the portable
// unit, *_sse2.cpp, *_avx2.cpp, ...), each compiled with its own flags; no
// kernel queries the processor. A family without kernels of a variant's own
// names the table of the next narrower variant for it.
#ifndef QUELNIX_BASE_KERNEL_VARIANT_H
#define QUELNIX_BASE_KERNEL_VARIANT_H

enum KernelVariant {
    KERNELS_PORTABLE = 0,  // plain C++, the reference
    KERNELS_SSE2 = 1,      // the x86-64 baseline
    KERNELS_AVX2 = 2,
    KERNELS_AVX_VNNI = 3,  // AVX2 with the int8 products of AVX-VNNI
    KERNELS_AVX512 = 4,    // AVX-512 F, BW, DQ, VL and VNNI
    KERNEL_VARIANT_COUNT = 5,
};

// Whether this processor runs `variant` (false for values out of range).
bool kernel_variant_runs(int variant);
// The variant's name, whether or not the processor runs it; null out of range.
const char *kernel_variant_name(int variant);

// The widest variant the processor runs; chosen at the first call
// (thread-safe), the same for the life of the process.
int kernel_variant();

#endif
