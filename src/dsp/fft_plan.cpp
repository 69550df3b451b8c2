// FFT plans: the stage factorisation of a length 2^a * 3^b * 5^c, the
// digit-reversal table and the twiddle table, on the heap or in caller
// memory. The transforms that run a plan are in fft.cpp.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/owned.h"
#include "dsp/fft_plan.h"

namespace {

// The stage table has room for 8 (radix, span) pairs; the butterfly passes
// are defined for at most 7 stages, so longer factorisations are refused.
constexpr int kMaxStages = 7;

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
// Byte layout of a plan built in caller memory: the record, then the
// reorder table, then (without a base plan) the twiddle table.
constexpr size_t kRecordBytes = (sizeof(FftPlan) + alignof(ComplexF) - 1) / alignof(ComplexF) * alignof(ComplexF);

// The shift by which a plan of length n reads the twiddle table of `base`:
// -1 without a base. A base plan lends its table when its length is
// n * 2^s. When the base itself borrows, the table belongs to the base's
// own base, so the shifts add up. False when the base cannot lend.
bool borrowed_twiddle_shift(int n, const FftPlan *base, int *shift) {
    *shift = -1;
    if (base == nullptr) return true;
    if (base->size <= 0) return false;
    for (int s = 0; s < 32; ++s) {
        if (((uint32_t)n << s) == (uint32_t)base->size) {
            *shift = s;
            break;
        }
    }
    if (*shift < 0) return false;
    if (base->twiddle_shift > 0) {
        *shift += base->twiddle_shift;
        if (*shift > 31) return false;
    }
    return true;
}

// Entry k is e^(-2 pi i k / n): phase step in double, both parts rounded
// to float.
void fill_twiddles(ComplexF *twiddles, int n) {
    const double step = (-2.0 * M_PI) / n;
    for (int k = 0; k < n; ++k) {
        double s;
        double c;
        sincos(step * k, &s, &c);
        twiddles[k] = ComplexF{(float)c, (float)s};
    }
}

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

    int shift = -1;
    if (!borrowed_twiddle_shift(n, base, &shift)) return nullptr;

    const size_t reorder_bytes = (size_t)n * sizeof(int32_t);
    const size_t twiddle_bytes = base != nullptr ? 0 : (size_t)n * sizeof(ComplexF);

    FftPlan *plan = nullptr;
    int32_t *reorder = nullptr;
    ComplexF *twiddles = nullptr;
    // Without caller memory the plan owns three blocks, released together
    // once the plan is complete.
    MallocPtr<FftPlan> own_plan;
    MallocPtr<int32_t> own_reorder;
    MallocPtr<ComplexF> own_twiddles;
    if (memory_length != nullptr) {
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
        own_plan.reset((FftPlan *)calloc(1, sizeof(FftPlan)));
        own_reorder.reset((int32_t *)malloc(reorder_bytes));
        if (base == nullptr) own_twiddles.reset((ComplexF *)malloc(twiddle_bytes));
        plan = own_plan.get();
        reorder = own_reorder.get();
        twiddles = own_twiddles.get();
        if (plan == nullptr || reorder == nullptr || (base == nullptr && twiddles == nullptr)) return nullptr;
    }

    plan->size = n;
    plan->norm_scale = 1.0f / (float)n;
    plan->twiddle_shift = shift;
    memcpy(plan->stage_table, stages, sizeof stages);
    if (base != nullptr) {
        plan->twiddle_table = base->twiddle_table;
    } else {
        fill_twiddles(twiddles, n);
        plan->twiddle_table = twiddles;
    }
    compute_bitrev_table(0, reorder, 0, 1, plan->stage_table);
    plan->reorder_table = reorder;
    plan->platform_data = nullptr;

    if (rnn_fft_alloc_arch_c(plan) != 0) return nullptr;
    (void)own_twiddles.release();
    (void)own_reorder.release();
    (void)own_plan.release();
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
