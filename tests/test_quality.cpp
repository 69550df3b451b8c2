// The built-in model must really remove noise: a voiced, syllable-like test
// signal (harmonics of a gliding pitch under two formant resonances, with
// pauses) mixed with pink-ish noise at 5 dB SNR must come out of the frame
// interface with a clearly higher SI-SDR than it went in. That fixture is made
// here from a fixed seed.
//
// The denoised output is the same on every machine and processor variant, so
// the SI-SDR it reaches is also pinned, to a thousandth of a decibel, for the
// model it was measured with: a change anywhere in the frame path (one band
// edge, the gain floor factor, a kernel) moves it by several thousandths.
// A new built-in model needs new figures; the failure prints them.
//
// The model must also leave clean speech alone, loud and expressive speech
// included: the fixture synthesised at build time by
// tests/make_expressive_fixture.sh (a calm sentence, then a shouted,
// high-pitched, overdriven stretch near full scale) must pass with an SI-SDR
// of at least 20 dB against the high-pass-filtered input (the built-in model
// reaches 27.7 dB; one that removed the shouted stretch scored 2.6, and one
// that kept it 10 dB down at its start 17.8), the calm sentence alone with
// at least 20 dB, and no loud half second of the shouted stretch may lose
// more than 6 dB (the built-in model loses 0.5 dB; those two lost 61 and
// 6.7 dB).

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "denoise/framing.h"
#include "denoise/state.h"
#include "model/builtin.h"
#include "model_blobs.h"

namespace {

constexpr int kFrames = 500;  // 5 s

// What the built-in model gives on this fixture.
constexpr uint64_t kPinnedModel = 0xb42a26e0ad508c57ull;
constexpr double kPinnedBefore = 5.812575, kPinnedAfter = 11.768643, kPinnedTolerance = 0.001;
constexpr int kLen = kFrames * FRAME_LEN;

struct Lcg {
    uint64_t s;
    double uniform() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (double)(s >> 11) * (1.0 / 9007199254740992.0);
    }
};

std::vector<float> voiced_signal() {
    std::vector<float> x(kLen, 0.0f);
    const double fs = 48000.0, pi = 3.141592653589793;
    double phase = 0;
    for (int i = 0; i < kLen; ++i) {
        double t = i / fs;
        double syl = std::fmod(t, 0.3);
        double env = syl < 0.22 ? std::sin(pi * syl / 0.22) : 0.0;  // 220 ms syllables, 80 ms pauses
        if (t > 2.0 && t < 2.6) env = 0.0;                          // a longer pause
        double f0 = 140.0 + 40.0 * std::sin(2 * pi * 0.7 * t);
        phase += 2 * pi * f0 / fs;
        double f1 = 500.0 + 250.0 * std::sin(2 * pi * 1.3 * t), f2 = 1500.0 + 500.0 * std::cos(2 * pi * 0.9 * t);
        double s = 0;
        for (int h = 1; h * f0 < 7000.0; ++h) {
            double f = h * f0;
            double a = 1.0 / (1.0 + std::pow((f - f1) / 120.0, 2)) + 0.5 / (1.0 + std::pow((f - f2) / 200.0, 2)) + 0.02;
            s += a * std::sin(h * phase);
        }
        x[i] = (float)(env * s);
    }
    return x;
}

std::vector<float> pink_noise() {
    Lcg rng{12345};
    std::vector<float> n(kLen);
    double b0 = 0, b1 = 0, b2 = 0;
    for (int i = 0; i < kLen; ++i) {
        double w = rng.uniform() * 2.0 - 1.0;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        n[i] = (float)(b0 + b1 + b2 + w * 0.1848);
    }
    return n;
}

double power(const std::vector<float> &x, int from, int to) {
    double s = 0;
    for (int i = from; i < to; ++i) s += (double)x[i] * x[i];
    return s / (to - from);
}

double si_sdr(const std::vector<float> &ref, const std::vector<float> &est, int from, int to) {
    double rr = 0, re = 0;
    for (int i = from; i < to; ++i) {
        rr += (double)ref[i] * ref[i];
        re += (double)ref[i] * est[i];
    }
    double a = re / rr, tt = 0, ee = 0;
    for (int i = from; i < to; ++i) {
        double t = a * ref[i], e = est[i] - t;
        tt += t * t;
        ee += e * e;
    }
    return 10.0 * std::log10(tt / ee);
}

