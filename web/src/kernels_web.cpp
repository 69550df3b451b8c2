// The kernel table of the WebAssembly build until the engine carries its
// own WebAssembly variant: the portable reference alone.
#include "kernels.h"
#include "nnet_blocks.h"

namespace {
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
}  // namespace

const KernelTable *kernel_table(int variant) { return variant == KERNELS_C ? &kPortable : nullptr; }
const KernelTable &kernels() { return kPortable; }
