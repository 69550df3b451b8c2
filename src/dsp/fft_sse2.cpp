// SSE2 butterfly passes of the FFT: four neighbouring butterflies
// (k .. k+3) at once, each lane doing exactly the scalar operations of the
// portable passes (fft.cpp) in their order, so the results are
// bit-identical to them. Spans that are not a multiple of 4 finish with
// the scalar operations.
#include <immintrin.h>
#include <string.h>

#include "dsp/fft_complex.h"
#include "dsp/fft_kernels.h"

namespace {

struct C4 {
    __m128 r;
    __m128 i;
};

inline C4 load4(const ComplexF *p) {
    const __m128 a = _mm_loadu_ps(&p[0].r);
    const __m128 b = _mm_loadu_ps(&p[2].r);
    return C4{_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline void store4(ComplexF *p, C4 v) {
    _mm_storeu_ps(&p[0].r, _mm_unpacklo_ps(v.r, v.i));
    _mm_storeu_ps(&p[2].r, _mm_unpackhi_ps(v.r, v.i));
}

// Twiddles tw[0], tw[s], tw[2s], tw[3s]. The 64-bit lane loads need no
// alignment beyond that of float.
inline C4 gather4(const ComplexF *tw, int s) {
    const __m128 a = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)(const void *)&tw[0]),
                                  (const __m64 *)(const void *)&tw[s]);
    const __m128 b = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)(const void *)&tw[2 * s]),
                                  (const __m64 *)(const void *)&tw[3 * s]);
    return C4{_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

// The twiddles tw[k * s] for k < m4 (a multiple of 4) in split form.
inline void split_twiddles(float *re, float *im, const ComplexF *tw, int s, int m4) {
    for (int k = 0; k < m4; k += 4) {
        const C4 w = gather4(tw + k * s, s);
        _mm_storeu_ps(re + k, w.r);
        _mm_storeu_ps(im + k, w.i);
    }
}

inline C4 load_split(const float *re, const float *im, int k) { return C4{_mm_loadu_ps(re + k), _mm_loadu_ps(im + k)}; }

inline C4 vmul(C4 a, C4 b) {
    return C4{_mm_sub_ps(_mm_mul_ps(a.r, b.r), _mm_mul_ps(a.i, b.i)),
              _mm_add_ps(_mm_mul_ps(a.r, b.i), _mm_mul_ps(a.i, b.r))};
}
inline C4 vadd(C4 a, C4 b) { return C4{_mm_add_ps(a.r, b.r), _mm_add_ps(a.i, b.i)}; }
inline C4 vsub(C4 a, C4 b) { return C4{_mm_sub_ps(a.r, b.r), _mm_sub_ps(a.i, b.i)}; }
inline __m128 vneg(__m128 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }

}  // namespace

void bfly3_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const float e = tw[m * t].i;
    const int m4 = m & ~3;
    const bool split = groups > 1 && m4 <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    if (split) {
        split_twiddles(w1r, w1i, tw, t, m4);
        split_twiddles(w2r, w2i, tw, 2 * t, m4);
    }
    for (int g = 0; g < groups; ++g, f += 3 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        int k = 0;
        const __m128 ve = _mm_set1_ps(e);
        const __m128 half = _mm_set1_ps(0.5f);
        for (; k + 4 <= m; k += 4) {
            const C4 t1 = split ? load_split(w1r, w1i, k) : gather4(tw + k * t, t);
            const C4 t2 = split ? load_split(w2r, w2i, k) : gather4(tw + 2 * k * t, 2 * t);
            const C4 a1 = vmul(load4(f1 + k), t1);
            const C4 a2 = vmul(load4(f2 + k), t2);
            const C4 x0 = load4(f0 + k);
            const C4 s = vadd(a1, a2);
            C4 d = vsub(a1, a2);
            d.r = _mm_mul_ps(d.r, ve);
            d.i = _mm_mul_ps(d.i, ve);
            const C4 x1{_mm_sub_ps(x0.r, _mm_mul_ps(half, s.r)), _mm_sub_ps(x0.i, _mm_mul_ps(half, s.i))};
            store4(f0 + k, vadd(x0, s));
            store4(f2 + k, C4{_mm_add_ps(x1.r, d.i), _mm_sub_ps(x1.i, d.r)});
            store4(f1 + k, C4{_mm_sub_ps(x1.r, d.i), _mm_add_ps(x1.i, d.r)});
        }
        for (; k < m; ++k) bfly3_at(f0, f1, f2, k, t, tw, e);
    }
}

