// Frame processing: latency, silence pass-through, the gain stage, state
// handling, non-finite input and the allocation-free frame path.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "denoise/features.h"
#include "denoise/framing.h"
#include "denoise/gain.h"
#include "denoise/state.h"
#include "engine/network.h"
#include "frame_fixture.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

// ------------------------------------------------ allocation counting
//
// The executable replaces the C allocator entry points with counting
// wrappers over the C library's own implementations; operator new and
// delete reach them as well. AddressSanitizer owns these entry points
// itself, so under it the count is not available.
#if defined(__SANITIZE_ADDRESS__)
#define FRAME_TEST_COUNTS_ALLOCATIONS 0
#else
#define FRAME_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> g_allocations{0};
}

#if FRAME_TEST_COUNTS_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(ptr, size);
}
void *aligned_alloc(size_t alignment, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void *memalign(size_t alignment, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void *ptr) noexcept { __libc_free(ptr); }
}
#endif

namespace {

using frame_fixture::kFrame;

struct Stream {
    std::vector<float> out;
    std::vector<float> vad;
};

// Runs `in` (a whole number of frames) through `st`.
Stream run(DenoiserState *st, const std::vector<float> &in) {
    Stream s;
    s.out.resize(in.size());
    size_t frames = in.size() / kFrame;
    for (size_t f = 0; f < frames; f++) s.vad.push_back(quelnix_process_frame(st, &s.out[f * kFrame], &in[f * kFrame]));
    return s;
}

Stream run_fresh(const std::vector<float> &in) {
    DenoiserState *st = quelnix_create(nullptr);
    EXPECT_NE(st, nullptr);
    Stream s = run(st, in);
    quelnix_destroy(st);
    return s;
}

bool same_bits(const Stream &a, const Stream &b) {
    return a.out.size() == b.out.size() && a.vad.size() == b.vad.size() &&
           memcmp(a.out.data(), b.out.data(), a.out.size() * sizeof(float)) == 0 &&
           memcmp(a.vad.data(), b.vad.data(), a.vad.size() * sizeof(float)) == 0;
}

bool net_state_is_zero(const DenoiserState *st) {
    static const NetworkState zero{};
    return memcmp(&st->net_state, &zero, sizeof zero) == 0;
}

const std::vector<float> &speech() {
    static const std::vector<float> s = frame_fixture::speech_like(400);
    return s;
}

TEST(FrameProcessing, AllZeroInputGivesExactZeros) {
    std::vector<float> zeros(50 * kFrame, 0.0f);
    Stream s = run_fresh(zeros);
    for (size_t i = 0; i < s.out.size(); i++) ASSERT_EQ(s.out[i], 0.0f) << "sample " << i;
    for (size_t f = 0; f < s.vad.size(); f++) ASSERT_EQ(s.vad[f], 0.0f) << "frame " << f;
}

// Input far below the silence threshold never reaches the network, so the
// output is the high-pass-filtered input two frames late.
TEST(FrameProcessing, SilentStreamIsFilteredInputDelayedByTwoFrames) {
    const int frames = 60;
    std::vector<float> in = frame_fixture::noise(frames, 0.03, 5);
    for (size_t n = 0; n < in.size(); n++) in[n] += (float)(0.25 * sin(2 * M_PI * 1000.0 * n / 48000.0));
    std::vector<float> filtered(in.size());
    float mem[2] = {0, 0};
    rnn_biquad(filtered.data(), mem, in.data(), b_hp, a_hp, (int)in.size());

    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    Stream s = run(st, in);
    EXPECT_TRUE(net_state_is_zero(st)) << "the network ran on a frame judged silent";
    quelnix_destroy(st);
    for (int f = 0; f < frames; f++) ASSERT_EQ(s.vad[f], 0.0f) << "frame " << f;
    for (int i = 0; i < kFrame; i++) ASSERT_EQ(s.out[i], 0.0f) << "first frame, sample " << i;
    for (size_t n = 0; n < in.size(); n++) {
        float expected = n < 2 * (size_t)kFrame ? 0.0f : filtered[n - 2 * kFrame];
        ASSERT_NEAR(s.out[n], expected, 2e-6) << "sample " << n;
    }
}

TEST(FrameProcessing, InPlaceMatchesSeparateBuffers) {
    Stream separate = run_fresh(speech());
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    Stream in_place;
    in_place.out = speech();
    for (size_t f = 0; f < in_place.out.size() / kFrame; f++) {
        float *frame = &in_place.out[f * kFrame];
        in_place.vad.push_back(quelnix_process_frame(st, frame, frame));
    }
    quelnix_destroy(st);
    EXPECT_TRUE(same_bits(separate, in_place));
}

// A state reinitialised after use, a state initialised over garbage bytes
// and a freshly created one give bit-identical outputs for the same frames.
TEST(FrameProcessing, StatesFedTheSameFramesAgreeBitForBit) {
    Stream fresh = run_fresh(speech());

    DenoiserState *used = quelnix_create(nullptr);
    ASSERT_NE(used, nullptr);
    run(used, frame_fixture::speech_like(120, 12000, 900, 99));
    ASSERT_EQ(quelnix_init(used, nullptr), 0);
    Stream reinit = run(used, speech());
    quelnix_destroy(used);
    EXPECT_TRUE(same_bits(fresh, reinit)) << "reinitialised state";

    std::vector<unsigned char> memory(quelnix_get_size() + 64);
    for (size_t i = 0; i < memory.size(); i++) memory[i] = (unsigned char)(0xA5 ^ i);
    DenoiserState *placed = reinterpret_cast<DenoiserState *>(memory.data() + (64 - (uintptr_t)memory.data() % 64));
    ASSERT_EQ(quelnix_init(placed, nullptr), 0);
    Stream on_garbage = run(placed, speech());
    EXPECT_TRUE(same_bits(fresh, on_garbage)) << "state in caller memory";

    for (int i = 0; i < kFrame; i++) ASSERT_EQ(fresh.out[i], 0.0f) << "first frame, sample " << i;
}

// One frame, checked against its own building blocks run on a copy of the
// state: the held fields become this frame's features outputs, and a silent
// frame resynthesises the held spectrum untouched while the network memories
// and the gain floor stay as they were.
TEST(FrameProcessing, SilentFrameMidStreamSkipsGainStageButHoldsNewSpectra) {
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    std::vector<float> in = speech();
    in.resize(60 * kFrame);
    in.insert(in.end(), 40 * kFrame, 0.0f);  // the high-pass ringing dies out
    Stream s = run(st, in);
    ASSERT_FALSE(net_state_is_zero(st)) << "the speech frames should have reached the network";

    static DenoiserState copy;
    memcpy(&copy, st, sizeof copy);
    float zero[FRAME_LEN] = {};
    float x[FRAME_LEN];
    rnn_biquad(x, copy.highpass_state, zero, b_hp, a_hp, FRAME_LEN);
    ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS];
    float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], features[FEATURE_COUNT];
    ASSERT_EQ(rnn_compute_frame_features(&copy, X, P, Ex, Ep, Exp, features, x), 1);
    float expected_out[FRAME_LEN];
    frame_synthesis(&copy, expected_out, copy.held_spectrum);

    float floor_before[BAND_COUNT];
    memcpy(floor_before, st->gain_floor, sizeof floor_before);
    NetworkState net_before = st->net_state;
    float out[FRAME_LEN];
    EXPECT_EQ(quelnix_process_frame(st, out, zero), 0.0f);
    EXPECT_EQ(memcmp(out, expected_out, sizeof out), 0);
    EXPECT_EQ(memcmp(floor_before, st->gain_floor, sizeof floor_before), 0);
    EXPECT_EQ(memcmp(&net_before, &st->net_state, sizeof net_before), 0);
    EXPECT_EQ(memcmp(st->held_spectrum, X, sizeof X), 0);
    EXPECT_EQ(memcmp(st->held_pitch_spectrum, P, sizeof P), 0);
    EXPECT_EQ(memcmp(st->held_band_energy, Ex, sizeof Ex), 0);
    EXPECT_EQ(memcmp(st->held_pitch_energy, Ep, sizeof Ep), 0);
    EXPECT_EQ(memcmp(st->held_band_corr, Exp, sizeof Exp), 0);
    quelnix_destroy(st);
}

