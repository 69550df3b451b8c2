// Synthetic audio for frame-path tests and benchmarks: speech-like sound
// (a glottal pulse train with a moving pitch through three formant
// resonators, shaped into syllables with pauses) and background noise, on the
// 16-bit sample scale, deterministic for a given seed.
#ifndef QUELNIX_FRAME_FIXTURE_H
#define QUELNIX_FRAME_FIXTURE_H

#include <math.h>
#include <stdint.h>

#include <vector>

namespace frame_fixture {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

// Small deterministic generator (xorshift64*), independent of the C library.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [0, 1).
    double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Approximately normal, unit variance (sum of four uniforms).
    double gauss() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772; }
};

// Two-pole resonator with unit gain at its centre frequency.
struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double freq, double bandwidth) {
        double r = exp(-M_PI * bandwidth / kRate);
        a1 = 2 * r * cos(2 * M_PI * freq / kRate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double step(double x) {
        double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// White-ish Gaussian noise of the given RMS level.
inline std::vector<float> noise(int frames, double rms, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> out((size_t)frames * kFrame);
    for (float &v : out) v = (float)(rms * rng.gauss());
    return out;
}

// Speech-like audio: syllables of about 220 ms (every fourth one a pause),
// pitch gliding between about 90 and 230 Hz, vowel formants changing per
// syllable, peaks near `peak`, plus noise of RMS `noise_rms`.
inline std::vector<float> speech_like(int frames, double peak = 8000, double noise_rms = 300, uint64_t seed = 1) {
    static const double vowels[5][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {660, 1720, 2410}};
    static const double bandwidths[3] = {90, 110, 160};
    const int syllable_len = kRate * 22 / 100;

    Rng rng(seed);
    const size_t n = (size_t)frames * kFrame;
    std::vector<double> voice(n);
    Resonator formant[3];
    double phase = 0;
    double prev_pulse = 0;
    double base_f0 = 140;
    for (size_t t = 0; t < n; t++) {
        int syllable = (int)(t / syllable_len);
        int pos = (int)(t % syllable_len);
        if (pos == 0) {
            const double *f = vowels[rng.next() % 5];
            for (int k = 0; k < 3; k++) formant[k].tune(f[k] * (0.9 + 0.2 * rng.uniform()), bandwidths[k]);
            base_f0 = 110 + 60 * rng.uniform();
        }
        double sec = (double)t / kRate;
        double f0 = base_f0 * (1 + 0.25 * sin(2 * M_PI * 0.8 * sec)) + 10 * sin(2 * M_PI * 5.5 * sec);
        phase += f0 / kRate;
        if (phase >= 1) phase -= 1;
        // Rosenberg-like glottal flow; its derivative excites the tract.
        double flow =
            phase < 0.6 ? 0.5 * (1 - cos(M_PI * phase / 0.6)) : (phase < 0.9 ? cos(M_PI * (phase - 0.6) / 0.6) : 0.0);
        double excitation = (flow - prev_pulse) * 40 + 0.02 * rng.gauss();
        prev_pulse = flow;
        double s = excitation;
        for (Resonator &r : formant) s = r.step(s) * 4;
        double env = syllable % 4 == 3 ? 0.0 : pow(sin(M_PI * pos / syllable_len), 2);
        voice[t] = s * env;
    }
    double max_abs = 1e-9;
    for (double v : voice) max_abs = fmax(max_abs, fabs(v));
    std::vector<float> out(n);
    for (size_t t = 0; t < n; t++) out[t] = (float)(voice[t] * peak / max_abs + noise_rms * rng.gauss());
    return out;
}

}  // namespace frame_fixture

#endif
