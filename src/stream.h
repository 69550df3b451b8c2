// Stream internals shared with the tests (stream.cpp). Not installed.
#ifndef QUELNIX_STREAM_H
#define QUELNIX_STREAM_H

#include <stdint.h>

// The voice-activity gate, run once per 10-ms frame at 48 kHz. The gate is
// open while the frame's voice probability reaches the threshold and for
// `hold` samples after the last such frame; its gain moves towards 1 (open)
// or 0 (closed) by 1/GATE_FADE per sample, so opening and closing take
// GATE_FADE samples (5 ms) and never click. A threshold of 0 keeps it open.
constexpr int GATE_FADE = 240;
struct StreamGate {
    float gain;         // current gain in [0, 1]
    int64_t hold_left;  // samples the gate stays open without voice
};

// Fills gains[FRAME_LEN] for one output frame.
void gate_frame(StreamGate *gate, float vad, float threshold, int64_t hold, float *gains);

// Samples of `hold_ms` at 48 kHz, rounded to nearest.
int64_t gate_hold_samples(float hold_ms);

#endif
