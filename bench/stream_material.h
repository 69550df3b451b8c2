// The looped speech-like material the stream benchmarks feed in blocks.
#ifndef QUELNIX_BENCH_STREAM_MATERIAL_H
#define QUELNIX_BENCH_STREAM_MATERIAL_H

#include <stddef.h>

#include <vector>

#include "frame_fixture.h"

namespace stream_material {

// 30 s of noisy speech-like material on the [-1, 1] scale, looped; the
// second channel is the first a little later.
inline const std::vector<float> &material() {
    static const std::vector<float> s = [] {
        std::vector<float> x = frame_fixture::speech_like(3000, 8000, 300, 5);
        for (float &v : x) v *= 1.0f / 32768.0f;
        return x;
    }();
    return s;
}

// `frames` interleaved frames of `channels` channels from sample `start`.
inline void fill(float *block, size_t start, int frames, int channels) {
    const std::vector<float> &m = material();
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) block[(size_t)i * channels + c] = m[(start + (size_t)i + 97 * c) % m.size()];
}

}  // namespace stream_material

#endif
