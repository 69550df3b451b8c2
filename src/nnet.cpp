// Layers built on the matrix product and the activations: dense, GRU, GLU
// and 1-D convolution over time. Working storage is fixed on the stack;
// the bounds are preconditions of the callers.
#include "internal.h"

#include <immintrin.h>

namespace {

constexpr int GRU_GATE_CAPACITY = 3072;  // 3N
constexpr int GLU_CAPACITY = 2048;
constexpr int CONV1D_WINDOW = 1024;

// The element-wise steps of the GRU, eight lanes wide where AVX2 is
// available; each lane performs the 4-wide (and scalar) operations in the
// same order, so the results do not depend on the width.
#define QX_AVX2 __attribute__((target("avx2")))

// a[i] = a[i] + b[i], i < n.
QX_AVX2 int add_avx2(float *a, const float *b, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(a + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_zeroupper();
    return i;
}

// c[i] = bc[i] * r[i] + c[i], i < n.
QX_AVX2 int reset_avx2(float *c, const float *bc, const float *r, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(bc + i), _mm256_loadu_ps(r + i));
        _mm256_storeu_ps(c + i, _mm256_add_ps(p, _mm256_loadu_ps(c + i)));
    }
    _mm256_zeroupper();
    return i;
}

// h[i] = (1 - z[i]) * c[i] + h[i] * z[i], i < n.
QX_AVX2 int update_avx2(float *h, const float *z, const float *c, int n)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 zv = _mm256_loadu_ps(z + i);
        const __m256 keep = _mm256_mul_ps(_mm256_loadu_ps(h + i), zv);
        const __m256 fresh = _mm256_mul_ps(_mm256_sub_ps(one, zv), _mm256_loadu_ps(c + i));
        _mm256_storeu_ps(h + i, _mm256_add_ps(fresh, keep));
    }
    _mm256_zeroupper();
    return i;
}

}  // namespace

void rnn_compute_generic_dense(const MatrixLayer *matrix, float *out, const float *in, int act_kind, int arch)
{
    (void)arch;
    rnn_compute_linear_c(matrix, out, in);
    rnn_compute_activation_c(out, out, matrix->output_count, act_kind);
}

void rnn_compute_generic_gru(const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix, float *hidden,
                             const float *in, int arch)
{
    (void)arch;
    float a[GRU_GATE_CAPACITY];  // input side: z, r, then the candidate
    float b[GRU_GATE_CAPACITY];  // recurrent side, from the state on entry
    const int N = recurrent_matrix->input_count;
    rnn_compute_linear_c(input_matrix, a, in);
    rnn_compute_linear_c(recurrent_matrix, b, hidden);

    const bool avx2 = __builtin_cpu_supports("avx2");
    int i = avx2 ? add_avx2(a, b, 2 * N) : 0;
    for (; i + 4 <= 2 * N; i += 4) _mm_storeu_ps(a + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    for (; i < 2 * N; i++) a[i] = a[i] + b[i];
    rnn_compute_activation_c(a, a, 2 * N, Sigmoid);

    // The reset gate scales the whole recurrent sum of the candidate,
    // bias and diagonal term included.
    const float *z = a, *r = a + N;
    float *c = a + 2 * N;
    const float *bc = b + 2 * N;
    for (i = avx2 ? reset_avx2(c, bc, r, N) : 0; i + 4 <= N; i += 4) {
        const __m128 p = _mm_mul_ps(_mm_loadu_ps(bc + i), _mm_loadu_ps(r + i));
        _mm_storeu_ps(c + i, _mm_add_ps(p, _mm_loadu_ps(c + i)));
    }
    for (; i < N; i++) c[i] = bc[i] * r[i] + c[i];
    rnn_compute_activation_c(c, c, N, Tanh);

    // hidden is written only here, after both products have read it.
    const __m128 one = _mm_set1_ps(1.0f);
    for (i = avx2 ? update_avx2(hidden, z, c, N) : 0; i + 4 <= N; i += 4) {
        const __m128 zv = _mm_loadu_ps(z + i);
        const __m128 keep = _mm_mul_ps(_mm_loadu_ps(hidden + i), zv);
        const __m128 fresh = _mm_mul_ps(_mm_sub_ps(one, zv), _mm_loadu_ps(c + i));
        _mm_storeu_ps(hidden + i, _mm_add_ps(fresh, keep));
    }
    for (; i < N; i++) hidden[i] = (1.0f - z[i]) * c[i] + hidden[i] * z[i];
}

void rnn_compute_glu(const MatrixLayer *matrix, float *out, const float *in)
{
    float g[GLU_CAPACITY];
    const int n = matrix->output_count;
    rnn_compute_linear_c(matrix, g, in);
    rnn_compute_activation_c(g, g, n, Sigmoid);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), _mm_loadu_ps(g + i)));
    for (; i < n; i++) out[i] = in[i] * g[i];
}

void rnn_compute_generic_conv1d(const MatrixLayer *matrix, float *out, float *history, const float *in,
                                int frame_size, int act_kind, int arch)
{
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
