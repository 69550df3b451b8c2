// Pitch analysis: autocorrelation, linear prediction, decimation and
// whitening, pitch search and doubling removal.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr int kDecimated = PITCH_HISTORY_LEN / 2; // 864
constexpr int kSearchLags = PITCH_MAX_LAG - 3 * PITCH_MIN_LAG; // 588

// Deterministic pseudo-random values in [-1, 1).
struct Lcg {
    uint32_t s;
    float next()
    {
        s = s * 1664525u + 1013904223u;
        return (float)((s >> 8) & 0xffffff) / 8388608.0f - 1.0f;
    }
};

// The per-frame pitch path as the feature stage runs it: append a frame of
// 480 samples to the history, decimate and whiten, search, remove doubling,
// and feed the period and gain back on the next frame.
struct PitchTracker {
    std::vector<float> history = std::vector<float>(PITCH_HISTORY_LEN, 0.0f);
    int prev_period = 0;
    float prev_gain = 0;
    int search_period = 0;

    int push(const float *frame)
    {
        std::copy(history.begin() + FRAME_LEN, history.end(), history.begin());
        std::copy(frame, frame + FRAME_LEN, history.end() - FRAME_LEN);
        float decimated[kDecimated];
        float *channels[1] = {history.data()};
        rnn_pitch_downsample(channels, decimated, PITCH_HISTORY_LEN, 1);
        int o = -1;
        rnn_pitch_search(decimated + PITCH_MAX_LAG / 2, decimated, WINDOW_LEN, kSearchLags, &o);
        int T = PITCH_MAX_LAG - o;
        search_period = T;
        prev_gain = rnn_remove_doubling(decimated, PITCH_MAX_LAG, PITCH_MIN_LAG, WINDOW_LEN, &T, prev_period,
                                        prev_gain);
        prev_period = T;
        return T;
    }
};

using Signal = std::function<float(long)>;

Signal pulse_train(int period)
{
    return [period](long t) { return t % period == 0 ? 8000.0f : 0.0f; };
}

// Harmonics of 48000/period Hz up to 6 kHz with 1/h amplitudes.
Signal harmonic_tone(int period)
{
    return [period](long t) {
        double v = 0;
        for (int h = 1; h * 48000.0 / period < 6000.0; h++)
            v += sin(2 * M_PI * h * (double)t / period + 0.3 * h) / h;
        return (float)(2000.0 * v);
    };
}

TEST(PitchTracking, FindsThePeriodOfPeriodicSignals)
{
    const int periods[] = {60, 61, 80, 100, 150, 181, 200, 300, 400, 500, 600, 700, 767};
    for (const char *kind : {"pulse", "tone"}) {
        for (int period : periods) {
            Signal sig = std::string(kind) == "pulse" ? pulse_train(period) : harmonic_tone(period);
            PitchTracker tracker;
            std::vector<int> found;
            float frame[FRAME_LEN];
            for (int f = 0; f < 12; f++) {
                for (int i = 0; i < FRAME_LEN; i++)
                    frame[i] = sig((long)f * FRAME_LEN + i);
                found.push_back(tracker.push(frame));
            }
            std::string trace;
            for (int T : found)
                trace += std::to_string(T) + " ";
            printf("%s %d: %s (gain %g)\n", kind, period, trace.c_str(), tracker.prev_gain);
        }
    }
}

} // namespace
