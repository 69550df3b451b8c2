// Mixed-radix decimation-in-time complex FFT for lengths 2^a * 3^b * 5^c.
//
// The forward transform scatters the input into digit-reversed order
// (scaling it by 1/N on the way) and then runs the butterfly passes of the
// plan (fft_plan.cpp) in place, last stage first. Every butterfly performs
// its additions and multiplications in a fixed order: results are bit-exact
// across builds and processor variants, and equal for the constant plan and
// a dynamically created one. The passes here are the portable reference;
// fft_sse2.cpp and fft_avx2.cpp hold the vector forms.
#include <stdint.h>

#include "dsp/fft.h"
#include "dsp/fft_complex.h"

namespace {

// sqrt(1/2) in single precision: the fixed twiddle of the radix-2 span-4 pass.
constexpr float kHalfSqrt2 = 0.70710677f;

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

}  // namespace

// The portable passes: the reference the vector forms
// match bit for bit.

void bfly3_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const float e = tw[m * t].i;
    for (int g = 0; g < groups; ++g, f += 3 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        for (int k = 0; k < m; ++k) bfly3_at(f0, f1, f2, k, t, tw, e);
    }
}

// Radix 4 at span 1: all twiddles are 1, no multiplication.
void bfly4_span1_portable(ComplexF *f, int groups) {
    for (int g = 0; g < groups; ++g, f += 4) {
        const ComplexF d = csub(f[0], f[2]);
        const ComplexF e = cadd(f[0], f[2]);
        const ComplexF s = cadd(f[1], f[3]);
        const ComplexF u = csub(f[1], f[3]);
        f[2] = csub(e, s);
        f[0] = cadd(e, s);
        f[1] = ComplexF{d.r + u.i, d.i - u.r};
        f[3] = ComplexF{d.r - u.i, d.i + u.r};
    }
}

void bfly4_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    for (int g = 0; g < groups; ++g, f += 4 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        for (int k = 0; k < m; ++k) bfly4_at(f0, f1, f2, f3, k, t, tw);
    }
}

void bfly5_portable(ComplexF *f, int m, int groups, int t, const ComplexF *tw) {
    const ComplexF ya = tw[m * t];
    const ComplexF yb = tw[2 * m * t];
    for (int g = 0; g < groups; ++g, f += 5 * m) {
        ComplexF *f0 = f;
        ComplexF *f1 = f + m;
        ComplexF *f2 = f + 2 * m;
        ComplexF *f3 = f + 3 * m;
        ComplexF *f4 = f + 4 * m;
        for (int k = 0; k < m; ++k) bfly5_at(f0, f1, f2, f3, f4, k, t, tw, ya, yb);
    }
}

// The scaled scatter, then the radix-4 span-1 pass.
void scatter_bfly4_span1_portable(const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int n = plan->size;
    const float scale = plan->norm_scale;
    const int32_t *reorder = plan->reorder_table;
    for (int i = 0; i < n; ++i) out[reorder[i]] = ComplexF{in[i].r * scale, in[i].i * scale};
    bfly4_span1_portable(out, n / 4);
}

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
// (the pass of the last stage comes first) with the kernels of k.
void run_passes(const FftKernels &k, const FftPlan *plan, ComplexF *data, int first_pass) {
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
            case 3: k.bfly3(data, m, G, t, tw); break;
            case 4:
                if (m == 1)
                    k.bfly4_span1(data, G);
                else
                    k.bfly4(data, m, G, t, tw);
                break;
            case 5: k.bfly5(data, m, G, t, tw); break;
            default: break;
        }
    }
}

}  // namespace

// The scatter and the radix-4 span-1 pass are fused when the last stage is
// one: the digit reversal (compute_bitrev_table, the source of every plan's
// table) sends the inputs i + j n/4, j = 0..3, of each i < n/4 to the four
// consecutive places from reorder[i], exactly the group that pass reads.
void fft_forward(const FftKernels &k, const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int n = plan->size;
    const float scale = plan->norm_scale;
    const int32_t *reorder = plan->reorder_table;
    const int count = stage_count(plan);
    if (plan->stage_table[2 * (count - 1)] == 4 && plan->stage_table[2 * (count - 1) + 1] == 1) {
        k.scatter_bfly4_span1(plan, in, out);
        run_passes(k, plan, out, count - 2);
        return;
    }
    for (int i = 0; i < n; ++i) out[reorder[i]] = ComplexF{in[i].r * scale, in[i].i * scale};
    run_passes(k, plan, out, count - 1);
}

void fft_inverse(const FftKernels &k, const FftPlan *plan, const ComplexF *in, ComplexF *out) {
    const int n = plan->size;
    const int32_t *reorder = plan->reorder_table;
    for (int i = 0; i < n; ++i) out[reorder[i]] = in[i];
    for (int i = 0; i < n; ++i) out[i].i = -out[i].i;
    run_passes(k, plan, out, stage_count(plan) - 1);
    for (int i = 0; i < n; ++i) out[i].i = -out[i].i;
}

extern "C" {

void rnn_fft_impl(const FftPlan *plan, ComplexF *data) { run_passes(fft_kernels(), plan, data, stage_count(plan) - 1); }

void rnn_fft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out) { fft_forward(fft_kernels(), plan, in, out); }

void rnn_ifft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out) { fft_inverse(fft_kernels(), plan, in, out); }

}  // extern "C"
