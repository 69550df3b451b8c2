// AVX-VNNI kernels of the engine: the single-stream int8 products with the
// VEX form of vpdpbusd (matrix_vnni.h). This file alone is compiled for
// AVX-VNNI.
#include "engine/matrix_kernels.h"
#include "engine/matrix_vnni.h"

namespace {

inline __m256i dot_vex(__m256i acc, __m256i x, __m256i w) { return _mm256_dpbusd_avx_epi32(acc, x, w); }

}  // namespace

void dense_i8_avx_vnni(float *out, const int8_t *w, const float *scales, const float *bias, int rows, int cols,
                       const float *in) {
    uint8_t q[QUANT_CAPACITY];
    quantize_inputs_u8_avx2(q, in, cols);
    vnni_dense<dot_vex>(out, w, scales, bias, rows, cols, q);
}

void sparse_i8_avx_vnni(float *out, const int8_t *w, const int32_t *index, const float *scales, const float *bias,
                        int rows, int cols, const float *in) {
    uint8_t q[QUANT_CAPACITY];
    quantize_inputs_u8_avx2(q, in, cols);
    vnni_sparse<dot_vex>(out, w, index, scales, bias, rows, q);
}