// Amplitude of the component at `freq` in samples [begin, end).
double tone_amplitude(const std::vector<float> &v, size_t begin, size_t end, double freq) {
    double re = 0, im = 0;
    for (size_t n = begin; n < end; n++) {
        double w = 2 * M_PI * freq * (double)n / 48000.0;
        re += v[n] * cos(w);
        im += v[n] * sin(w);
    }
    return 2 * sqrt(re * re + im * im) / (double)(end - begin);
}

// The gain stage zeroes everything above 20 kHz and keeps the gain floor in
// [0, 1]; the voice-activity probability stays in [0, 1].
TEST(GainStage, RemovesContentAbove20kHzAndBoundsTheFloor) {
    std::vector<float> in = speech();
    const double tone = 22000, level = 3000;
    for (size_t n = 0; n < in.size(); n++) in[n] += (float)(level * sin(2 * M_PI * tone * n / 48000.0));
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    std::vector<float> out(in.size());
    size_t frames = in.size() / kFrame;
    bool floor_moved = false;
    for (size_t f = 0; f < frames; f++) {
        float vad = quelnix_process_frame(st, &out[f * kFrame], &in[f * kFrame]);
        ASSERT_GE(vad, 0.0f) << "frame " << f;
        ASSERT_LE(vad, 1.0f) << "frame " << f;
        for (int b = 0; b < BAND_COUNT; b++) {
            ASSERT_GE(st->gain_floor[b], 0.0f) << "frame " << f << " band " << b;
            ASSERT_LE(st->gain_floor[b], 1.0f) << "frame " << f << " band " << b;
            floor_moved |= st->gain_floor[b] > 0;
        }
    }
    quelnix_destroy(st);
    EXPECT_TRUE(floor_moved);
    double in_level = tone_amplitude(in, 20 * kFrame, frames * kFrame, tone);
    double out_level = tone_amplitude(out, 20 * kFrame, frames * kFrame, tone);
    EXPECT_NEAR(in_level, level, 0.01 * level);
    EXPECT_LT(out_level, 1e-4 * level) << "22 kHz tone survived at " << out_level;
}

