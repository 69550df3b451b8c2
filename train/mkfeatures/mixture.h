// The mixture generator of quelnix-mkfeatures: one continuous stream of
// random segments of noisy speech and the clean speech they hold, built from
// the speech and noise manifests of the training data.

#ifndef QUELNIX_MKFEATURES_MIXTURE_H
#define QUELNIX_MKFEATURES_MIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

// ------------------------------------------------------------ random numbers
// A small generator of our own so that a seed gives the same stream with any
// standard library.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    int below(int n) { return (int)(uniform() * n) % n; }
    bool chance(double p) { return uniform() < p; }
    double gauss() {
        double u1 = uniform(), u2 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

// ------------------------------------------------------------------ audio
// An open sound file, closed when it goes out of scope.
struct SndFileCloser {
    void operator()(SNDFILE *f) const { sf_close(f); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// One recording of a manifest. Its samples are read from the file when a
// segment needs them, only the part needed, so that thousands of clips cost
// no memory while they are not in use.
struct Clip {
    std::string path;
    std::string group;
    double weight = 1.0;
    int original_rate = 48000;
    // Samples in the file once it has been opened; -1 before, 0 when it is
    // not a mono 16-bit or float WAV file (it is then never opened again).
    int64_t sample_count = -1;
};

// Reads the rows of one split. Speech rows may carry a ninth column, how far
// the recording's own background lies below its loud frames (dB); rows below
// min_floor_gap are left out.
bool load_manifest(const char *path, const std::string &split, std::vector<Clip> &out, double min_floor_gap = 0);

struct Picker {
    std::vector<double> cumulative;
    void build(const std::vector<Clip> &clips) {
        double s = 0;
        for (const Clip &c : clips) cumulative.push_back(s += c.weight);
    }
    int pick(Rng &rng) const {
        double u = rng.uniform() * cumulative.back();
        return (int)(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin()) %
               (int)cumulative.size();
    }
};

// --------------------------------------------------------------- generator
struct Generator {
    std::vector<Clip> speech, noise;
    Picker speech_pick, noise_pick;
    Rng rng{1};
    double speech_only_share = 0.06;  // share of segments without noise
    double noise_only_share = 0.06;   // share of segments without speech
    // Share of segments whose speech is low-passed at a random edge of
    // 4-20 kHz; the noise gets an edge of its own, drawn independently with
    // the same share, so that a band edge tells nothing about speech.
    double lowpass_share = 0.0;
    // Share of segments set loud: peaks at -6..0 dBFS instead of a level
    // drawn from -45..-3 dBFS.
    double loud_share = 0.0;
    // Share of utterances that begin, and independently of those that end,
    // at a random point inside the clip with a hard edge, as edited prompts
    // and gated microphones do.
    double cut_share = 0.0;
    // Share of segments with speech and noise mixed at 30-80 dB instead of
    // -5-30 dB: faint floors such as a quiet microphone's hiss or the last
    // bit of a 16-bit recording, under which speech starts tens of decibels
    // louder from one frame to the next.
    double high_snr_share = 0.0;
    // Share of segments rounded to 16-bit integers with triangular dither of
    // one step, as a 16-bit recording is: the gaps of speech-only segments
    // become the one-bit floor (values -1, 0, 1) that edited prompts start
    // their words from, where they would otherwise be digital silence.
    double dither_share = 0.0;
    // Share of noise parts that are synthetic tones (see synth_tones) instead
    // of a recorded or other synthetic noise.
    double tones_share = 0.0;

    // Copies clip c looped from a random offset into out[0..n-1] (added with gain g).
    void add_looped(Clip &c, float *out, int64_t n, float g);
    // One synthetic noise of n samples, unit-ish level.
    void synth_noise(std::vector<float> &x, int kind);
    // Steady notes, beeps, chords and bells of n samples, unit-ish level:
    // tonal noise whose pitch, unlike a voice's, holds still.
    void synth_tones(std::vector<float> &x);
    // Builds one segment: noisy input and clean target on the 16-bit scale,
    // plus the lowest original sample rate of the speech in each frame.
    void segment(std::vector<float> &noisy, std::vector<float> &clean, std::vector<int> &frame_rate);
};

#endif
