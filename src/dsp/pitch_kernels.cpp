// The pitch correlations of each processor variant as tables.
#include "dsp/pitch_kernels.h"

namespace {

const PitchKernels kPortable = {"portable", pitch_xcorr_portable, pitch_fine_xcorr_portable};
const PitchKernels kSse2 = {"sse2", pitch_xcorr_sse2, pitch_fine_xcorr_sse2};
const PitchKernels kAvx2 = {"avx2", pitch_xcorr_avx2, pitch_fine_xcorr_avx2};

}  // namespace

const PitchKernels *pitch_kernel_table(int variant) {
    // The correlations have no forms wider than AVX2.
    static const PitchKernels *const kTables[KERNEL_VARIANT_COUNT] = {&kPortable, &kSse2, &kAvx2, &kAvx2, &kAvx2};
    return kernel_variant_runs(variant) ? kTables[variant] : nullptr;
}

const PitchKernels &pitch_kernels() {
    static const PitchKernels *const chosen = pitch_kernel_table(kernel_variant());
    return *chosen;
}