TEST(Quality, BuiltInModelRaisesSiSdrOfNoisySpeech) {
    std::vector<float> clean = voiced_signal(), noise = pink_noise();
    const double level = 32768.0 * std::pow(10.0, -25.0 / 20.0);
    double ps = power(clean, 0, kLen), pn = power(noise, 0, kLen);
    double gs = level / std::sqrt(ps), gn = gs * std::sqrt(ps / (pn * std::pow(10.0, 5.0 / 10.0)));
    std::vector<float> noisy(kLen);
    for (int i = 0; i < kLen; ++i) {
        clean[i] = (float)(gs * clean[i]);
        noisy[i] = clean[i] + (float)(gn * noise[i]);
    }

    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    std::vector<float> out(kLen);
    for (int f = 0; f < kFrames; ++f) quelnix_process_frame(st, &out[f * FRAME_LEN], &noisy[f * FRAME_LEN]);
    quelnix_destroy(st);

    // References go through the same high-pass filter as the library's input;
    // the output lags by two frames.
    std::vector<float> ref(kLen), in(kLen), aligned(kLen, 0.0f);
    float m1[2] = {0, 0}, m2[2] = {0, 0};
    rnn_biquad(ref.data(), m1, clean.data(), b_hp, a_hp, kLen);
    rnn_biquad(in.data(), m2, noisy.data(), b_hp, a_hp, kLen);
    for (int i = 0; i + 2 * FRAME_LEN < kLen; ++i) aligned[i] = out[i + 2 * FRAME_LEN];
    // Skip the first half second, in which the network's memories settle.
    int from = 50 * FRAME_LEN, to = kLen - 2 * FRAME_LEN;
    double before = si_sdr(ref, in, from, to), after = si_sdr(ref, aligned, from, to);
    printf("SI-SDR %.6f dB -> %.6f dB\n", before, after);
    EXPECT_GT(after, before + 4.0);

    const uint64_t model = list_hash(quelnix_arrays);
    char figures[160];
    snprintf(figures, sizeof figures, "kPinnedModel = 0x%016llxull, kPinnedBefore = %.6f, kPinnedAfter = %.6f",
             (unsigned long long)model, before, after);
    ASSERT_EQ(model, kPinnedModel) << "the built-in model changed; its figures: " << figures;
    EXPECT_NEAR(before, kPinnedBefore, kPinnedTolerance) << "the fixture or the input filter changed: " << figures;
    EXPECT_NEAR(after, kPinnedAfter, kPinnedTolerance) << "the denoised output changed: " << figures;
}

// Samples of a 16-bit PCM mono WAV file on the 16-bit scale; empty when the
// file cannot be read or is of another format.
std::vector<float> read_pcm16_mono(const char *path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<short> pcm;
    if (info.channels == 1 && info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) {
        pcm.resize((size_t)info.frames);
        pcm.resize((size_t)std::max<sf_count_t>(0, sf_readf_short(f, pcm.data(), info.frames)));
    }
    sf_close(f);
    return std::vector<float>(pcm.begin(), pcm.end());
}

// Clean input through a fresh state of the built-in model: the output
// aligned to the input (it lags by two frames), and the reference it is
// judged against, the input through the library's own high-pass filter.
// Both hold the input's samples; the input is padded to whole frames and
// the two frames of delay.
struct CleanPass {
    std::vector<float> ref, out;
};

CleanPass pass_clean(std::vector<float> in) {
    in.resize((in.size() / FRAME_LEN + 3) * FRAME_LEN, 0.0f);
    const int n = (int)in.size();
    CleanPass r{std::vector<float>(n), std::vector<float>(n - 2 * FRAME_LEN)};
    std::vector<float> out(n);
    DenoiserState *st = quelnix_create(nullptr);
    if (st == nullptr) return r;
    for (int f = 0; f < n / FRAME_LEN; ++f) quelnix_process_frame(st, &out[f * FRAME_LEN], &in[f * FRAME_LEN]);
    quelnix_destroy(st);
    float mem[2] = {0, 0};
    rnn_biquad(r.ref.data(), mem, in.data(), b_hp, a_hp, n);
    r.ref.resize(r.out.size());
    std::copy(out.begin() + 2 * FRAME_LEN, out.end(), r.out.begin());
    return r;
}

