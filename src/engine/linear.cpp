// The matrix product of a layer (float or int8, dense or block-sparse, with
// bias, sub-bias and diagonal) and the activations, on a kernel table.
#include "engine/linear.h"

void compute_linear(const MatrixKernels &k, const MatrixLayer *matrix, float *out, const float *in) {
    const int rows = matrix->output_count;
    const int cols = matrix->input_count;
    if (matrix->weights_f32) {
        if (matrix->block_index)
            k.sparse_f32(out, matrix->weights_f32, matrix->block_index, rows, matrix->shared_positions != 0, in);
        else
            k.dense_f32(out, matrix->weights_f32, rows, cols, in);
        if (matrix->bias_vec) k.add_vector(out, matrix->bias_vec, rows);
    } else if (matrix->weights_i8) {
        // The int8 kernels add the sub-bias as they store (rows is a
        // multiple of 8 for the int8 layers).
        if (matrix->block_index)
            k.sparse_i8(out, matrix->weights_i8, matrix->block_index, matrix->scale_vec, matrix->subias_vec, rows, cols,
                        in);
        else
            k.dense_i8(out, matrix->weights_i8, matrix->scale_vec, matrix->subias_vec, rows, cols, in);
    } else {
        for (int i = 0; i < rows; i++) out[i] = 0.0f;
        if (matrix->bias_vec) k.add_vector(out, matrix->bias_vec, rows);
    }
    // The three gate blocks take their diagonal terms in ascending i; each
    // output receives exactly one term, so the blocks are independent.
    if (matrix->diag_vec) {
        const float *d = matrix->diag_vec;
        k.add_product(out, d, in, cols);
        k.add_product(out + cols, d + cols, in, cols);
        k.add_product(out + 2 * cols, d + 2 * cols, in, cols);
    }
}

// compute_linear for n streams (n <= BATCH_CAPACITY): one pass of the
// batched kernels, then each stream's vector terms as in compute_linear.
void compute_linear_batch(const MatrixKernels &k, const MatrixLayer *matrix, float *const *out, const float *const *in,
                          int n) {
    const int rows = matrix->output_count;
    const int cols = matrix->input_count;
    if (matrix->weights_f32) {
        if (matrix->block_index)
            k.sparse_f32_batch(out, matrix->weights_f32, matrix->block_index, rows, matrix->shared_positions != 0, in,
                               n);
        else
            k.dense_f32_batch(out, matrix->weights_f32, rows, cols, in, n);
        if (matrix->bias_vec)
            for (int s = 0; s < n; s++) k.add_vector(out[s], matrix->bias_vec, rows);
    } else if (matrix->weights_i8) {
        if (matrix->block_index)
            k.sparse_i8_batch(out, matrix->weights_i8, matrix->block_index, matrix->scale_vec, matrix->subias_vec, rows,
                              cols, in, n);
        else
            k.dense_i8_batch(out, matrix->weights_i8, matrix->scale_vec, matrix->subias_vec, rows, cols, in, n);
    } else {
        for (int s = 0; s < n; s++) {
            for (int i = 0; i < rows; i++) out[s][i] = 0.0f;
            if (matrix->bias_vec) k.add_vector(out[s], matrix->bias_vec, rows);
        }
    }
    if (matrix->diag_vec) {
        const float *d = matrix->diag_vec;
        for (int s = 0; s < n; s++) {
            k.add_product(out[s], d, in[s], cols);
            k.add_product(out[s] + cols, d + cols, in[s], cols);
            k.add_product(out[s] + 2 * cols, d + 2 * cols, in[s], cols);
        }
    }
}

void compute_activation(const MatrixKernels &k, float *out, const float *in, int value_count, int act_kind) {
    if (value_count <= 0) return;
    switch (act_kind) {
        case Sigmoid: k.sigmoid(out, in, value_count); break;
        case Tanh: k.tanh(out, in, value_count); break;
        case Relu: k.relu(out, in, value_count); break;
        case Softmax: k.softmax(out, in, value_count); break;
        case Swish: k.swish(out, in, value_count); break;
        default:
            if (out != in) memmove(out, in, (size_t)value_count * sizeof(float));
            break;
    }
}

void rnn_compute_linear_c(const MatrixLayer *matrix, float *out, const float *in) {
    compute_linear(matrix_kernels(), matrix, out, in);
}

void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind) {
    compute_activation(matrix_kernels(), out, in, value_count, act_kind);
}
