// The matrix kernels of each processor variant as tables.
#include "engine/matrix_kernels.h"
#include "engine/matrix_blocks.h"

namespace {

// Without batched products of their own, the portable and SSE2 variants take
// one single-stream call per stream.
constexpr MatrixKernels kPortable = {
    .name = "portable",
    .dense_f32 = dense_f32_portable,
    .sparse_f32 = sparse_f32_portable,
    .dense_i8 = dense_i8_portable,
    .sparse_i8 = sparse_i8_portable,
    .dense_f32_batch = dense_f32_each<dense_f32_portable>,
    .sparse_f32_batch = sparse_f32_each<sparse_f32_portable>,
    .dense_i8_batch = dense_i8_each<dense_i8_portable>,
    .sparse_i8_batch = sparse_i8_each<sparse_i8_portable>,
    .add_vector = add_vector_portable,
    .add_product = add_product_portable,
    .sigmoid = sigmoid_portable,
    .tanh = tanh_portable,
    .relu = relu_portable,
    .softmax = softmax_portable,
    .swish = swish_portable,
    .gru_reset = gru_reset_portable,
    .gru_update = gru_update_portable,
};

#ifdef QUELNIX_X86_KERNELS
constexpr MatrixKernels kSse2 = {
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
};

// The activations without an 8-wide form stay SSE2.
constexpr MatrixKernels kAvx2 = {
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
};

// The AVX2 table with the single-stream int8 products of vpdpbusd.
constexpr MatrixKernels kAvxVnni = [] {
    MatrixKernels t = kAvx2;
    t.name = "avx-vnni";
    t.dense_i8 = dense_i8_avx_vnni;
    t.sparse_i8 = sparse_i8_avx_vnni;
    return t;
}();

// The AVX2 table with the int8 products of vpdpbusd and the 512-bit
// products of several streams.
constexpr MatrixKernels kAvx512 = [] {
    MatrixKernels t = kAvx2;
    t.name = "avx512";
    t.dense_i8 = dense_i8_avx512;
    t.sparse_i8 = sparse_i8_avx512;
    t.dense_f32_batch = dense_f32_batch_avx512;
    t.sparse_f32_batch = sparse_f32_batch_avx512;
    t.dense_i8_batch = dense_i8_batch_avx512;
    t.sparse_i8_batch = sparse_i8_batch_avx512;
    return t;
}();
#endif

#ifdef QUELNIX_SIMD128_KERNELS
// The activations, a few hundred values per frame, stay portable.
constexpr MatrixKernels kSimd128 = {
    .name = "simd128",
    .dense_f32 = dense_f32_simd128,
    .sparse_f32 = sparse_f32_simd128,
    .dense_i8 = dense_i8_simd128,
    .sparse_i8 = sparse_i8_simd128,
    .dense_f32_batch = dense_f32_each<dense_f32_simd128>,
    .sparse_f32_batch = sparse_f32_each<sparse_f32_simd128>,
    .dense_i8_batch = dense_i8_each<dense_i8_simd128>,
    .sparse_i8_batch = sparse_i8_each<sparse_i8_simd128>,
    .add_vector = add_vector_simd128,
    .add_product = add_product_simd128,
    .sigmoid = sigmoid_portable,
    .tanh = tanh_portable,
    .relu = relu_portable,
    .softmax = softmax_portable,
    .swish = swish_portable,
    .gru_reset = gru_reset_simd128,
    .gru_update = gru_update_simd128,
};
#endif

}  // namespace

const MatrixKernels *matrix_kernel_table(int variant) {
    static const MatrixKernels *const kTables[KERNEL_VARIANT_COUNT] = {
        &kPortable, QX_X86(&kSse2), QX_X86(&kAvx2), QX_X86(&kAvxVnni), QX_X86(&kAvx512), QX_SIMD128(&kSimd128)};
    return kernel_variant_runs(variant) ? kTables[variant] : nullptr;
}

const MatrixKernels &matrix_kernels() {
    static const MatrixKernels *const chosen = matrix_kernel_table(kernel_variant());
    return *chosen;
}
