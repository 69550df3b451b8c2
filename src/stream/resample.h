// Sample-rate conversion (resample.cpp). Internal.
#ifndef QUELNIX_RESAMPLE_H
#define QUELNIX_RESAMPLE_H

#include <stdint.h>

// A streaming converter of interleaved frames between two rates: zita's
// polyphase filter where the ratio reduces to small enough integers (all the
// usual rates), libsamplerate's best sinc converter for other ratios. The
// output sample j stands for the input at time j * from_rate / to_rate
// exactly (no delay of its own), and becomes ready once the input has gone
// `lookahead` frames past that time.
struct StreamResampler;

// A converter of `channels` channels from from_rate to to_rate; null with
// the message set when memory runs out or the pair is refused.
StreamResampler *stream_resampler_create(int from_rate, int to_rate, int channels);
void stream_resampler_destroy(StreamResampler *resampler);
// Input frames (at from_rate) by which the input must lead an output sample
// before that sample is ready; an upper bound.
int stream_resampler_lookahead(const StreamResampler *resampler);
// Consumes all `frames` input frames (when max_out leaves room for their
// output) and writes the output frames that become ready, at most max_out;
// returns their count. Never allocates.
int stream_resampler_process(StreamResampler *resampler, const float *in, int frames, float *out, int max_out);

#endif
