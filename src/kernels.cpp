// The processor variants as tables, and the choice of one per process.
#include "kernels.h"

namespace {

const KernelTable kPortable = {
    "c",
    dense_f32_c,  sparse_f32_c, dense_i8_c,   sparse_i8_c,
    dense_f32_batch_c, sparse_f32_batch_c, dense_i8_batch_c, sparse_i8_batch_c,
    add_vector_c,  add_product_c,
    sigmoid_c,    tanh_c,       relu_c,       softmax_c,    swish_c,       gru_reset_c,
    gru_update_c, bfly3_c,      bfly4_c,      bfly5_c,      bfly4_span1_c, scatter_bfly4_span1_c,
    pitch_xcorr_c, pitch_fine_xcorr_c,
};

const KernelTable kSse2 = {
    "sse2",
    dense_f32_sse2,  sparse_f32_sse2, dense_i8_sse2,   sparse_i8_sse2,
    dense_f32_batch_sse2, sparse_f32_batch_sse2, dense_i8_batch_sse2, sparse_i8_batch_sse2,
    add_vector_sse2,
    add_product_sse2, sigmoid_sse2,   tanh_sse2,       relu_sse2,        softmax_sse2,
    swish_sse2,      gru_reset_sse2,  gru_update_sse2, bfly3_sse2,       bfly4_sse2,
    bfly5_sse2,      bfly4_span1_sse2, scatter_bfly4_span1_sse2, pitch_xcorr_sse2, pitch_fine_xcorr_sse2,
};

// The activations without an 8-wide form and the span-1 passes stay SSE2.
const KernelTable kAvx2 = {
    "avx2",
    dense_f32_avx2,  sparse_f32_avx2, dense_i8_avx2,   sparse_i8_avx2,
    dense_f32_batch_avx2, sparse_f32_batch_avx2, dense_i8_batch_avx2, sparse_i8_batch_avx2,
    add_vector_avx2,
    add_product_avx2, sigmoid_avx2,   tanh_avx2,       relu_sse2,        softmax_sse2,
    swish_sse2,      gru_reset_avx2,  gru_update_avx2, bfly3_avx2,       bfly4_avx2,
    bfly5_avx2,      bfly4_span1_sse2, scatter_bfly4_span1_sse2, pitch_xcorr_avx2, pitch_fine_xcorr_avx2,
};

bool supported(int variant) {
    switch (variant) {
    case KERNELS_C:
    case KERNELS_SSE2:
        return true;  // SSE2 is part of x86-64
    case KERNELS_AVX2:
        return __builtin_cpu_supports("avx2");
    default:
        return false;
    }
}

}  // namespace

// Returns null for an unknown variant or one this processor cannot run, which kernels() takes as
// the sign to try the next lower one. The tables are static constants, so the caller never frees
// the result.
const KernelTable *kernel_table(int variant) {
    // Indexed by the variant's value, so the order must match the KERNELS_ enumerators. A new
    // variant needs an entry here and a case in supported(); without the case it is never chosen.
    static const KernelTable *const kTables[KERNEL_VARIANT_COUNT] = {&kPortable, &kSse2, &kAvx2};
    return supported(variant) ? kTables[variant] : nullptr;
}

const KernelTable &kernels() {
    // A function-local static: initialised once, thread-safe, by the first
    // caller (state initialisation), read without a processor query after.
    static const KernelTable *const chosen = [] {
        // Tries the highest value first, so variants must be numbered in rising order of
        // preference. With three variants v goes 2, 1: without AVX2, v = 2 yields null and v = 1
        // returns kSse2.
        for (int v = KERNEL_VARIANT_COUNT - 1; v > 0; --v)
            if (const KernelTable *t = kernel_table(v)) return t;
        // The portable variant is supported unconditionally, so chosen is not null when it is
        // dereferenced below.
        return kernel_table(KERNELS_C);
    }();
    return *chosen;
}