// The floor rule on a preset state: each band's gain is raised to 0.6 (the
// float 0.600000024) times its floor, and the new floor is the raised gain
// carried over by the ratio of the held to the current band energy (each
// plus 0.001), capped at 1.
TEST(GainStage, FloorRaisesGainsAndCarriesThemOver) {
    struct Band {
        float floor, gain, held, current;  // preset
        float want_gain, want_floor;
    };
    const Band bands[] = {
        {1.0f, 0.0f, 5.0f, 5.0f, 0.600000024f, 0.6f},      // the floor at its top holds the gain at 0.6
        {1.0f, 0.7f, 5.0f, 5.0f, 0.7f, 0.7f},              // a gain above its floor is kept
        {0.5f, 0.1f, 0.0f, 0.0f, 0.3f, 0.3f},              // empty bands: the floor is the gain
        {0.25f, 0.1f, 3.999f, 0.999f, 0.15f, 0.6f},        // a quieter next frame: the floor rises
        {0.0f, 0.25f, 1.999f, 0.999f, 0.25f, 0.5f},        // no floor yet: the network's gain
        {0.8f, 0.2f, 9.0f, 0.0f, 0.48f, 1.0f},             // capped at 1
        {0.8f, 0.2f, 0.0f, 999.999f, 0.48f, 0.00000048f},  // an onset: the floor nearly vanishes
    };
    const int n = (int)(sizeof bands / sizeof bands[0]);
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    float g[BAND_COUNT], Ex[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; b++) {
        const Band &c = bands[b % n];
        st->gain_floor[b] = c.floor;
        st->held_band_energy[b] = c.held;
        g[b] = c.gain;
        Ex[b] = c.current;
    }
    apply_band_gains(st, g, Ex);
    for (int b = 0; b < BAND_COUNT; b++) {
        const Band &c = bands[b % n];
        EXPECT_FLOAT_EQ(g[b], c.want_gain) << "band " << b;
        EXPECT_NEAR(st->gain_floor[b], c.want_floor, 2e-6f * c.want_floor) << "band " << b;
    }
    EXPECT_EQ(g[0], 0.600000024f);
    EXPECT_EQ(st->gain_floor[5], 1.0f);
    quelnix_destroy(st);
}

