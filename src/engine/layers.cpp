// Layers built on the matrix product and the activations: dense, GRU, GLU
// and 1-D convolution over time. Working storage is fixed on the stack;
// the bounds are preconditions of the callers.
#include "engine/layers.h"

#include "engine/linear.h"

namespace {

constexpr int GRU_GATE_CAPACITY = 3072;  // 3N
constexpr int GLU_CAPACITY = 2048;
constexpr int CONV1D_WINDOW = 1024;

}  // namespace

void rnn_compute_generic_dense(const MatrixLayer *matrix, float *out, const float *in, int act_kind, int arch) {
    (void)arch;
    rnn_compute_linear_c(matrix, out, in);
    rnn_compute_activation_c(out, out, matrix->output_count, act_kind);
}

void compute_gru(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                 float *hidden, const float *in) {
    float a[GRU_GATE_CAPACITY];  // input side: z, r, then the candidate
    float b[GRU_GATE_CAPACITY];  // recurrent side, from the state on entry
    const int N = recurrent_matrix->input_count;
    compute_linear(k, input_matrix, a, in);
    compute_linear(k, recurrent_matrix, b, hidden);
    k.add_vector(a, b, 2 * N);
    compute_activation(k, a, a, 2 * N, Sigmoid);

    // The reset gate scales the whole recurrent sum of the candidate,
    // bias and diagonal term included.
    const float *z = a, *r = a + N;
    float *c = a + 2 * N;
    k.gru_reset(c, b + 2 * N, r, N);
    compute_activation(k, c, c, N, Tanh);

    // hidden is written only here, after both products have read it.
    k.gru_update(hidden, z, c, N);
}

// compute_gru for n streams; each stream's element-wise steps as there.
void compute_gru_batch(const MatrixKernels &k, const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                       float *const *hidden, const float *const *in, int n, LayerScratch *scratch) {
    float(*a)[3 * GRU_SIZE] = scratch->gates_in;
    float(*b)[3 * GRU_SIZE] = scratch->gates_rec;
    float *pa[BATCH_CAPACITY] = {}, *pb[BATCH_CAPACITY] = {};
    for (int s = 0; s < n; s++) {
        pa[s] = a[s];
        pb[s] = b[s];
    }
    const int N = recurrent_matrix->input_count;
    compute_linear_batch(k, input_matrix, pa, in, n);
    compute_linear_batch(k, recurrent_matrix, pb, hidden, n);
    for (int s = 0; s < n; s++) {
        k.add_vector(a[s], b[s], 2 * N);
        compute_activation(k, a[s], a[s], 2 * N, Sigmoid);
        float *c = a[s] + 2 * N;
        k.gru_reset(c, b[s] + 2 * N, a[s] + N, N);
        compute_activation(k, c, c, N, Tanh);
        k.gru_update(hidden[s], a[s], c, N);
    }
}

void rnn_compute_generic_gru(const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix, float *hidden,
                             const float *in, int arch) {
    (void)arch;
    compute_gru(matrix_kernels(), input_matrix, recurrent_matrix, hidden, in);
}

void rnn_compute_glu(const MatrixLayer *matrix, float *out, const float *in) {
    float g[GLU_CAPACITY];
    const int n = matrix->output_count;
    rnn_compute_linear_c(matrix, g, in);
    rnn_compute_activation_c(g, g, n, Sigmoid);
    for (int i = 0; i < n; i++) out[i] = in[i] * g[i];
}

void rnn_compute_generic_conv1d(const MatrixLayer *matrix, float *out, float *history, const float *in, int frame_size,
                                int act_kind, int arch) {
    (void)arch;
    // The window is the remembered frames, oldest first, then the new one;
    // the matrix columns follow the same order.
    float window[CONV1D_WINDOW];
    const int H = matrix->input_count - frame_size;
    if (H > 0) memcpy(window, history, (size_t)H * sizeof(float));
    memcpy(window + (H > 0 ? H : 0), in, (size_t)frame_size * sizeof(float));
    rnn_compute_linear_c(matrix, out, window);
    rnn_compute_activation_c(out, out, matrix->output_count, act_kind);
    if (H > 0) memcpy(history, window + frame_size, (size_t)H * sizeof(float));
}

// rnn_compute_generic_conv1d for n streams.
void compute_conv1d_batch(const MatrixKernels &k, const MatrixLayer *matrix, float *const *out, float *const *history,
                          const float *const *in, int frame_size, int act_kind, int n, LayerScratch *scratch) {
    float(*window)[CONV_WINDOW] = scratch->window;
    const float *pw[BATCH_CAPACITY] = {};
    const int H = matrix->input_count - frame_size;
    for (int s = 0; s < n; s++) {
        if (H > 0) memcpy(window[s], history[s], (size_t)H * sizeof(float));
        memcpy(window[s] + (H > 0 ? H : 0), in[s], (size_t)frame_size * sizeof(float));
        pw[s] = window[s];
    }
    compute_linear_batch(k, matrix, out, pw, n);
    for (int s = 0; s < n; s++) {
        compute_activation(k, out[s], out[s], matrix->output_count, act_kind);
        if (H > 0) memcpy(history[s], window[s] + frame_size, (size_t)H * sizeof(float));
    }
}
