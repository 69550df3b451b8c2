// Whole-file support (quelnix_wrapper.cpp). Not installed.
#ifndef QUELNIX_WRAPPER_H
#define QUELNIX_WRAPPER_H

#include <stdint.h>

float *resample(const float *src, uint64_t count, uint32_t from_rate, uint32_t to_rate, uint64_t *out_count);

#endif