// A model whose output layers ignore their inputs: every band gain and the
// probability are the sigmoids of the given biases (0 and 1 exactly at the
// ends of the sigmoid's range).
struct ConstantModel {
    Bytes blob;
    DenoiserModel *handle = nullptr;
    ConstantModel(float gain_bias, float vad_bias) {
        std::vector<WeightEntry> list = copy_list(quelnix_arrays);
        std::vector<std::vector<float>> replaced;
        for (WeightEntry &e : list) {
            if (e.label == nullptr) break;
            std::string name = e.label;
            bool weights = name == "dense_out_weights_float" || name == "vad_dense_weights_float";
            bool bias = name == "dense_out_bias" || name == "vad_dense_bias";
            if (!weights && !bias) continue;
            float value = !bias ? 0.0f : name == "dense_out_bias" ? gain_bias : vad_bias;
            replaced.emplace_back((size_t)e.byte_count / 4, value);
            e.content = replaced.back().data();
        }
        blob = blob_from_list(list.data());
        handle = quelnix_model_from_buffer(blob.data(), (int)blob.size());
    }
    ~ConstantModel() { quelnix_model_free(handle); }
};

// A few tones far below 20 kHz, loud enough that no frame is silent, faded
// in smoothly so that the onset carries nothing above 20 kHz either.
std::vector<float> tones(int frames) {
    std::vector<float> v((size_t)frames * kFrame);
    const double freqs[] = {220, 1230, 3100, 6900};
    for (size_t n = 0; n < v.size(); n++) {
        double t = (double)n / 48000.0, s = 0;
        for (double f : freqs) s += sin(2 * M_PI * f * t + f);
        double fade = n < (size_t)kFrame ? pow(sin(M_PI / 2 * (double)n / kFrame), 2) : 1.0;
        v[n] = (float)(2000 * s * fade * (1.2 + sin(2 * M_PI * 3 * t)));
    }
    return v;
}

// With every network gain 1 the gain stage passes the held spectrum through
// (no comb contribution, renormalisation by 1, floor at most 1), so the
// non-silent path has the same two-frame alignment as the silent one; with
// every gain 0 the output is exactly zero. Either way the returned
// probability is the network's.
TEST(GainStage, ConstantGainModelsPassOrRemoveEverything) {
    const int frames = 80;
    std::vector<float> in = tones(frames);
    std::vector<float> filtered(in.size());
    float mem[2] = {0, 0};
    rnn_biquad(filtered.data(), mem, in.data(), b_hp, a_hp, (int)in.size());
    double peak = 0;
    for (float v : filtered) peak = fmax(peak, fabs(v));

    struct Case {
        const char *name;
        float gain_bias, vad_bias, vad;
        bool passes;
    };
    const Case cases[] = {{"unit gain", 30, 0, 0.5f, true}, {"zero gain", -30, 30, 1.0f, false}};
    for (const Case &c : cases) {
        ConstantModel model(c.gain_bias, c.vad_bias);
        ASSERT_NE(model.handle, nullptr);
        DenoiserState *st = quelnix_create(model.handle);
        ASSERT_NE(st, nullptr) << c.name;
        Stream s = run(st, in);
        quelnix_destroy(st);
        for (int f = 0; f < frames; f++) ASSERT_EQ(s.vad[f], c.vad) << c.name << " frame " << f;
        for (size_t n = 0; n < in.size(); n++) {
            float expected = c.passes && n >= 2 * (size_t)kFrame ? filtered[n - 2 * kFrame] : 0.0f;
            if (c.passes)
                ASSERT_NEAR(s.out[n], expected, 1e-5 * peak) << c.name << " sample " << n;
            else
                ASSERT_EQ(s.out[n], 0.0f) << c.name << " sample " << n;
        }
    }
}

