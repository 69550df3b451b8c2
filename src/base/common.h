// What every unit of the library shares: the frame constants, the complex
// value record and the export marker. Not installed.
//
// Every record of the library is plain data with its fields in a fixed
// order; pointers in records never own their targets (the one owner is
// DenoiserModel).
#ifndef QUELNIX_COMMON_H
#define QUELNIX_COMMON_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/network_layout.h"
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

// ---------------------------------------------------------- sample guard

// The largest input magnitude the frame path lets in, on the 16-bit scale:
// about 300 times full scale (+50 dB). Real audio exceeds full scale by a
// few dB at most, so no real signal is touched. Bounded so, every energy of
// the frame path (squares of the filtered signal, at most about twice the
// bound, summed over at most 1728 samples) stays below 1e18, and the
// products of two energies in the pitch gains below 1e36, inside the float
// range: nothing becomes infinite, so no state turns non-finite. The bound
// also limits how far one such frame pushes the network's recurrent states,
// which remember loud frames for seconds: the upset grows with the frame's
// level in decibels, and at this bound a stream is back within about 1 dB
// of its undisturbed level two seconds later.
#define QUELNIX_SAMPLE_LIMIT 1e7f

// What the frame path reads in place of a sample: NaN and infinities become
// 0, finite magnitudes beyond the limit are clamped to it. Paths on another
// scale pass the limit on their scale.
static inline float guard_sample(float v, float limit = QUELNIX_SAMPLE_LIMIT) {
    const float clamped = v > limit ? limit : (v < -limit ? -limit : v);
    return isfinite(v) ? clamped : 0.0f;
}

#endif