// Radix 4 at span 1: all twiddles are 1, no multiplication.
void bfly4_span1_sse2(ComplexF *f, int groups) {
    for (int g = 0; g < groups; ++g, f += 4) {
        // Lanes: A = (x0, x1), B = (x2, x3); P = A + B = (x0+x2, x1+x3),
        // M = A - B = (d, u). Then (out0, out1) = (P.lo, M.lo) + (P.hi, -i*u)
        // and (out2, out3) = the same difference, where -i*u = (u.i, -u.r).
        const __m128 a = _mm_loadu_ps(&f[0].r);
        const __m128 b = _mm_loadu_ps(&f[2].r);
        const __m128 p = _mm_add_ps(a, b);
        const __m128 mdiff = _mm_sub_ps(a, b);
        const __m128 x = _mm_movelh_ps(p, mdiff);
        const __m128 y = _mm_xor_ps(_mm_shuffle_ps(p, mdiff, _MM_SHUFFLE(2, 3, 3, 2)),
                                    _mm_castsi128_ps(_mm_set_epi32((int)0x80000000, 0, 0, 0)));
        _mm_storeu_ps(&f[0].r, _mm_add_ps(x, y));
        _mm_storeu_ps(&f[2].r, _mm_sub_ps(x, y));
    }
}

void bfly4_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const int m4 = m & ~3;
    const bool split = groups > 1 && m4 <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    float w3r[kSplitTwiddles], w3i[kSplitTwiddles];
    if (split) {
        split_twiddles(w1r, w1i, tw, t, m4);
        split_twiddles(w2r, w2i, tw, 2 * t, m4);
        split_twiddles(w3r, w3i, tw, 3 * t, m4);
    }
    for (int g = 0; g < groups; ++g, f += 4 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        int k = 0;
        for (; k + 4 <= m; k += 4) {
            const C4 t1 = split ? load_split(w1r, w1i, k) : gather4(tw + k * t, t);
            const C4 t2 = split ? load_split(w2r, w2i, k) : gather4(tw + 2 * k * t, 2 * t);
            const C4 t3 = split ? load_split(w3r, w3i, k) : gather4(tw + 3 * k * t, 3 * t);
            const C4 a1 = vmul(load4(f1 + k), t1);
            const C4 a2 = vmul(load4(f2 + k), t2);
            const C4 a3 = vmul(load4(f3 + k), t3);
            const C4 x0 = load4(f0 + k);
            const C4 d = vsub(x0, a2);
            const C4 e = vadd(x0, a2);
            const C4 s = vadd(a1, a3);
            const C4 u = vsub(a1, a3);
            store4(f2 + k, vsub(e, s));
            store4(f0 + k, vadd(e, s));
            store4(f1 + k, C4{_mm_add_ps(d.r, u.i), _mm_sub_ps(d.i, u.r)});
            store4(f3 + k, C4{_mm_sub_ps(d.r, u.i), _mm_add_ps(d.i, u.r)});
        }
        for (; k < m; ++k) bfly4_at(f0, f1, f2, f3, k, t, tw);
    }
}

