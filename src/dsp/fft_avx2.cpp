// AVX2 butterfly passes of the FFT for spans that are a multiple of 8 (and
// radix 4 at span 4 over an even number of groups): eight butterflies at
// once, each lane with the operations of the portable and SSE2 passes in
// their order. Other spans go to the SSE2 passes. This file alone is
// compiled for AVX2; its inline functions have internal linkage.
#include <immintrin.h>
#include <string.h>

#include "dsp/fft_complex.h"
#include "dsp/fft_kernels.h"

namespace {

// Eight complex values in split lanes for the AVX2 passes, held in the
// element order 0 1 4 5 2 3 6 7 that the in-lane shuffles give. Loads,
// twiddles and stores all use this order and the butterflies work element
// by element with the scalar operations, so the order never shows in the
// results.
struct C8 {
    __m256 r;
    __m256 i;
};

inline C8 split8(__m256 a, __m256 b) {
    return C8{_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline C8 load8(const ComplexF *p) { return split8(_mm256_loadu_ps(&p[0].r), _mm256_loadu_ps(&p[4].r)); }

inline void store8(ComplexF *p, C8 v) {
    _mm256_storeu_ps(&p[0].r, _mm256_unpacklo_ps(v.r, v.i));
    _mm256_storeu_ps(&p[4].r, _mm256_unpackhi_ps(v.r, v.i));
}

// Twiddles tw[0], tw[s], ..., tw[7s], each complex moved as one 64-bit unit.
inline C8 gather8(const ComplexF *tw, int s) {
    double d[8];
    for (int k = 0; k < 8; ++k) memcpy(&d[k], &tw[k * s], sizeof(double));
    return split8(_mm256_castpd_ps(_mm256_setr_pd(d[0], d[1], d[2], d[3])),
                  _mm256_castpd_ps(_mm256_setr_pd(d[4], d[5], d[6], d[7])));
}

// The twiddles tw[k * s] for k < m8 (a multiple of 8), in C8 order.
inline void split_twiddles8(float *re, float *im, const ComplexF *tw, int s, int m8) {
    for (int k = 0; k < m8; k += 8) {
        const C8 w = gather8(tw + k * s, s);
        _mm256_storeu_ps(re + k, w.r);
        _mm256_storeu_ps(im + k, w.i);
    }
}

inline C8 load_split8(const float *re, const float *im, int k) {
    return C8{_mm256_loadu_ps(re + k), _mm256_loadu_ps(im + k)};
}

inline C8 vmul8(C8 a, C8 b) {
    return C8{_mm256_sub_ps(_mm256_mul_ps(a.r, b.r), _mm256_mul_ps(a.i, b.i)),
              _mm256_add_ps(_mm256_mul_ps(a.r, b.i), _mm256_mul_ps(a.i, b.r))};
}
inline C8 vadd8(C8 a, C8 b) { return C8{_mm256_add_ps(a.r, b.r), _mm256_add_ps(a.i, b.i)}; }
inline C8 vsub8(C8 a, C8 b) { return C8{_mm256_sub_ps(a.r, b.r), _mm256_sub_ps(a.i, b.i)}; }
inline __m256 vneg8(__m256 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }

void bfly3_8(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const float e = tw[m * t].i;
    const bool split = groups > 1 && m <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    if (split) {
        split_twiddles8(w1r, w1i, tw, t, m);
        split_twiddles8(w2r, w2i, tw, 2 * t, m);
    }
    const __m256 ve = _mm256_set1_ps(e);
    const __m256 half = _mm256_set1_ps(0.5f);
    for (int g = 0; g < groups; ++g, f += 3 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        for (int k = 0; k < m; k += 8) {
            const C8 t1 = split ? load_split8(w1r, w1i, k) : gather8(tw + k * t, t);
            const C8 t2 = split ? load_split8(w2r, w2i, k) : gather8(tw + 2 * k * t, 2 * t);
            const C8 a1 = vmul8(load8(f1 + k), t1);
            const C8 a2 = vmul8(load8(f2 + k), t2);
            const C8 x0 = load8(f0 + k);
            const C8 s = vadd8(a1, a2);
            C8 d = vsub8(a1, a2);
            d.r = _mm256_mul_ps(d.r, ve);
            d.i = _mm256_mul_ps(d.i, ve);
            const C8 x1{_mm256_sub_ps(x0.r, _mm256_mul_ps(half, s.r)), _mm256_sub_ps(x0.i, _mm256_mul_ps(half, s.i))};
            store8(f0 + k, vadd8(x0, s));
            store8(f2 + k, C8{_mm256_add_ps(x1.r, d.i), _mm256_sub_ps(x1.i, d.r)});
            store8(f1 + k, C8{_mm256_sub_ps(x1.r, d.i), _mm256_add_ps(x1.i, d.r)});
        }
    }
    _mm256_zeroupper();
}

void bfly4_8(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const bool split = groups > 1 && m <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    float w3r[kSplitTwiddles], w3i[kSplitTwiddles];
    if (split) {
        split_twiddles8(w1r, w1i, tw, t, m);
        split_twiddles8(w2r, w2i, tw, 2 * t, m);
        split_twiddles8(w3r, w3i, tw, 3 * t, m);
    }
    for (int g = 0; g < groups; ++g, f += 4 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        for (int k = 0; k < m; k += 8) {
            const C8 t1 = split ? load_split8(w1r, w1i, k) : gather8(tw + k * t, t);
            const C8 t2 = split ? load_split8(w2r, w2i, k) : gather8(tw + 2 * k * t, 2 * t);
            const C8 t3 = split ? load_split8(w3r, w3i, k) : gather8(tw + 3 * k * t, 3 * t);
            const C8 a1 = vmul8(load8(f1 + k), t1);
            const C8 a2 = vmul8(load8(f2 + k), t2);
            const C8 a3 = vmul8(load8(f3 + k), t3);
            const C8 x0 = load8(f0 + k);
            const C8 d = vsub8(x0, a2);
            const C8 e = vadd8(x0, a2);
            const C8 s = vadd8(a1, a3);
            const C8 u = vsub8(a1, a3);
            store8(f2 + k, vsub8(e, s));
            store8(f0 + k, vadd8(e, s));
            store8(f1 + k, C8{_mm256_add_ps(d.r, u.i), _mm256_sub_ps(d.i, u.r)});
            store8(f3 + k, C8{_mm256_sub_ps(d.r, u.i), _mm256_add_ps(d.i, u.r)});
        }
    }
    _mm256_zeroupper();
}

// Radix 4 at span 4: two groups per vector. Group g's four values of a
// quarter and group g+1's fill the two halves of the load, so the lanes
// hold (g, k) for k = 0 1 | 0 1 | 2 3 | 2 3 in C8 order, and the twiddles
// of k = 0..3 are laid out the same way; the stores put every value back
// in its own group. The group count is even.
void bfly4_span4_8(ComplexF *f, int groups, int t, const ComplexF *tw) {
    double d[3][4];
    for (int j = 1; j <= 3; ++j)
        for (int k = 0; k < 4; ++k) memcpy(&d[j - 1][k], &tw[j * k * t], sizeof(double));
    C8 tws[3];
    for (int j = 0; j < 3; ++j) {
        const __m256 v = _mm256_castpd_ps(_mm256_setr_pd(d[j][0], d[j][1], d[j][2], d[j][3]));
        tws[j] = split8(v, v);
    }
    for (int g = 0; g + 2 <= groups; g += 2, f += 32) {
        ComplexF *h = f + 16;  // the next group
        const C8 x0 = split8(_mm256_loadu_ps(&f[0].r), _mm256_loadu_ps(&h[0].r));
        const C8 a1 = vmul8(split8(_mm256_loadu_ps(&f[4].r), _mm256_loadu_ps(&h[4].r)), tws[0]);
        const C8 a2 = vmul8(split8(_mm256_loadu_ps(&f[8].r), _mm256_loadu_ps(&h[8].r)), tws[1]);
        const C8 a3 = vmul8(split8(_mm256_loadu_ps(&f[12].r), _mm256_loadu_ps(&h[12].r)), tws[2]);
        const C8 d0 = vsub8(x0, a2);
        const C8 e = vadd8(x0, a2);
        const C8 s = vadd8(a1, a3);
        const C8 u = vsub8(a1, a3);
        const C8 y2 = vsub8(e, s);
        const C8 y0 = vadd8(e, s);
        const C8 y1{_mm256_add_ps(d0.r, u.i), _mm256_sub_ps(d0.i, u.r)};
        const C8 y3{_mm256_sub_ps(d0.r, u.i), _mm256_add_ps(d0.i, u.r)};
        const C8 y[4] = {y0, y1, y2, y3};
        for (int q = 0; q < 4; ++q) {
            _mm256_storeu_ps(&f[4 * q].r, _mm256_unpacklo_ps(y[q].r, y[q].i));
            _mm256_storeu_ps(&h[4 * q].r, _mm256_unpackhi_ps(y[q].r, y[q].i));
        }
    }
    _mm256_zeroupper();
}

void bfly5_8(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const ComplexF ya = tw[m * t];
    const ComplexF yb = tw[2 * m * t];
    const __m256 yar = _mm256_set1_ps(ya.r);
    const __m256 yai = _mm256_set1_ps(ya.i);
    const __m256 ybr = _mm256_set1_ps(yb.r);
    const __m256 ybi = _mm256_set1_ps(yb.i);
    for (int g = 0; g < groups; ++g, f += 5 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        ComplexF *f4 = f + 4 * m;
        for (int k = 0; k < m; k += 8) {
            const C8 x0 = load8(f0 + k);
            const C8 a1 = vmul8(load8(f1 + k), gather8(tw + k * t, t));
            const C8 a2 = vmul8(load8(f2 + k), gather8(tw + 2 * k * t, 2 * t));
            const C8 a3 = vmul8(load8(f3 + k), gather8(tw + 3 * k * t, 3 * t));
            const C8 a4 = vmul8(load8(f4 + k), gather8(tw + 4 * k * t, 4 * t));
            const C8 s7 = vadd8(a1, a4);
            const C8 s10 = vsub8(a1, a4);
            const C8 s8 = vadd8(a2, a3);
            const C8 s9 = vsub8(a2, a3);

            store8(f0 + k,
                   C8{_mm256_add_ps(_mm256_add_ps(s7.r, s8.r), x0.r), _mm256_add_ps(_mm256_add_ps(s7.i, s8.i), x0.i)});

            const C8 s5{_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s7.r, yar), _mm256_mul_ps(s8.r, ybr)), x0.r),
                        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s7.i, yar), _mm256_mul_ps(s8.i, ybr)), x0.i)};
            const C8 s6{_mm256_add_ps(_mm256_mul_ps(s10.i, yai), _mm256_mul_ps(s9.i, ybi)),
                        vneg8(_mm256_add_ps(_mm256_mul_ps(s10.r, yai), _mm256_mul_ps(s9.r, ybi)))};
            store8(f1 + k, vsub8(s5, s6));
            store8(f4 + k, vadd8(s5, s6));

            const C8 s11{_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s7.r, ybr), _mm256_mul_ps(s8.r, yar)), x0.r),
                         _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s7.i, ybr), _mm256_mul_ps(s8.i, yar)), x0.i)};
            const C8 s12{_mm256_sub_ps(_mm256_mul_ps(s9.i, yai), _mm256_mul_ps(s10.i, ybi)),
                         _mm256_sub_ps(_mm256_mul_ps(s10.r, ybi), _mm256_mul_ps(s9.r, yai))};
            store8(f2 + k, vadd8(s11, s12));
            store8(f3 + k, vsub8(s11, s12));
        }
    }
    _mm256_zeroupper();
}

}  // namespace

void bfly3_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    if (m % 8 == 0)
        bfly3_8(f, m, groups, t, tw);
    else
        bfly3_sse2(f, m, groups, t, tw);
}

void bfly4_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    if (m % 8 == 0)
        bfly4_8(f, m, groups, t, tw);
    else if (m == 4 && groups % 2 == 0)
        bfly4_span4_8(f, groups, t, tw);
    else
        bfly4_sse2(f, m, groups, t, tw);
}

void bfly5_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    if (m % 8 == 0)
        bfly5_8(f, m, groups, t, tw);
    else
        bfly5_sse2(f, m, groups, t, tw);
}
