// Mixed-radix decimation-in-time complex FFT for lengths 2^a * 3^b * 5^c.
//
// A plan holds the stage factorisation, the digit-reversal table and the
// twiddle table. The forward transform scatters the input into digit-reversed
// order (scaling it by 1/N on the way) and then runs the butterfly passes in
// place, last stage first. Every butterfly below performs its additions and
// multiplications in a fixed order: results are bit-exact across builds and
// equal for the constant plan and a dynamically created one.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "internal.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define QX_FFT_SSE 1
#define QX_AVX2 __attribute__((target("avx2")))
#endif

namespace {

// The stage table has room for 8 (radix, span) pairs; the butterfly passes
// are defined for at most 7 stages, so longer factorisations are refused.
constexpr int kMaxStages = 7;

// sqrt(1/2) in single precision: the fixed twiddle of the radix-2 span-4 pass.
constexpr float kHalfSqrt2 = 0.70710677f;

inline ComplexF cmul(ComplexF a, ComplexF b) {
    return ComplexF{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
inline ComplexF cadd(ComplexF a, ComplexF b) { return ComplexF{a.r + b.r, a.i + b.i}; }
inline ComplexF csub(ComplexF a, ComplexF b) { return ComplexF{a.r - b.r, a.i - b.i}; }

#if QX_FFT_SSE
// Four complex values split into real and imaginary lanes. The vector
// butterflies below run four neighbouring butterflies (k .. k+3) at once,
// each lane doing exactly the scalar operations in the scalar order, so the
// results are bit-identical to the scalar code.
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

// Twiddles of a stage are the same for every group, so the passes with
// several groups gather the vector twiddles once into split arrays (same
// floats, no arithmetic) for spans up to this length; longer spans gather
// per group.
constexpr int kSplitTwiddles = 256;

// The twiddles tw[k * s] for k < m4 (a multiple of 4) in split form.
inline void split_twiddles(float *re, float *im, const ComplexF *tw, int s, int m4) {
    for (int k = 0; k < m4; k += 4) {
        const C4 w = gather4(tw + k * s, s);
        _mm_storeu_ps(re + k, w.r);
        _mm_storeu_ps(im + k, w.i);
    }
}

inline C4 load_split(const float *re, const float *im, int k) {
    return C4{_mm_loadu_ps(re + k), _mm_loadu_ps(im + k)};
}

inline C4 vmul(C4 a, C4 b) {
    return C4{_mm_sub_ps(_mm_mul_ps(a.r, b.r), _mm_mul_ps(a.i, b.i)),
              _mm_add_ps(_mm_mul_ps(a.r, b.i), _mm_mul_ps(a.i, b.r))};
}
inline C4 vadd(C4 a, C4 b) { return C4{_mm_add_ps(a.r, b.r), _mm_add_ps(a.i, b.i)}; }
inline C4 vsub(C4 a, C4 b) { return C4{_mm_sub_ps(a.r, b.r), _mm_sub_ps(a.i, b.i)}; }
inline __m128 vneg(__m128 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }

// Eight complex values in split lanes for the AVX2 passes, held in the
// element order 0 1 4 5 2 3 6 7 that the in-lane shuffles give. Loads,
// twiddles and stores all use this order and the butterflies work element
// by element with the scalar operations, so the order never shows in the
// results.
struct C8 {
    __m256 r;
    __m256 i;
};

QX_AVX2 inline C8 split8(__m256 a, __m256 b) {
    return C8{_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

QX_AVX2 inline C8 load8(const ComplexF *p) { return split8(_mm256_loadu_ps(&p[0].r), _mm256_loadu_ps(&p[4].r)); }

QX_AVX2 inline void store8(ComplexF *p, C8 v) {
    _mm256_storeu_ps(&p[0].r, _mm256_unpacklo_ps(v.r, v.i));
    _mm256_storeu_ps(&p[4].r, _mm256_unpackhi_ps(v.r, v.i));
}

// Twiddles tw[0], tw[s], ..., tw[7s], each complex moved as one 64-bit unit.
QX_AVX2 inline C8 gather8(const ComplexF *tw, int s) {
    double d[8];
    for (int k = 0; k < 8; ++k) memcpy(&d[k], &tw[k * s], sizeof(double));
    return split8(_mm256_castpd_ps(_mm256_setr_pd(d[0], d[1], d[2], d[3])),
                  _mm256_castpd_ps(_mm256_setr_pd(d[4], d[5], d[6], d[7])));
}

// The twiddles tw[k * s] for k < m8 (a multiple of 8), in C8 order.
QX_AVX2 inline void split_twiddles8(float *re, float *im, const ComplexF *tw, int s, int m8) {
    for (int k = 0; k < m8; k += 8) {
        const C8 w = gather8(tw + k * s, s);
        _mm256_storeu_ps(re + k, w.r);
        _mm256_storeu_ps(im + k, w.i);
    }
}

QX_AVX2 inline C8 load_split8(const float *re, const float *im, int k) {
    return C8{_mm256_loadu_ps(re + k), _mm256_loadu_ps(im + k)};
}

QX_AVX2 inline C8 vmul8(C8 a, C8 b) {
    return C8{_mm256_sub_ps(_mm256_mul_ps(a.r, b.r), _mm256_mul_ps(a.i, b.i)),
              _mm256_add_ps(_mm256_mul_ps(a.r, b.i), _mm256_mul_ps(a.i, b.r))};
}
QX_AVX2 inline C8 vadd8(C8 a, C8 b) { return C8{_mm256_add_ps(a.r, b.r), _mm256_add_ps(a.i, b.i)}; }
QX_AVX2 inline C8 vsub8(C8 a, C8 b) { return C8{_mm256_sub_ps(a.r, b.r), _mm256_sub_ps(a.i, b.i)}; }
QX_AVX2 inline __m256 vneg8(__m256 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
#endif

// Splits n into radices 4, then one 2, then 3s, then 5s, and stores the
// stages in reverse order (largest-index factor first) with their spans.
// Returns the number of stages, or 0 when n has a prime factor above 5 or
// needs more stages than the passes handle.
int factorise(int n, int16_t *stage_table) {
    int radix[32];
    int count = 0;
    int rest = n;
    if (n == 1) {
        radix[count++] = 1;
    } else {
        // n < 2^31 gives at most 31 factors, so radix[] cannot overflow.
        while (rest % 4 == 0) {
            radix[count++] = 4;
            rest /= 4;
        }
        if (rest % 2 == 0) {
            const int fours = count;
            radix[count++] = 2;
            rest /= 2;
            if (fours >= 2) {
                // Moves the 2 next to the final radix-4 pass after reversal,
                // where it runs at span 4 with fixed twiddles.
                radix[count - 1] = radix[1];
                radix[1] = 2;
            }
        }
        while (rest % 3 == 0) {
            radix[count++] = 3;
            rest /= 3;
        }
        while (rest % 5 == 0) {
            radix[count++] = 5;
            rest /= 5;
        }
        if (rest > 1) return 0;
    }
    if (count > kMaxStages) return 0;
    int span = n;
    for (int i = 0; i < count; ++i) {
        const int p = radix[count - 1 - i];
        span /= p;
        stage_table[2 * i] = (int16_t)p;
        stage_table[2 * i + 1] = (int16_t)span;
    }
    return count;
}

// Fills the digit-reversal table: input element n goes to position
// reorder[n]; recursion over the stages, first stage outermost.
void compute_bitrev_table(int start, int32_t *reorder, int position, int stride, const int16_t *stage) {
    const int p = stage[0];
    const int m = stage[1];
    if (m == 1) {
        for (int j = 0; j < p; ++j) reorder[position + j * stride] = start + j;
    } else {
        for (int j = 0; j < p; ++j)
            compute_bitrev_table(start + j * m, reorder, position + j * stride, stride * p, stage + 2);
    }
}

// ----------------------------------------------------------- butterflies
// f: the stage's data, G groups of p*m elements; t: twiddle stride.

void bfly2_span1(ComplexF *f, int groups) {
    for (int g = 0; g < groups; ++g, f += 2) {
        const ComplexF f0 = f[0];
        const ComplexF f1 = f[1];
        f[0] = cadd(f0, f1);
        f[1] = csub(f0, f1);
    }
}

// Radix 2 at span 4: the twiddles of an 8-point sub-transform are 1,
// (c, -c), -i and (-c, -c), applied without the table.
void bfly2_span4(ComplexF *f, int groups) {
    const float c = kHalfSqrt2;
    for (int g = 0; g < groups; ++g, f += 8) {
        ComplexF t = f[4];
        f[4] = csub(f[0], t);
        f[0] = cadd(f[0], t);

        t = ComplexF{(f[5].r + f[5].i) * c, (f[5].i - f[5].r) * c};
        f[5] = csub(f[1], t);
        f[1] = cadd(f[1], t);

        t = ComplexF{f[6].i, -f[6].r};
        const ComplexF f2 = f[2];
        f[2] = cadd(f2, t);
        f[6] = csub(f2, t);

        t = ComplexF{(f[7].i - f[7].r) * c, -(f[7].r + f[7].i) * c};
        const ComplexF f3 = f[3];
        f[3] = cadd(f3, t);
        f[7] = csub(f3, t);
    }
}

// Radix 2 at any other span. The factorisation never produces it; it keeps
// hand-made stage tables from running off the specialised passes.
void bfly2_generic(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    for (int g = 0; g < groups; ++g, f += 2 * m) {
        for (int k = 0; k < m; ++k) {
            const ComplexF a = cmul(f[k + m], tw[k * t]);
            f[k + m] = csub(f[k], a);
            f[k] = cadd(f[k], a);
        }
    }
}

void bfly3(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const float e = tw[m * t].i;
#if QX_FFT_SSE
    const int m4 = m & ~3;
    const bool split = groups > 1 && m4 <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    if (split) {
        split_twiddles(w1r, w1i, tw, t, m4);
        split_twiddles(w2r, w2i, tw, 2 * t, m4);
    }
#endif
    for (int g = 0; g < groups; ++g, f += 3 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        int k = 0;
#if QX_FFT_SSE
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
#endif
        for (; k < m; ++k) {
            const ComplexF a1 = cmul(f1[k], tw[k * t]);
            const ComplexF a2 = cmul(f2[k], tw[2 * k * t]);
            const ComplexF s = cadd(a1, a2);
            ComplexF d = csub(a1, a2);
            d.r = d.r * e;
            d.i = d.i * e;
            const ComplexF x1{f0[k].r - 0.5f * s.r, f0[k].i - 0.5f * s.i};
            f0[k] = cadd(f0[k], s);
            f2[k] = ComplexF{x1.r + d.i, x1.i - d.r};
            f1[k] = ComplexF{x1.r - d.i, x1.i + d.r};
        }
    }
}

// Radix 4 at span 1: all twiddles are 1, no multiplication.
void bfly4_span1(ComplexF *f, int groups) {
    for (int g = 0; g < groups; ++g, f += 4) {
#if QX_FFT_SSE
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
#else
        const ComplexF d = csub(f[0], f[2]);
        const ComplexF e = cadd(f[0], f[2]);
        const ComplexF s = cadd(f[1], f[3]);
        const ComplexF u = csub(f[1], f[3]);
        f[2] = csub(e, s);
        f[0] = cadd(e, s);
        f[1] = ComplexF{d.r + u.i, d.i - u.r};
        f[3] = ComplexF{d.r - u.i, d.i + u.r};
#endif
    }
}

void bfly4(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
#if QX_FFT_SSE
    const int m4 = m & ~3;
    const bool split = groups > 1 && m4 <= kSplitTwiddles;
    float w1r[kSplitTwiddles], w1i[kSplitTwiddles], w2r[kSplitTwiddles], w2i[kSplitTwiddles];
    float w3r[kSplitTwiddles], w3i[kSplitTwiddles];
    if (split) {
        split_twiddles(w1r, w1i, tw, t, m4);
        split_twiddles(w2r, w2i, tw, 2 * t, m4);
        split_twiddles(w3r, w3i, tw, 3 * t, m4);
    }
#endif
    for (int g = 0; g < groups; ++g, f += 4 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        int k = 0;
#if QX_FFT_SSE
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
#endif
        for (; k < m; ++k) {
            const ComplexF a1 = cmul(f1[k], tw[k * t]);
            const ComplexF a2 = cmul(f2[k], tw[2 * k * t]);
            const ComplexF a3 = cmul(f3[k], tw[3 * k * t]);
            const ComplexF d = csub(f0[k], a2);
            const ComplexF e = cadd(f0[k], a2);
            const ComplexF s = cadd(a1, a3);
            const ComplexF u = csub(a1, a3);
            f2[k] = csub(e, s);
            f0[k] = cadd(e, s);
            f1[k] = ComplexF{d.r + u.i, d.i - u.r};
            f3[k] = ComplexF{d.r - u.i, d.i + u.r};
        }
    }
}

void bfly5(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const ComplexF ya = tw[m * t];
    const ComplexF yb = tw[2 * m * t];
    for (int g = 0; g < groups; ++g, f += 5 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        ComplexF *f4 = f + 4 * m;
        int k = 0;
#if QX_FFT_SSE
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
#endif
        for (; k < m; ++k) {
            const ComplexF x0 = f0[k];
            const ComplexF a1 = cmul(f1[k], tw[k * t]);
            const ComplexF a2 = cmul(f2[k], tw[2 * k * t]);
            const ComplexF a3 = cmul(f3[k], tw[3 * k * t]);
            const ComplexF a4 = cmul(f4[k], tw[4 * k * t]);
            const ComplexF s7 = cadd(a1, a4);
            const ComplexF s10 = csub(a1, a4);
            const ComplexF s8 = cadd(a2, a3);
            const ComplexF s9 = csub(a2, a3);

            f0[k] = ComplexF{(s7.r + s8.r) + x0.r, (s7.i + s8.i) + x0.i};

            const ComplexF s5{(s7.r * ya.r + s8.r * yb.r) + x0.r, (s7.i * ya.r + s8.i * yb.r) + x0.i};
            const ComplexF s6{s10.i * ya.i + s9.i * yb.i, -(s10.r * ya.i + s9.r * yb.i)};
            f1[k] = csub(s5, s6);
            f4[k] = cadd(s5, s6);

            const ComplexF s11{(s7.r * yb.r + s8.r * ya.r) + x0.r, (s7.i * yb.r + s8.i * ya.r) + x0.i};
            const ComplexF s12{s9.i * ya.i - s10.i * yb.i, s10.r * yb.i - s9.r * ya.i};
            f2[k] = cadd(s11, s12);
            f3[k] = csub(s11, s12);
        }
    }
}

#if QX_FFT_SSE
// ------------------------------------------------- AVX2 butterflies
// bfly3, bfly4 and bfly5 for spans that are a multiple of 8: eight
// butterflies (k .. k+7) at once, each lane with the operations of the
// 4-wide and scalar forms in their order.

QX_AVX2 void bfly3_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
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

QX_AVX2 void bfly4_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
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
QX_AVX2 void bfly4_span4_avx2(ComplexF *f, int groups, int t, const ComplexF *tw) {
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

QX_AVX2 void bfly5_avx2(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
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

            store8(f0 + k, C8{_mm256_add_ps(_mm256_add_ps(s7.r, s8.r), x0.r),
                              _mm256_add_ps(_mm256_add_ps(s7.i, s8.i), x0.i)});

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
#endif

// Byte layout of a plan built in caller memory: the record, then the
// reorder table, then (without a base plan) the twiddle table.
constexpr size_t kRecordBytes = (sizeof(FftPlan) + alignof(ComplexF) - 1) / alignof(ComplexF) * alignof(ComplexF);

}  // namespace

extern "C" {

int rnn_fft_alloc_arch_c(FftPlan *plan) {
    (void)plan;
    return 0;
}

void rnn_fft_free_arch_c(FftPlan *plan, int arch) {
    (void)plan;
    (void)arch;
}

FftPlan *rnn_fft_alloc_twiddles(int n, void *memory, size_t *memory_length, const FftPlan *base, int arch) {
    (void)arch;
    if (n <= 0) return nullptr;
    int16_t stages[16] = {};
    if (factorise(n, stages) == 0) return nullptr;

    // A base plan lends its twiddle table when its length is n * 2^s. When
    // the base itself borrows, the table belongs to the base's own base, so
    // the shifts add up.
    int shift = -1;
    if (base != nullptr) {
        if (base->size <= 0) return nullptr;
        for (int s = 0; s < 32; ++s) {
            if (((uint32_t)n << s) == (uint32_t)base->size) {
                shift = s;
                break;
            }
        }
        if (shift < 0) return nullptr;
        if (base->twiddle_shift > 0) {
            shift += base->twiddle_shift;
            if (shift > 31) return nullptr;
        }
    }

    const size_t reorder_bytes = (size_t)n * sizeof(int32_t);
    const size_t twiddle_bytes = base != nullptr ? 0 : (size_t)n * sizeof(ComplexF);

    FftPlan *plan = nullptr;
    int32_t *reorder = nullptr;
    ComplexF *twiddles = nullptr;
    const bool caller_memory = memory_length != nullptr;
    if (caller_memory) {
        const size_t needed = kRecordBytes + reorder_bytes + twiddle_bytes;
        const size_t offered = *memory_length;
        *memory_length = needed;
        if (memory == nullptr || offered < needed) return nullptr;
        if ((uintptr_t)memory % alignof(FftPlan) != 0) return nullptr;
        unsigned char *bytes = (unsigned char *)memory;
        plan = (FftPlan *)bytes;
        reorder = (int32_t *)(bytes + kRecordBytes);
        if (base == nullptr) twiddles = (ComplexF *)(bytes + kRecordBytes + reorder_bytes);
    } else {
        plan = (FftPlan *)calloc(1, sizeof(FftPlan));
        reorder = (int32_t *)malloc(reorder_bytes);
        if (base == nullptr) twiddles = (ComplexF *)malloc(twiddle_bytes);
        if (plan == nullptr || reorder == nullptr || (base == nullptr && twiddles == nullptr)) {
            free(twiddles);
            free(reorder);
            free(plan);
            return nullptr;
        }
    }

    plan->size = n;
    plan->norm_scale = 1.0f / (float)n;
    plan->twiddle_shift = shift;
    memcpy(plan->stage_table, stages, sizeof stages);
    if (base != nullptr) {
        plan->twiddle_table = base->twiddle_table;
    } else {
        // Entry k is e^(-2 pi i k / n): phase step in double, both parts
        // rounded to float.
        const double step = (-2.0 * M_PI) / n;
        for (int k = 0; k < n; ++k) {
            double s;
            double c;
            sincos(step * k, &s, &c);
            twiddles[k] = ComplexF{(float)c, (float)s};
        }
        plan->twiddle_table = twiddles;
    }
    compute_bitrev_table(0, reorder, 0, 1, plan->stage_table);
    plan->reorder_table = reorder;
    plan->platform_data = nullptr;

    if (rnn_fft_alloc_arch_c(plan) != 0) {
        if (!caller_memory) {
            free(twiddles);
            free(reorder);
            free(plan);
        }
        return nullptr;
    }
    return plan;
}

FftPlan *rnn_fft_alloc(int n, void *memory, size_t *memory_length, int arch) {
    return rnn_fft_alloc_twiddles(n, memory, memory_length, nullptr, arch);
}

void rnn_fft_free(const FftPlan *plan, int arch) {
    if (plan == nullptr) return;
    FftPlan *owned = const_cast<FftPlan *>(plan);
    rnn_fft_free_arch_c(owned, arch);
    free(const_cast<int32_t *>(owned->reorder_table));
    if (owned->twiddle_shift < 0) free(const_cast<ComplexF *>(owned->twiddle_table));
    free(owned);
}

}  // extern "C"

namespace {

// The number of stages of a plan: up to and including the one of span 1.
int stage_count(const FftPlan *plan) {
    int count = 0;
    while (count < 8) {
        ++count;
        if (plan->stage_table[2 * count - 1] == 1) break;
    }
    return count;
}

// Runs the butterfly passes of stages first_pass, first_pass - 1, ..., 0
// (the pass of the last stage comes first).
void run_passes(const FftPlan *plan, ComplexF *data, int first_pass) {
    const int shift = plan->twiddle_shift > 0 ? plan->twiddle_shift : 0;
    const int16_t *stages = plan->stage_table;
    int count = 0;
    int groups[8];
    int g = 1;
    while (count < 8) {
        groups[count] = g;
        g *= stages[2 * count];
        ++count;
        if (stages[2 * count - 1] == 1) break;
    }
    const ComplexF *tw = plan->twiddle_table;
#if QX_FFT_SSE
    // Spans that are a multiple of 8 take the AVX2 passes where available.
    const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    for (int i = first_pass; i >= 0; --i) {
        const int p = stages[2 * i];
        const int m = stages[2 * i + 1];
        const int G = groups[i];
        const int t = G << shift;
        switch (p) {
        case 2:
            if (m == 1)
                bfly2_span1(data, G);
            else if (m == 4)
                bfly2_span4(data, G);
            else
                bfly2_generic(data, m, G, t, tw);
            break;
        case 3:
#if QX_FFT_SSE
            if (avx2 && m % 8 == 0) {
                bfly3_avx2(data, m, G, t, tw);
                break;
            }
#endif
            bfly3(data, m, G, t, tw);
            break;
        case 4:
            if (m == 1) {
                bfly4_span1(data, G);
                break;
            }
#if QX_FFT_SSE
            if (avx2 && m % 8 == 0) {
                bfly4_avx2(data, m, G, t, tw);
                break;
            }
            if (avx2 && m == 4 && G % 2 == 0) {
                bfly4_span4_avx2(data, G, t, tw);
                break;
            }
#endif
            bfly4(data, m, G, t, tw);
            break;
        case 5:
#if QX_FFT_SSE
            if (avx2 && m % 8 == 0) {
                bfly5_avx2(data, m, G, t, tw);
                break;
            }
#endif
            bfly5(data, m, G, t, tw);
            break;
        default:
            break;
        }
    }
}

#if QX_FFT_SSE
// The scaled scatter and the radix-4 span-1 pass in one: the digit
// reversal (compute_bitrev_table, the source of every plan's table) sends
// the inputs i + j n/4, j = 0..3, of each i < n/4 to the four consecutive
// places from reorder[i], exactly the group a span-1 radix-4 butterfly
// reads. Each group is built from the scaled inputs in registers and goes
// through the operations of bfly4_span1.
void scatter_bfly4_span1(const FftPlan *plan, const ComplexF *in, ComplexF *out) {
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
#endif

}  // namespace

extern "C" {

void rnn_fft_impl(const FftPlan *plan, ComplexF *data) { run_passes(plan, data, stage_count(plan) - 1); }

void rnn_fft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int n = plan->size;
    const float scale = plan->norm_scale;
    const int32_t *reorder = plan->reorder_table;
#if QX_FFT_SSE
    const int count = stage_count(plan);
    if (plan->stage_table[2 * (count - 1)] == 4 && plan->stage_table[2 * (count - 1) + 1] == 1) {
        scatter_bfly4_span1(plan, in, out);
        run_passes(plan, out, count - 2);
        return;
    }
#endif
    for (int i = 0; i < n; ++i) out[reorder[i]] = ComplexF{in[i].r * scale, in[i].i * scale};
    rnn_fft_impl(plan, out);
}

void rnn_ifft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int n = plan->size;
    const int32_t *reorder = plan->reorder_table;
    for (int i = 0; i < n; ++i) out[reorder[i]] = in[i];
    for (int i = 0; i < n; ++i) out[i].i = -out[i].i;
    rnn_fft_impl(plan, out);
    for (int i = 0; i < n; ++i) out[i].i = -out[i].i;
}

}  // extern "C"
