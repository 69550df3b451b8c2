// Sample-rate conversion (quelnix_resample.cpp). Internal.
#ifndef QUELNIX_RESAMPLE_H
#define QUELNIX_RESAMPLE_H

#include <stdint.h>

// Linear interpolation of a whole signal from from_rate to to_rate: a new
// malloc'd array (released with free) and its length in *out_count, or null
// when a rate is 0 or memory runs out.
float *resample(const float *src, uint64_t count, uint32_t from_rate, uint32_t to_rate, uint64_t *out_count);

#endif
