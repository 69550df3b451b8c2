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
// names the table of the next narrower variant for it (the portable one for
// SIMD128). A build carries the variants of its target: x86-64 the SSE2 to
// AVX-512 ones, WebAssembly the SIMD128 one (QUELNIX_X86_KERNELS,
// QUELNIX_SIMD128_KERNELS); the others have no table.
// QUELNIX_PORTABLE_KERNELS_ONLY builds the portable variant alone, and
// QUELNIX_KERNELS_UP_TO_AVX2 runs none wider than AVX2 (for comparisons).
#ifndef QUELNIX_BASE_KERNEL_VARIANT_H
#define QUELNIX_BASE_KERNEL_VARIANT_H

enum KernelVariant {
    KERNELS_PORTABLE = 0,  // plain C++, the reference
    KERNELS_SSE2 = 1,      // the x86-64 baseline
    KERNELS_AVX2 = 2,
    KERNELS_AVX_VNNI = 3,  // AVX2 with the int8 products of AVX-VNNI
    KERNELS_AVX512 = 4,    // AVX-512 F, BW, DQ, VL and VNNI
    KERNELS_SIMD128 = 5,   // WebAssembly's 128-bit SIMD
    KERNEL_VARIANT_COUNT = 6,
};

#if defined(__x86_64__) && !defined(QUELNIX_PORTABLE_KERNELS_ONLY)
#define QUELNIX_X86_KERNELS 1
#endif
#if defined(__wasm_simd128__) && !defined(QUELNIX_PORTABLE_KERNELS_ONLY)
#define QUELNIX_SIMD128_KERNELS 1
#endif

// A family's table of a variant the build carries, null for one it lacks:
// the tables in variant order are {&portable, QX_X86(&sse2), ...,
// QX_SIMD128(&simd128)}.
#ifdef QUELNIX_X86_KERNELS
#define QX_X86(table) table
#else
#define QX_X86(table) nullptr
#endif
#ifdef QUELNIX_SIMD128_KERNELS
#define QX_SIMD128(table) table
#else
#define QX_SIMD128(table) nullptr
#endif

// Whether this processor runs `variant` (false for values out of range).
bool kernel_variant_runs(int variant);
// The variant's name, whether or not the processor runs it; null out of range.
const char *kernel_variant_name(int variant);

// The widest variant the processor runs; chosen at the first call
// (thread-safe), the same for the life of the process.
int kernel_variant();

#endif