TEST(Quality, BuiltInModelPassesCleanExpressiveSpeech) {
    std::vector<float> clean = read_pcm16_mono(QUELNIX_EXPRESSIVE_WAV);
    ASSERT_GT(clean.size(), (size_t)(4 * 48000)) << "cannot read " << QUELNIX_EXPRESSIVE_WAV;
    const CleanPass p = pass_clean(clean);
    const std::vector<float> &ref = p.ref, &aligned = p.out;
    const int to = (int)ref.size();

    // The calm sentence ends where the pause before the shouted stretch
    // begins: the first 0.3 s of digital silence after the first second.
    const int quiet = 48000 * 3 / 10;
    int split = 0;
    for (int s = 48000, run = 0; s < to && split == 0; s++) {
        run = std::fabs(clean[s]) < 1.0f ? run + 1 : 0;
        if (run == quiet) split = s - quiet + 1;
    }
    ASSERT_GT(split, 0) << "no pause between the two parts of the fixture";
    const double whole = si_sdr(ref, aligned, 0, to);
    const double calm = si_sdr(ref, aligned, 0, split);

    // Half-second stretches of the shouted part within 10 dB of its loudest,
    // in steps of one frame: the largest loss of energy.
    const int window = 48000 / 2;
    double loudest = 0;
    for (int s = split; s + window <= to; s += FRAME_LEN) loudest = std::max(loudest, power(ref, s, s + window));
    double worst_db = 0, worst_at = 0;
    for (int s = split; s + window <= to; s += FRAME_LEN) {
        const double pr = power(ref, s, s + window);
        if (pr < 0.1 * loudest) continue;
        const double down = 10.0 * std::log10(pr / std::max(power(aligned, s, s + window), 1e-9));
        if (down > worst_db) {
            worst_db = down;
            worst_at = s / 48000.0;
        }
    }
    printf(
        "SI-SDR %.2f dB (calm sentence %.2f dB); largest half-second loss of the shouted stretch %.2f dB at %.2f s\n",
        whole, calm, worst_db, worst_at);
    EXPECT_GE(whole, 20.0);
    EXPECT_GE(calm, 20.0);
    EXPECT_LE(worst_db, 6.0) << "at " << worst_at << " s";
}

// Speech that starts at once, as in edited prompts or behind a noise gate:
// the fixture from every third of its frames within 6 dB of the loudest
// that are followed by 0.2 s within 10 dB of it on average (hard edges into
// loud voiced sound, not a last burst before a pause, which from a fresh
// state could as well be a click), after half a second of digital silence
// or of a floor of the last bit of 16-bit audio. No start may lose more than
// 6 dB over its first 0.2 s (the built-in model loses at most 3.9 dB; an
// earlier one gave no output at all for the first 0.2 s of some starts
// after the floor).
TEST(Quality, BuiltInModelKeepsSpeechThatStartsAtOnce) {
    const std::vector<float> clean = read_pcm16_mono(QUELNIX_EXPRESSIVE_WAV);
    ASSERT_GT(clean.size(), (size_t)(4 * 48000)) << "cannot read " << QUELNIX_EXPRESSIVE_WAV;
    const int lead = 48000 / 2, judged = 48000 / 5, piece = 48000 / 2;
    const int frames = ((int)clean.size() - piece) / FRAME_LEN;
    std::vector<double> energy(frames);
    for (int f = 0; f < frames; ++f) energy[f] = power(clean, f * FRAME_LEN, (f + 1) * FRAME_LEN);
    const double loudest = *std::max_element(energy.begin(), energy.end());
    std::vector<int> starts;
    for (int f = 0, n = 0; f + judged / FRAME_LEN <= frames; ++f) {
        double ahead = 0;
        for (int k = f; k < f + judged / FRAME_LEN; ++k) ahead += energy[k] / (judged / FRAME_LEN);
        if (energy[f] >= 0.25 * loudest && ahead >= 0.1 * loudest && n++ % 3 == 0) starts.push_back(f);
    }

    Lcg rng{7};
    double worst = 0, worst_at = 0;
    const char *worst_after = "";
    for (int floor_kind = 0; floor_kind < 2; ++floor_kind) {
        for (int f : starts) {
            std::vector<float> in(lead, 0.0f);
            if (floor_kind == 1)
                for (float &v : in) v = (float)std::floor(3.0 * rng.uniform()) - 1.0f;
            in.insert(in.end(), clean.begin() + f * FRAME_LEN, clean.begin() + f * FRAME_LEN + piece);
            const CleanPass p = pass_clean(in);
            const double down = 10.0 * std::log10(power(p.ref, lead, lead + judged) /
                                                  std::max(power(p.out, lead, lead + judged), 1e-9));
            if (down > worst) {
                worst = down;
                worst_at = f * 0.01;
                worst_after = floor_kind ? "a 1-bit floor" : "silence";
            }
        }
    }
    printf("%zu starts; the worst, at %.2f s after %s, %.1f dB down over its first 0.2 s\n", starts.size(), worst_at,
           worst_after, worst);
    EXPECT_LE(worst, 6.0);
}

}  // namespace
