// The processor variants as tables, and the choice of one per process.
#include "engine/kernels.h"
#include "engine/nnet_blocks.h"

namespace {

// Without batched products of their own, the portable and SSE2 variants take
// one single-stream call per stream.
const KernelTable kPortable = {
    .name = "c",
    .dense_f32 = dense_f32_c,
    .sparse_f32 = sparse_f32_c,
    .dense_i8 = dense_i8_c,
    .sparse_i8 = sparse_i8_c,
    .dense_f32_batch = dense_f32_each<dense_f32_c>,
    .sparse_f32_batch = sparse_f32_each<sparse_f32_c>,
    .dense_i8_batch = dense_i8_each<dense_i8_c>,
    .sparse_i8_batch = sparse_i8_each<sparse_i8_c>,
    .add_vector = add_vector_c,
    .add_product = add_product_c,
    .sigmoid = sigmoid_c,
    .tanh = tanh_c,
    .relu = relu_c,
    .softmax = softmax_c,
    .swish = swish_c,
    .gru_reset = gru_reset_c,
    .gru_update = gru_update_c,
    .bfly3 = bfly3_c,
    .bfly4 = bfly4_c,
    .bfly5 = bfly5_c,
    .bfly4_span1 = bfly4_span1_c,
    .scatter_bfly4_span1 = scatter_bfly4_span1_c,
    .pitch_xcorr = pitch_xcorr_c,
    .pitch_fine_xcorr = pitch_fine_xcorr_c,
};

const KernelTable kSse2 = {
    .name = "sse2",
    .dense_f32 = dense_f32_sse2,
    .sparse_f32 = sparse_f32_sse2,
    .dense_i8 = dense_i8_sse2,
    .sparse_i8 = sparse_i8_sse2,
    .dense_f32_batch = dense_f32_each<dense_f32_sse2>,
    .sparse_f32_batch = sparse_f32_each<sparse_f32_sse2>,
    .dense_i8_batch = dense_i8_each<dense_i8_sse2>,
    .sparse_i8_batch = sparse_i8_each<sparse_i8_sse2>,
    .add_vector = add_vector_sse2,
    .add_product = add_product_sse2,
    .sigmoid = sigmoid_sse2,
    .tanh = tanh_sse2,
    .relu = relu_sse2,
    .softmax = softmax_sse2,
    .swish = swish_sse2,
    .gru_reset = gru_reset_sse2,
    .gru_update = gru_update_sse2,
    .bfly3 = bfly3_sse2,
    .bfly4 = bfly4_sse2,
    .bfly5 = bfly5_sse2,
    .bfly4_span1 = bfly4_span1_sse2,
    .scatter_bfly4_span1 = scatter_bfly4_span1_sse2,
    .pitch_xcorr = pitch_xcorr_sse2,
    .pitch_fine_xcorr = pitch_fine_xcorr_sse2,
};

// The activations without an 8-wide form and the span-1 passes stay SSE2.
const KernelTable kAvx2 = {
    .name = "avx2",
    .dense_f32 = dense_f32_avx2,
    .sparse_f32 = sparse_f32_avx2,
    .dense_i8 = dense_i8_avx2,
    .sparse_i8 = sparse_i8_avx2,
    .dense_f32_batch = dense_f32_batch_avx2,
    .sparse_f32_batch = sparse_f32_batch_avx2,
    .dense_i8_batch = dense_i8_batch_avx2,
    .sparse_i8_batch = sparse_i8_batch_avx2,
    .add_vector = add_vector_avx2,
    .add_product = add_product_avx2,
    .sigmoid = sigmoid_avx2,
    .tanh = tanh_avx2,
    .relu = relu_sse2,
    .softmax = softmax_sse2,
    .swish = swish_sse2,
    .gru_reset = gru_reset_avx2,
    .gru_update = gru_update_avx2,
    .bfly3 = bfly3_avx2,
    .bfly4 = bfly4_avx2,
    .bfly5 = bfly5_avx2,
    .bfly4_span1 = bfly4_span1_sse2,
    .scatter_bfly4_span1 = scatter_bfly4_span1_sse2,
    .pitch_xcorr = pitch_xcorr_avx2,
    .pitch_fine_xcorr = pitch_fine_xcorr_avx2,
};

bool supported(int variant) {
    switch (variant) {
        case KERNELS_C:
        case KERNELS_SSE2: return true;  // SSE2 is part of x86-64
        case KERNELS_AVX2: return __builtin_cpu_supports("avx2");
        default: return false;
    }
}

}  // namespace

const KernelTable *kernel_table(int variant) {
    static const KernelTable *const kTables[KERNEL_VARIANT_COUNT] = {&kPortable, &kSse2, &kAvx2};
    return supported(variant) ? kTables[variant] : nullptr;
}

const KernelTable &kernels() {
    // A function-local static: initialised once, thread-safe, by the first
    // caller (state initialisation), read without a processor query after.
    static const KernelTable *const chosen = [] {
        for (int v = KERNEL_VARIANT_COUNT - 1; v > 0; --v)
            if (const KernelTable *t = kernel_table(v)) return t;
        return kernel_table(KERNELS_C);
    }();
    return *chosen;
}
