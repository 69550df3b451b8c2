// The choice of the processor variant, once per process.
#include "base/kernel_variant.h"

bool kernel_variant_runs(int variant) {
    switch (variant) {
        case KERNELS_PORTABLE:
        case KERNELS_SSE2: return true;  // SSE2 is part of x86-64
        case KERNELS_AVX2: return __builtin_cpu_supports("avx2");
        case KERNELS_AVX_VNNI: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
        case KERNELS_AVX512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
        default: return false;
    }
}

const char *kernel_variant_name(int variant) {
    static const char *const kNames[KERNEL_VARIANT_COUNT] = {"portable", "sse2", "avx2", "avx-vnni", "avx512"};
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
