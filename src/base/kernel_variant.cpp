// The choice of the processor variant, once per process.
#include "base/kernel_variant.h"

bool kernel_variant_runs(int variant) {
    switch (variant) {
        case KERNELS_PORTABLE: return true;
#ifdef QUELNIX_X86_KERNELS
        case KERNELS_SSE2: return true;  // SSE2 is part of x86-64
        case KERNELS_AVX2: return __builtin_cpu_supports("avx2");
#ifndef QUELNIX_KERNELS_UP_TO_AVX2
        case KERNELS_AVX_VNNI: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
        case KERNELS_AVX512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
#endif
#endif
#ifdef QUELNIX_SIMD128_KERNELS
        // A module built with SIMD128 instructions only loads where they run.
        case KERNELS_SIMD128: return true;
#endif
        default: return false;
    }
}

const char *kernel_variant_name(int variant) {
    static const char *const kNames[KERNEL_VARIANT_COUNT] = {"portable", "sse2",   "avx2",
                                                             "avx-vnni", "avx512", "simd128"};
    return variant >= 0 && variant < KERNEL_VARIANT_COUNT ? kNames[variant] : nullptr;
}

int kernel_variant() {
    // A function-local static: initialised once, thread-safe, by the first
    // caller (state initialisation), read without a processor query after.
    static const int chosen = [] {
        for (int v = KERNEL_VARIANT_COUNT - 1; v > 0; --v)
            if (kernel_variant_runs(v)) return v;
        return (int)KERNELS_PORTABLE;
    }();
    return chosen;
}
