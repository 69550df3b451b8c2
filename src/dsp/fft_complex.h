// Complex arithmetic shared by the FFT passes of every instruction set.
// Internal linkage only (static inline): a file compiled for a wider
// instruction set must not lend its copy to the others.
#ifndef QUELNIX_FFT_COMPLEX_H
#define QUELNIX_FFT_COMPLEX_H

#include "base/common.h"

static inline ComplexF cmul(ComplexF a, ComplexF b) { return ComplexF{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
static inline ComplexF cadd(ComplexF a, ComplexF b) { return ComplexF{a.r + b.r, a.i + b.i}; }
static inline ComplexF csub(ComplexF a, ComplexF b) { return ComplexF{a.r - b.r, a.i - b.i}; }

// One butterfly k of a radix-3, -4 or -5 pass over the columns f0, f1, ...
// (span m apart), twiddle stride t: the portable passes run them for every
// k, the vector passes for the k their lanes do not cover.
static inline void bfly3_at(ComplexF *f0, ComplexF *f1, ComplexF *f2, int k, int t, const ComplexF *tw, float e) {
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

static inline void bfly4_at(ComplexF *f0, ComplexF *f1, ComplexF *f2, ComplexF *f3, int k, int t, const ComplexF *tw) {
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

static inline void bfly5_at(ComplexF *f0, ComplexF *f1, ComplexF *f2, ComplexF *f3, ComplexF *f4, int k, int t,
                            const ComplexF *tw, ComplexF ya, ComplexF yb) {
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

// Twiddles of a stage are the same for every group, so the vector passes
// with several groups gather them once into split arrays (same floats, no
// arithmetic) for spans up to this length; longer spans gather per group.
enum { kSplitTwiddles = 256 };

#endif
