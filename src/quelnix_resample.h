// Sample-rate conversion (quelnix_resample.cpp). Internal.
#ifndef QUELNIX_RESAMPLE_H
#define QUELNIX_RESAMPLE_H

#include <stdint.h>

// Linear interpolation of a whole signal from from_rate to to_rate: a new
// malloc'd array (released with free) and its length in *out_count, or null
// when a rate is 0 or memory runs out.
float *resample(const float *src, uint64_t count, uint32_t from_rate, uint32_t to_rate, uint64_t *out_count);

// A streaming converter of interleaved frames between two rates.
struct StreamResampler;

// A converter of `channels` channels from from_rate to to_rate; null with
// the message set when the pair is not supported or memory runs out.
StreamResampler *stream_resampler_create(int from_rate, int to_rate, int channels);
void stream_resampler_destroy(StreamResampler *resampler);
// Consumes all `frames` input frames and writes the output frames that
// become ready, at most max_out; returns their count. Never allocates.
int stream_resampler_process(StreamResampler *resampler, const float *in, int frames, float *out, int max_out);

#endif
