// Sample-rate conversion of whole signals.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quelnix_resample.h"

// Allocations of zero elements must succeed: an empty file is valid input.
static void *alloc_array(uint64_t count, size_t element_size) {
    if (count > (uint64_t)(SIZE_MAX / element_size)) return nullptr;
    size_t bytes = (size_t)count * element_size;
    return malloc(bytes > 0 ? bytes : 1);
}

// Linear interpolation between neighbouring samples, no anti-alias filter.
// A rate of 0 has no meaning here and gives null, like a failed allocation;
// the file operation refuses such files before it gets here.
float *resample(const float *src, uint64_t count, uint32_t from_rate, uint32_t to_rate, uint64_t *out_count) {
    if (from_rate == 0 || to_rate == 0) return nullptr;
    if (from_rate == to_rate) {
        float *copy = (float *)alloc_array(count, sizeof(float));
        if (copy == nullptr) return nullptr;
        if (count > 0) memcpy(copy, src, (size_t)count * sizeof(float));
        *out_count = count;
        return copy;
    }
    const double ratio = (double)to_rate / (double)from_rate;
    const double scaled = (double)count * ratio;
    // 2^64: beyond it the count does not fit, let alone the array.
    if (!(scaled < 18446744073709551616.0)) return nullptr;
    const uint64_t n = (uint64_t)scaled;
    if (n == UINT64_MAX) return nullptr;
    float *out = (float *)alloc_array(n + 1, sizeof(float));
    if (out == nullptr) return nullptr;
    for (uint64_t i = 0; i <= n; i++) {
        const double pos = (double)i / ratio;
        const uint64_t j = (uint64_t)pos;
        const double frac = pos - (double)j;
        if (j + 1 < count) {
            out[i] = (float)((double)src[j] * (1.0 - frac) + frac * (double)src[j + 1]);
        } else if (j < count) {
            out[i] = src[j];
        } else {
            // Position i falls exactly on count: the signal has ended.
            *out_count = i;
            return out;
        }
    }
    *out_count = n + 1;
    return out;
}