// A non-finite sample enters the stream as 0: the output equals that of the
// same stream with a 0 there, and stays finite from then on.
TEST(FrameProcessing, NonFiniteSamplesAreTreatedAsZero) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    std::vector<float> base = speech();
    base.resize(150 * kFrame);
    const size_t spots[] = {30 * kFrame + 100, 31 * kFrame + 479, 90 * kFrame};
    std::vector<float> zeroed = base;
    for (size_t at : spots) zeroed[at] = 0;
    Stream expected = run_fresh(zeroed);
    for (float v : values) {
        std::vector<float> in = zeroed;
        for (size_t at : spots) in[at] = v;
        Stream s = run_fresh(in);
        for (size_t n = 0; n < s.out.size(); n++) ASSERT_TRUE(isfinite(s.out[n])) << v << " sample " << n;
        EXPECT_TRUE(same_bits(s, expected)) << v;
    }
}

// Every float the stream carries from one frame to the next is finite.
bool state_is_finite(const DenoiserState *st) {
    auto finite = [](const void *p, size_t bytes) {
        const float *v = (const float *)p;
        for (size_t i = 0; i < bytes / sizeof(float); i++)
            if (!isfinite(v[i])) return false;
        return true;
    };
    return finite(st->prev_input, sizeof st->prev_input) && finite(st->overlap_tail, sizeof st->overlap_tail) &&
           finite(st->pitch_history, sizeof st->pitch_history) && isfinite(st->prev_pitch_gain) &&
           finite(st->highpass_state, sizeof st->highpass_state) && finite(st->gain_floor, sizeof st->gain_floor) &&
           finite(&st->net_state, sizeof st->net_state) && finite(st->held_spectrum, sizeof st->held_spectrum) &&
           finite(st->held_pitch_spectrum, sizeof st->held_pitch_spectrum) &&
           finite(st->held_band_energy, sizeof st->held_band_energy) &&
           finite(st->held_pitch_energy, sizeof st->held_pitch_energy) &&
           finite(st->held_band_corr, sizeof st->held_band_corr);
}

// Output level in dB (16-bit scale) of frames [first, first + count).
double level_db(const Stream &s, size_t first, size_t count) {
    double e = 0;
    for (size_t n = first * kFrame; n < (first + count) * kFrame; n++) e += (double)s.out[n] * s.out[n];
    return 10 * log10(e / (double)(count * kFrame) + 1e-30);
}

// Frames of samples that cannot be real audio, on the 16-bit scale: each
// case gives sample i of the frame from the speech sample it replaces.
struct HostileCase {
    const char *name;
    float (*sample)(int i, float speech);
};
const HostileCase kHostileCases[] = {
    {"constant 1e20", [](int, float) { return 1e20f; }},
    {"alternating +-1e30", [](int i, float) { return i % 2 ? 1e30f : -1e30f; }},
    {"sine of amplitude 1e25", [](int i, float) { return 1e25f * (float)sin(0.05 * i); }},
    {"one sample of 3e38 in speech", [](int i, float v) { return i == 200 ? 3e38f : v; }},
    {"seeded noise up to the float maximum",
     [](int i, float) { return (float)((frame_fixture::Rng(i).uniform() * 2 - 1) * 3.4e38); }},
    {"just past the limit, alternating", [](int i, float) { return i % 2 ? 1.5e7f : -2e7f; }},
    {"NaN, infinities and extremes",
     [](int i, float v) {
         const float mix[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::max(),      -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),       v};
         return mix[i % 6];
     }},
};

