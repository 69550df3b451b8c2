// The many-states call (process_frames.cpp) on the caller's working memory.
// Not installed.
#ifndef QUELNIX_DENOISE_PROCESS_FRAMES_H
#define QUELNIX_DENOISE_PROCESS_FRAMES_H

#include "denoise/frame.h"
#include "engine/network.h"

// One pass's frames, gains and network vectors. quelnix_process_frames
// keeps one on its stack; a stream owns one, so that its audio thread's
// stack holds no more than a single frame call's.
struct BatchScratch {
    FrameData frames[BATCH_CAPACITY];
    float gains[BATCH_CAPACITY][BAND_COUNT];
    NetworkScratch network;
};

// quelnix_process_frames on `scratch`. A pass of distinct states leaves
// their frames' data in scratch->frames, in their order.
int process_frames(DenoiserState *const *states, int count, float *const *out, const float *const *in, float *vad,
                   BatchScratch *scratch);

#endif
