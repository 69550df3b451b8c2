// Stream internals shared with the tests (stream.cpp). Not installed.
#ifndef QUELNIX_STREAM_H
#define QUELNIX_STREAM_H

#include <stdint.h>

#include "quelnix.h"

// The rates of quelnix_stream_create; the file path accepts the wider range
// the converters handle (FILE_MIN_RATE to FILE_MAX_RATE, file/sound_io.h).
constexpr int STREAM_MIN_RATE = 8000;
constexpr int STREAM_MAX_RATE = 192000;

// quelnix_stream_create with its own range of rates.
QuelnixStream *stream_create(int sample_rate, int channels, const QuelnixStreamOptions *options, int min_rate,
                             int max_rate);

// The voice-activity gate, run once per 10-ms frame at 48 kHz. The gate is
// open while the frame's voice probability reaches the threshold and for
// `hold` samples after the last such frame; its gain moves towards 1 (open)
// or 0 (closed) by 1/GATE_FADE per sample, so opening and closing take
// GATE_FADE samples (5 ms) and never click. A threshold of 0 keeps it open.
constexpr int GATE_FADE = 240;
struct StreamGate {
    int fade;           // the gain is fade / GATE_FADE, fade in [0, GATE_FADE]
    int64_t hold_left;  // samples the gate stays open without voice
};

// Fills gains[FRAME_LEN] for one output frame.
void gate_frame(StreamGate *gate, float vad, float threshold, int64_t hold, float *gains);

// Samples of `hold_ms` at 48 kHz, rounded to nearest.
int64_t gate_hold_samples(float hold_ms);

#endif