// One frame of samples that cannot be real audio in the middle of noisy
// speech: the stream stays finite with probabilities in [0, 1] throughout,
// the frame acts exactly as if its samples had been clamped to the sample
// limit (NaN and infinities to 0) before anything else saw them, and two
// seconds later the output level is within 1 dB of the same stream with
// that frame zeroed.
TEST(FrameProcessing, HostileSamplesAreClampedBeforeAnyState) {
    const std::vector<float> base = frame_fixture::speech_like(500);
    const float limit = QUELNIX_SAMPLE_LIMIT;
    for (size_t at : {100, 137}) {
        std::vector<float> zeroed = base;
        std::fill(zeroed.begin() + at * kFrame, zeroed.begin() + (at + 1) * kFrame, 0.0f);
        const Stream quiet = run_fresh(zeroed);
        const double quiet_level = level_db(quiet, at + 200, 100);
        for (const HostileCase &c : kHostileCases) {
            std::vector<float> in = base;
            std::vector<float> clamped = base;
            for (int i = 0; i < kFrame; i++) {
                const float v = c.sample(i, base[at * kFrame + i]);
                in[at * kFrame + i] = v;
                clamped[at * kFrame + i] = !isfinite(v) ? 0.0f : std::min(limit, std::max(-limit, v));
            }
            DenoiserState *st = quelnix_create(nullptr);
            ASSERT_NE(st, nullptr);
            Stream s;
            s.out.resize(in.size());
            for (size_t f = 0; f < in.size() / kFrame; f++) {
                const float vad = quelnix_process_frame(st, &s.out[f * kFrame], &in[f * kFrame]);
                s.vad.push_back(vad);
                ASSERT_TRUE(vad >= 0 && vad <= 1) << c.name << " at " << at << ": frame " << f << " vad " << vad;
                ASSERT_TRUE(state_is_finite(st)) << c.name << " at " << at << ": state after frame " << f;
                for (int i = 0; i < kFrame; i++)
                    ASSERT_TRUE(isfinite(s.out[f * kFrame + i])) << c.name << " at " << at << ": frame " << f;
            }
            quelnix_destroy(st);
            EXPECT_TRUE(same_bits(s, run_fresh(clamped))) << c.name << " at " << at;
            EXPECT_NEAR(level_db(s, at + 200, 100), quiet_level, 1.0) << c.name << " at " << at;
        }
    }
}

// The same frames through the stream API, on its [-1, 1] scale, at 48 kHz
// and through the rate converters with the attenuation limit's mix: the
// output stays finite, and two seconds later its level is within 1 dB of
// the stream with that frame zeroed.
TEST(FrameProcessing, HostileSamplesInAStreamAreHarmless) {
    struct Config {
        int rate;
        float limit_db;
    } configs[] = {{48000, -1.0f}, {44100, 12.0f}};
    const std::vector<float> speech48 = frame_fixture::speech_like(500);
    for (const Config &cfg : configs) {
        // The fixture at the stream's rate (every 48 kHz sample taken once
        // or dropped; good enough as a signal), on the [-1, 1] scale.
        const size_t n = speech48.size() * (size_t)cfg.rate / 48000;
        std::vector<float> base(n);
        for (size_t i = 0; i < n; i++) base[i] = speech48[i * 48000 / (size_t)cfg.rate] / 32768.0f;
        const size_t frame = (size_t)cfg.rate / 100;
        const size_t at = 100;
        auto run = [&](const std::vector<float> &in) {
            QuelnixStreamOptions opt;
            quelnix_stream_options_init(&opt);
            opt.attenuation_limit_db = cfg.limit_db;
            QuelnixStream *st = quelnix_stream_create(cfg.rate, 1, &opt);
            EXPECT_NE(st, nullptr);
            std::vector<float> out(in.size());
            for (size_t f = 0; f + frame <= in.size(); f += frame)
                EXPECT_EQ(quelnix_stream_process(st, &in[f], &out[f], (int)frame), 0);
            quelnix_stream_destroy(st);
            return out;
        };
        auto level = [&](const std::vector<float> &out) {
            double e = 0;
            for (size_t i = (at + 200) * frame; i < (at + 300) * frame; i++) e += (double)out[i] * out[i];
            return 10 * log10(e + 1e-30);
        };
        std::vector<float> zeroed = base;
        std::fill(zeroed.begin() + at * frame, zeroed.begin() + (at + 1) * frame, 0.0f);
        const double quiet = level(run(zeroed));
        for (const HostileCase &c : kHostileCases) {
            std::vector<float> in = base;
            for (size_t i = 0; i < frame; i++)
                in[at * frame + i] = c.sample((int)i, base[at * frame + i] * 32768.0f) / 32768.0f;
            const std::vector<float> out = run(in);
            for (size_t i = 0; i < out.size(); i++)
                ASSERT_TRUE(isfinite(out[i])) << c.name << " at " << cfg.rate << " Hz: sample " << i;
            EXPECT_NEAR(level(out), quiet, 1.0) << c.name << " at " << cfg.rate << " Hz";
        }
    }
}

