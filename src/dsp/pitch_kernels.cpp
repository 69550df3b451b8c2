// The pitch correlations of each processor variant as tables.
#include "dsp/pitch_kernels.h"

namespace {

const PitchKernels kPortable = {"portable", pitch_xcorr_portable, pitch_fine_xcorr_portable};
#ifdef QUELNIX_X86_KERNELS
const PitchKernels kSse2 = {"sse2", pitch_xcorr_sse2, pitch_fine_xcorr_sse2};
const PitchKernels kAvx2 = {"avx2", pitch_xcorr_avx2, pitch_fine_xcorr_avx2};
#endif

}  // namespace

const PitchKernels *pitch_kernel_table(int variant) {
    // The correlations have no forms wider than AVX2, nor SIMD128 ones.
    static const PitchKernels *const kTables[KERNEL_VARIANT_COUNT] = {
        &kPortable, QX_X86(&kSse2), QX_X86(&kAvx2), QX_X86(&kAvx2), QX_X86(&kAvx2), QX_SIMD128(&kPortable)};
    return kernel_variant_runs(variant) ? kTables[variant] : nullptr;
}

const PitchKernels &pitch_kernels() {
    static const PitchKernels *const chosen = pitch_kernel_table(kernel_variant());
    return *chosen;
}