void bfly5_sse2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const ComplexF ya = tw[m * t];
    const ComplexF yb = tw[2 * m * t];
    for (int g = 0; g < groups; ++g, f += 5 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        ComplexF *f4 = f + 4 * m;
        int k = 0;
        const __m128 yar = _mm_set1_ps(ya.r);
        const __m128 yai = _mm_set1_ps(ya.i);
        const __m128 ybr = _mm_set1_ps(yb.r);
        const __m128 ybi = _mm_set1_ps(yb.i);
        for (; k + 4 <= m; k += 4) {
            const C4 x0 = load4(f0 + k);
            const C4 a1 = vmul(load4(f1 + k), gather4(tw + k * t, t));
            const C4 a2 = vmul(load4(f2 + k), gather4(tw + 2 * k * t, 2 * t));
            const C4 a3 = vmul(load4(f3 + k), gather4(tw + 3 * k * t, 3 * t));
            const C4 a4 = vmul(load4(f4 + k), gather4(tw + 4 * k * t, 4 * t));
            const C4 s7 = vadd(a1, a4);
            const C4 s10 = vsub(a1, a4);
            const C4 s8 = vadd(a2, a3);
            const C4 s9 = vsub(a2, a3);

            store4(f0 + k, C4{_mm_add_ps(_mm_add_ps(s7.r, s8.r), x0.r), _mm_add_ps(_mm_add_ps(s7.i, s8.i), x0.i)});

            const C4 s5{_mm_add_ps(_mm_add_ps(_mm_mul_ps(s7.r, yar), _mm_mul_ps(s8.r, ybr)), x0.r),
                        _mm_add_ps(_mm_add_ps(_mm_mul_ps(s7.i, yar), _mm_mul_ps(s8.i, ybr)), x0.i)};
            const C4 s6{_mm_add_ps(_mm_mul_ps(s10.i, yai), _mm_mul_ps(s9.i, ybi)),
                        vneg(_mm_add_ps(_mm_mul_ps(s10.r, yai), _mm_mul_ps(s9.r, ybi)))};
            store4(f1 + k, vsub(s5, s6));
            store4(f4 + k, vadd(s5, s6));

            const C4 s11{_mm_add_ps(_mm_add_ps(_mm_mul_ps(s7.r, ybr), _mm_mul_ps(s8.r, yar)), x0.r),
                         _mm_add_ps(_mm_add_ps(_mm_mul_ps(s7.i, ybr), _mm_mul_ps(s8.i, yar)), x0.i)};
            const C4 s12{_mm_sub_ps(_mm_mul_ps(s9.i, yai), _mm_mul_ps(s10.i, ybi)),
                         _mm_sub_ps(_mm_mul_ps(s10.r, ybi), _mm_mul_ps(s9.r, yai))};
            store4(f2 + k, vadd(s11, s12));
            store4(f3 + k, vsub(s11, s12));
        }
        for (; k < m; ++k) bfly5_at(f0, f1, f2, f3, f4, k, t, tw, ya, yb);
    }
}

// The scaled scatter and the radix-4 span-1 pass in one: the digit
// reversal (compute_bitrev_table, the source of every plan's table) sends
// the inputs i + j n/4, j = 0..3, of each i < n/4 to the four consecutive
// places from reorder[i], exactly the group a span-1 radix-4 butterfly
// reads. Each group is built from the scaled inputs in registers and goes
// through the operations of bfly4_span1.
void scatter_bfly4_span1_sse2(const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int q = plan->size / 4;
    const __m128 scale = _mm_set1_ps(plan->norm_scale);
    const int32_t *reorder = plan->reorder_table;
    const __m128 zero = _mm_setzero_ps();
    for (int i = 0; i < q; ++i) {
        const __m128 a = _mm_mul_ps(_mm_loadh_pi(_mm_loadl_pi(zero, (const __m64 *)(const void *)&in[i]),
                                                 (const __m64 *)(const void *)&in[i + q]),
                                    scale);
        const __m128 b = _mm_mul_ps(_mm_loadh_pi(_mm_loadl_pi(zero, (const __m64 *)(const void *)&in[i + 2 * q]),
                                                 (const __m64 *)(const void *)&in[i + 3 * q]),
                                    scale);
        const __m128 p = _mm_add_ps(a, b);
        const __m128 mdiff = _mm_sub_ps(a, b);
        const __m128 x = _mm_movelh_ps(p, mdiff);
        const __m128 y = _mm_xor_ps(_mm_shuffle_ps(p, mdiff, _MM_SHUFFLE(2, 3, 3, 2)),
                                    _mm_castsi128_ps(_mm_set_epi32((int)0x80000000, 0, 0, 0)));
        ComplexF *f = out + reorder[i];
        _mm_storeu_ps(&f[0].r, _mm_add_ps(x, y));
        _mm_storeu_ps(&f[2].r, _mm_sub_ps(x, y));
    }
}