// A few seconds of noisy speech-like audio end to end: finite output,
// probabilities in range, the network engaged.
TEST(FrameProcessing, SpeechLikeAudioRunsEndToEnd) {
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    Stream s = run(st, speech());
    EXPECT_FALSE(net_state_is_zero(st));
    quelnix_destroy(st);
    double in_energy = 0, out_energy = 0;
    for (size_t n = 0; n < s.out.size(); n++) {
        ASSERT_TRUE(isfinite(s.out[n])) << "sample " << n;
        out_energy += (double)s.out[n] * s.out[n];
        in_energy += (double)speech()[n] * speech()[n];
    }
    for (float v : s.vad) ASSERT_TRUE(v >= 0 && v <= 1) << v;
    EXPECT_GT(out_energy, 0);
    EXPECT_LT(out_energy, 2 * in_energy);
}

// The many-states call, silent frames included, allocates nothing either.
TEST(FrameProcessing, ManyStatesCallDoesNotAllocate) {
    if (!FRAME_TEST_COUNTS_ALLOCATIONS)
        GTEST_SKIP() << "allocation counting replaces malloc, which AddressSanitizer owns in this build";
    constexpr int kStates = 11;
    std::vector<DenoiserState *> st;
    for (int s = 0; s < kStates; s++) st.push_back(quelnix_create(s % 2 ? quelnix_model_builtin_int8() : nullptr));
    const std::vector<float> &in = speech();
    const std::vector<float> zeros(kFrame, 0.0f);
    std::vector<float> out((size_t)kStates * kFrame), vad(kStates);
    std::vector<float *> outs;
    std::vector<const float *> ins(kStates);
    for (int s = 0; s < kStates; s++) outs.push_back(&out[(size_t)s * kFrame]);
    const long start = g_allocations.load();
    for (size_t f = 0; f < 20; f++) {
        for (int s = 0; s < kStates; s++) ins[(size_t)s] = s % 3 == 0 ? zeros.data() : &in[(f + (size_t)s) * kFrame];
        ASSERT_EQ(quelnix_process_frames(st.data(), kStates, outs.data(), ins.data(), vad.data()), 0);
    }
    const long during = g_allocations.load() - start;
    for (DenoiserState *p : st) quelnix_destroy(p);
    EXPECT_EQ(during, 0);
}

TEST(FrameProcessing, FrameLoopDoesNotAllocate) {
    if (!FRAME_TEST_COUNTS_ALLOCATIONS)
        GTEST_SKIP() << "allocation counting replaces malloc, which AddressSanitizer owns in this build";
    DenoiserState *st = quelnix_create(nullptr);
    ASSERT_NE(st, nullptr);
    const std::vector<float> &in = speech();
    std::vector<float> out(in.size());
    std::vector<float> vad(in.size() / kFrame);

    long start = g_allocations.load();
    void *volatile probe = malloc(32);
    free(probe);
    ASSERT_EQ(g_allocations.load() - start, 1) << "the counting wrapper is not in use";

    start = g_allocations.load();
    for (size_t f = 0; f < vad.size(); f++) vad[f] = quelnix_process_frame(st, &out[f * kFrame], &in[f * kFrame]);
    long during = g_allocations.load() - start;
    quelnix_destroy(st);
    EXPECT_EQ(during, 0) << "allocations over " << vad.size() << " frames";
}

}  // namespace
