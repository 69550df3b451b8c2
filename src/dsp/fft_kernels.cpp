// The FFT passes of each processor variant as tables.
#include "dsp/fft_kernels.h"

namespace {

const FftKernels kPortable = {
    .name = "portable",
    .bfly3 = bfly3_portable,
    .bfly4 = bfly4_portable,
    .bfly5 = bfly5_portable,
    .bfly4_span1 = bfly4_span1_portable,
    .scatter_bfly4_span1 = scatter_bfly4_span1_portable,
};

#ifdef QUELNIX_X86_KERNELS
const FftKernels kSse2 = {
    .name = "sse2",
    .bfly3 = bfly3_sse2,
    .bfly4 = bfly4_sse2,
    .bfly5 = bfly5_sse2,
    .bfly4_span1 = bfly4_span1_sse2,
    .scatter_bfly4_span1 = scatter_bfly4_span1_sse2,
};

const FftKernels kAvx2 = {
    .name = "avx2",
    .bfly3 = bfly3_avx2,
    .bfly4 = bfly4_avx2,
    .bfly5 = bfly5_avx2,
    .bfly4_span1 = bfly4_span1_sse2,
    .scatter_bfly4_span1 = scatter_bfly4_span1_sse2,
};
#endif

}  // namespace

const FftKernels *fft_kernel_table(int variant) {
    // The passes have no forms wider than AVX2, nor SIMD128 ones.
    static const FftKernels *const kTables[KERNEL_VARIANT_COUNT] = {
        &kPortable, QX_X86(&kSse2), QX_X86(&kAvx2), QX_X86(&kAvx2), QX_X86(&kAvx2), QX_SIMD128(&kPortable)};
    return kernel_variant_runs(variant) ? kTables[variant] : nullptr;
}

const FftKernels &fft_kernels() {
    static const FftKernels *const chosen = fft_kernel_table(kernel_variant());
    return *chosen;
}
