// What every unit of the library shares: the frame constants, the complex
// value record and the export marker. Not installed.
//
// Every record of the library is plain data with its fields in a fixed
// order; pointers in records never own their targets (the one owner is
// DenoiserModel).
#ifndef QUELNIX_COMMON_H
#define QUELNIX_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "network_layout.h"
#include "quelnix.h"

// Marks the building blocks the shared library exports.
#define QX_EXPORT __attribute__((visibility("default")))

enum {
    SAMPLE_RATE = 48000,
    FRAME_LEN = 480,
    WINDOW_LEN = 960,
    SPECTRUM_BINS = 481,
    PITCH_MIN_LAG = 60,
    PITCH_MAX_LAG = 768,
    PITCH_HISTORY_LEN = 1728,
};

struct ComplexF {
    float r;
    float i;
};

#endif
