// Streams: block-size independence, latency, rate conversion, gate, VAD ring
// and argument errors.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "denoise/framing.h"
#include "denoise/state.h"
#include "model/handles.h"
#include "quelnix.h"
#include "stack_depth.h"
#include "stream/stream.h"

namespace {

struct StreamPtr {
    QuelnixStream *s;
    explicit StreamPtr(QuelnixStream *p) : s(p) {}
    ~StreamPtr() { quelnix_stream_destroy(s); }
    StreamPtr(const StreamPtr &) = delete;
    StreamPtr &operator=(const StreamPtr &) = delete;
};

// Noisy voiced-like material, different on each channel: harmonics of a
// gliding pitch switched on and off every 0.4 s, over white noise.
std::vector<float> noisy_signal(int rate, int channels, double seconds, unsigned seed = 1) {
    const size_t frames = (size_t)(seconds * rate);
    std::vector<float> x(frames * channels);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (size_t i = 0; i < frames; i++) {
        const double t = (double)i / rate;
        for (int c = 0; c < channels; c++) {
            const double f0 = 140.0 + 30.0 * c + 20.0 * sin(2 * M_PI * 0.7 * t);
            double v = 0.0;
            if (fmod(t, 0.8) < 0.4)
                for (int h = 1; h <= 8; h++) v += 0.08 / h * sin(2 * M_PI * f0 * h * t);
            x[i * channels + c] = (float)v + noise(rng);
        }
    }
    return x;
}

std::vector<float> run_blocks(QuelnixStream *s, const std::vector<float> &in, int channels,
                              const std::vector<int> &blocks) {
    std::vector<float> out(in.size());
    const size_t frames = in.size() / channels;
    size_t done = 0;
    for (size_t b = 0; done < frames; b++) {
        const size_t n = std::min((size_t)blocks[b % blocks.size()], frames - done);
        EXPECT_EQ(quelnix_stream_process(s, in.data() + done * channels, out.data() + done * channels, (int)n), 0);
        done += n;
    }
    return out;
}

bool bit_identical(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

QuelnixStream *make(int rate, int channels, float limit = -1.0f, float threshold = 0.0f, float hold = 300.0f) {
    QuelnixStreamOptions o;
    quelnix_stream_options_init(&o);
    o.attenuation_limit_db = limit;
    o.gate_threshold = threshold;
    o.gate_hold_ms = hold;
    return quelnix_stream_create(rate, channels, &o);
}

// ------------------------------------------------------- block sizes

struct BlockCase {
    int rate;
    int channels;
};

class BlockSizes : public ::testing::TestWithParam<BlockCase> {};

// Random block sizes 0..5000 (zero-length calls included), in place, give
// the same samples bit for bit as one call over the whole signal.
TEST_P(BlockSizes, RandomBlocksEqualOneBlock) {
    const BlockCase c = GetParam();
    const std::vector<float> in = noisy_signal(c.rate, c.channels, 1.5);
    const int frames = (int)(in.size() / c.channels);
    StreamPtr whole(make(c.rate, c.channels, 12.0f));
    ASSERT_NE(whole.s, nullptr) << quelnix_get_error();
    const std::vector<float> expected = run_blocks(whole.s, in, c.channels, {frames});

    std::mt19937 rng(c.rate + c.channels);
    std::uniform_int_distribution<int> size(0, 5000);
    std::vector<int> blocks;
    for (int i = 0; i < 400; i++) blocks.push_back(i % 3 == 0 ? size(rng) % 64 : size(rng));
    StreamPtr pieces(make(c.rate, c.channels, 12.0f));
    std::vector<float> got = in;  // processed in place
    size_t done = 0;
    for (size_t b = 0; done < (size_t)frames; b++) {
        const int n = std::min(blocks[b % blocks.size()], frames - (int)done);
        float *p = got.data() + done * c.channels;
        ASSERT_EQ(quelnix_stream_process(pieces.s, p, p, n), 0);
        done += (size_t)n;
    }
    EXPECT_TRUE(bit_identical(expected, got));
    double energy = 0.0;
    for (float v : expected) energy += (double)v * v;
    EXPECT_GT(energy, 1.0);  // the denoiser let something through
}

INSTANTIATE_TEST_SUITE_P(Rates, BlockSizes,
                         ::testing::Values(BlockCase{48000, 1}, BlockCase{48000, 2}, BlockCase{44100, 1},
                                           BlockCase{44100, 2}, BlockCase{16000, 1}, BlockCase{16000, 2},
                                           // A ratio only libsamplerate converts.
                                           BlockCase{22051, 2}),
                         [](const ::testing::TestParamInfo<BlockCase> &i) {
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) + "ch";
                         });

// ------------------------------------------------------------- latency

// With the limit 0 the output is the input after the denoiser's high-pass
// filter, whose response starts with the impulse itself; so an impulse comes
// out at exactly the reported latency, and nothing before it.
TEST(StreamLatency, ImpulseComesOutAtTheReportedLatency) {
    StreamPtr s(make(48000, 2, 0.0f));
    ASSERT_NE(s.s, nullptr);
    const int latency = quelnix_stream_latency(s.s);
    EXPECT_EQ(latency, 1440);
    std::vector<float> in(2 * 4000, 0.0f);
    in[2 * 100] = 0.5f;
    in[2 * 100 + 1] = -0.25f;
    const std::vector<float> out = run_blocks(s.s, in, 2, {37, 480, 1});
    for (int i = 0; i < 100 + latency; i++) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_EQ(out[2 * (100 + latency)], 0.5f);
    EXPECT_EQ(out[2 * (100 + latency) + 1], -0.25f);
}

// At 48 kHz each channel is the frame call on that channel alone, on the
// 16-bit scale, one collecting frame later: nothing of one channel reaches
// the other, and no block boundary shifts anything. The two channels share
// one pass over the weights; with either model, and with one channel silent
// for a while (its frames skip the network), each is bit for bit its own
// separate frame calls.
TEST(StreamLatency, At48kEachChannelIsItsOwnFrameCallOneFrameLater) {
    std::vector<float> in = noisy_signal(48000, 2, 1.0, 9);
    const size_t frames = in.size() / 2;
    for (size_t i = frames / 4; i < frames / 2; i++) in[2 * i + 1] = 0.0f;
    for (DenoiserModel *model : {(DenoiserModel *)nullptr, quelnix_model_builtin_int8()}) {
        QuelnixStreamOptions options;
        quelnix_stream_options_init(&options);
        options.model = model;
        StreamPtr s(quelnix_stream_create(48000, 2, &options));
        const std::vector<float> out = run_blocks(s.s, in, 2, {333, 4096, 1});
        for (int c = 0; c < 2; c++) {
            DenoiserState *st = quelnix_create(model);
            float x[FRAME_LEN], y[FRAME_LEN];
            for (size_t k = 0; (k + 2) * FRAME_LEN <= frames; k++) {
                for (int i = 0; i < FRAME_LEN; i++) x[i] = in[2 * (k * FRAME_LEN + i) + c] * 32768.0f;
                quelnix_process_frame(st, y, x);
                for (int i = 0; i < FRAME_LEN; i++)
                    ASSERT_EQ(out[2 * ((k + 1) * FRAME_LEN + i) + c], y[i] * 3.0517578125e-05f)
                        << (model ? "int8 " : "float ") << c << " " << k << " " << i;
            }
            quelnix_destroy(st);
        }
    }
}

// A stereo stream runs its shared pass on memory of its own: its audio
// thread needs about the stack of a mono one, far below the many-states
// call's (the sanitizers' instrumentation needs more, so only the plain
// build checks).
TEST(StreamLatency, StereoNeedsTheStackOfMono) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "stack depths differ under AddressSanitizer";
#endif
    const std::vector<float> in = noisy_signal(44100, 2, 0.2, 3);
    size_t used[2] = {};
    for (int channels = 1; channels <= 2; channels++) {
        for (DenoiserModel *model : {(DenoiserModel *)nullptr, quelnix_model_builtin_int8()}) {
            QuelnixStreamOptions options;
            quelnix_stream_options_init(&options);
            options.model = model;
            StreamPtr s(quelnix_stream_create(44100, channels, &options));
            std::vector<float> out(in.size());
            used[channels - 1] =
                std::max(used[channels - 1],
                         stack_used([&] { quelnix_stream_process(s.s, in.data(), out.data(), (int)(in.size() / 2)); }));
        }
    }
    EXPECT_LE(used[1], used[0] + (40u << 10)) << "mono " << used[0] << " bytes, stereo " << used[1];
}

// The same at other rates: the resampled impulse peaks at the latency. The
// padding that makes the latency whole shows at 22050 and 11025 Hz; 22051 Hz
// goes through libsamplerate.
TEST(StreamLatency, ResampledImpulsePeaksAtTheReportedLatency) {
    for (int rate : {44100, 16000, 22050, 11025, 8000, 96000, 192000, 22051}) {
        StreamPtr s(make(rate, 1, 0.0f));
        ASSERT_NE(s.s, nullptr) << quelnix_get_error();
        const int latency = quelnix_stream_latency(s.s);
        EXPECT_GT(latency, 1440 * rate / 48000) << rate;
        EXPECT_LT(latency, 1440 * rate / 48000 + rate / 40) << rate;  // within 25 ms of the core's delay
        std::vector<float> in((size_t)latency + rate / 10, 0.0f);
        const int at = rate / 100;
        in[(size_t)at] = 0.5f;
        const std::vector<float> out = run_blocks(s.s, in, 1, {1, 100, 4000});
        size_t peak = 0;
        for (size_t i = 0; i < out.size(); i++)
            if (fabsf(out[i]) > fabsf(out[peak])) peak = i;
        EXPECT_EQ((int)peak, at + latency) << rate;
        // A band-limited impulse keeps its area: at 96 and 192 kHz it spreads.
        EXPECT_GT(out[peak], 0.4f * std::min(1.0f, 48000.0f / (float)rate)) << rate;
    }
}

// -------------------------------------------------------- rate conversion

// Magnitude spectrum of n (a power of two) samples under a 7-term
// Blackman-Harris window, whose side lobes lie below -180 dB: any component
// seen more than 10 bins from a tone is really in the signal.
std::vector<double> spectrum(const float *x, size_t n) {
    static const double c[7] = {0.27105140069342, -0.43329793923448, 0.21812299954311, -0.06592544638803,
                                0.01081174209837, -0.00077658482522, 0.00001388721735};
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; i++) {
        double w = 0;
        for (int m = 0; m < 7; m++) w += c[m] * cos(2 * M_PI * m * (double)i / (double)n);
        a[i] = (double)x[i] * w;
    }
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t j = 0; j < len / 2; j++, w *= step) {
                const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
            }
        }
    }
    std::vector<double> mag(n / 2);
    for (size_t k = 0; k < n / 2; k++) mag[k] = std::abs(a[k]);
    return mag;
}

// At 44.1 kHz with the limit 0 the stream is the denoiser's high-pass filter
// between two conversions. A tone comes back within 0.1 dB (the filter's own
// 0.02 dB included), at the filter's phase after exactly the reported latency
// (a thousandth of a sample off would show at 10 and 19 kHz), and every other
// component above 20 Hz is at least 90 dB below it. Below about 100 Hz the
// floor is the rounding noise of the high-pass filter, which the frame path
// has at 48 kHz as well.
TEST(StreamResampling, TonesAt44100ComeBackWithinATenthOfADecibelAndClean) {
    const int rate = 44100;
    const size_t n = 65536;
    for (double f : {1000.0, 5000.0, 10000.0, 19000.0}) {
        StreamPtr s(make(rate, 1, 0.0f));
        const int latency = quelnix_stream_latency(s.s);
        std::vector<float> in((size_t)rate / 2 + n);
        for (size_t i = 0; i < in.size(); i++) in[i] = (float)(0.5 * sin(2 * M_PI * f * (double)i / rate));
        const std::vector<float> out = run_blocks(s.s, in, 1, {128});
        // Least-squares fit of a * sin + b * cos of the delayed input over
        // the part after the first half second, when the filter has settled.
        const size_t from = (size_t)rate / 2;
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        for (size_t i = from; i < in.size(); i++) {
            const double w = 2 * M_PI * f * ((double)i - latency) / rate;
            ss += sin(w) * sin(w), cc += cos(w) * cos(w), sc += sin(w) * cos(w);
            ys += out[i] * sin(w), yc += out[i] * cos(w);
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        const double w = 2 * M_PI * f / 48000.0;
        const std::complex<double> z = std::polar(1.0, -w);
        const std::complex<double> h = (1.0 + (double)b_hp[0] * z + (double)b_hp[1] * z * z) /
                                       (1.0 + (double)a_hp[0] * z + (double)a_hp[1] * z * z);
        const double gain_db = 20 * log10(hypot(a, b) / 0.5);
        EXPECT_LT(fabs(gain_db), 0.1) << f;
        EXPECT_NEAR(gain_db, 20 * log10(std::abs(h)), 0.005) << f;
        EXPECT_NEAR(atan2(b, a), std::arg(h), 2 * M_PI * f / rate / 1000) << f;

        const std::vector<double> mag = spectrum(out.data() + from, n);
        const size_t tone_bin = (size_t)llround(f * (double)n / rate);
        double tone = 0, worst = 0;
        size_t worst_bin = 0;
        for (size_t k = 0; k < mag.size(); k++) {
            if (k + 10 >= tone_bin && k <= tone_bin + 10) {
                tone = std::max(tone, mag[k]);
            } else if ((double)k * rate / (double)n >= 20.0 && mag[k] > worst) {
                worst = mag[k];
                worst_bin = k;
            }
        }
        EXPECT_LT(20 * log10(worst / tone), -90.0)
            << f << " Hz: component at " << (double)worst_bin * rate / (double)n << " Hz";
    }
}

// ------------------------------------------------------------------ gate

// A voiced stretch between silent ones: the gate opens with a 240-sample
// fade at the first voiced frame, stays fully open through the voice and the
// hold time after it, then fades closed over 240 samples.
TEST(StreamGate, OpensHoldsAndFadesClosed) {
    struct GateCase {
        float threshold;
        float hold_ms;
        int start_fade;
    };
    const GateCase cases[] = {{0.5f, 100.0f, 0}, {0.5f, 0.0f, 0}, {0.8f, 37.5f, GATE_FADE}};
    for (const GateCase &c : cases) {
        // Frames 0-4 silent, 5-14 voiced, then silent; 0.79 is below every threshold.
        std::vector<float> vad(60, 0.1f);
        for (int k = 5; k < 15; k++) vad[k] = k == 9 ? 0.79f : 0.9f;
        StreamGate gate = {c.start_fade, 0};
        std::vector<float> g(vad.size() * FRAME_LEN);
        for (size_t k = 0; k < vad.size(); k++)
            gate_frame(&gate, vad[k], c.threshold, gate_hold_samples(c.hold_ms), g.data() + k * FRAME_LEN);
        const size_t on = 5 * FRAME_LEN, voice_end = 15 * FRAME_LEN;
        const size_t hold = (size_t)gate_hold_samples(c.hold_ms);
        const float step = 1.0f / (float)GATE_FADE;
        SCOPED_TRACE(c.threshold);
        if (c.start_fade == 0) {
            for (size_t i = 0; i < on; i++) ASSERT_EQ(g[i], 0.0f) << i;  // closed before the voice
            EXPECT_FLOAT_EQ(g[on], step);                                // fading in
            EXPECT_LT(g[on + GATE_FADE - 2], 1.0f);
            EXPECT_EQ(g[on + GATE_FADE - 1], 1.0f);
        } else {
            // Starting open with silence first: fades closed, then reopens.
            EXPECT_EQ(g[GATE_FADE - 1], 0.0f);
        }
        const bool frame9_voiced = 0.79f >= c.threshold;
        if (frame9_voiced || hold >= FRAME_LEN) {
            for (size_t i = on + GATE_FADE; i < voice_end + hold; i++) ASSERT_EQ(g[i], 1.0f) << i;
        } else {
            // The 0.8 gate with a hold shorter than a frame: closing starts
            // within the unvoiced frame 9.
            EXPECT_LT(g[10 * FRAME_LEN - 1], 1.0f);
        }
        EXPECT_EQ(g[voice_end + hold - 1], 1.0f);  // held open exactly `hold` samples
        EXPECT_FLOAT_EQ(g[voice_end + hold], 1.0f - step);
        EXPECT_GT(g[voice_end + hold + GATE_FADE - 2], 0.0f);
        EXPECT_EQ(g[voice_end + hold + GATE_FADE - 1], 0.0f);
        for (size_t i = voice_end + hold + GATE_FADE; i < g.size(); i++) ASSERT_EQ(g[i], 0.0f) << i;
        for (size_t i = 1; i < g.size(); i++) ASSERT_LE(fabsf(g[i] - g[i - 1]), step * 1.0001f) << i;
    }
    // No gate: always fully open.
    StreamGate gate = {GATE_FADE, 0};
    float g[FRAME_LEN];
    gate_frame(&gate, 0.0f, 0.0f, 0, g);
    for (float v : g) ASSERT_EQ(v, 1.0f);
}

// On noise the gate never opens: the output is silence, or with a limit the
// limited signal alone, which is the limit-0 output scaled by 10^(-D/20).
// The ring holds one probability per frame, the latest is its last entry,
// and with more than 1024 unread the newest are dropped.
TEST(StreamGate, ClosedGateGivesSilenceOrTheLimitedSignal) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> in(48000 * 11);
    for (float &v : in) v = noise(rng);
    StreamPtr open(make(48000, 1, 0.0f));
    StreamPtr gated(make(48000, 1, -1.0f, 0.99f, 300.0f));
    StreamPtr limited(make(48000, 1, 20.0f, 0.99f, 300.0f));
    const std::vector<float> reference = run_blocks(open.s, in, 1, {1000});
    const std::vector<float> silent = run_blocks(gated.s, in, 1, {1000});
    const std::vector<float> floor = run_blocks(limited.s, in, 1, {999});

    std::vector<float> vad(2000, -1.0f);
    EXPECT_EQ(quelnix_stream_read_vad(gated.s, vad.data(), 10), 10);
    EXPECT_EQ(quelnix_stream_read_vad(gated.s, vad.data() + 10, 2000), 1024 - 10);
    EXPECT_EQ(quelnix_stream_read_vad(gated.s, vad.data(), 0), 0);
    EXPECT_EQ(quelnix_stream_read_vad(gated.s, vad.data(), 5), 0);
    for (int i = 0; i < 1024; i++) {
        ASSERT_GE(vad[i], 0.0f);
        ASSERT_LT(vad[i], 0.99f) << "the noise must not open the gate";
    }
    const float a = (float)pow(10.0, -20.0 / 20.0);
    for (size_t i = 0; i < in.size(); i++) {
        ASSERT_EQ(silent[i], 0.0f) << i;
        ASSERT_EQ(floor[i], a * reference[i]) << i;
    }
    // Frames are 480 samples: 1100 frames ran; the ring kept the first 1024.
    std::vector<float> frame_vad;
    DenoiserState *st = quelnix_create(nullptr);
    float x[FRAME_LEN], y[FRAME_LEN];
    for (size_t k = 0; k < in.size() / FRAME_LEN; k++) {
        for (int i = 0; i < FRAME_LEN; i++) x[i] = in[k * FRAME_LEN + i] * 32768.0f;
        frame_vad.push_back(quelnix_process_frame(st, y, x));
    }
    quelnix_destroy(st);
    for (int i = 0; i < 1024; i++) ASSERT_EQ(vad[i], frame_vad[i]) << i;
    EXPECT_EQ(quelnix_stream_vad(gated.s), frame_vad.back());
}

// Voice on one side and silence on the other: the stereo stream's
// probabilities, the larger of its channels', are the mono stream's of the
// voiced side, whichever side it is.
TEST(StreamVad, StereoGivesTheLargerChannelsProbability) {
    const std::vector<float> voice = noisy_signal(48000, 1, 2.0);
    StreamPtr mono(make(48000, 1));
    run_blocks(mono.s, voice, 1, {480});
    std::vector<float> want(200);
    ASSERT_EQ(quelnix_stream_read_vad(mono.s, want.data(), 200), 200);
    ASSERT_GT(*std::max_element(want.begin(), want.end()), 0.5f) << "the fixture holds no voice";
    for (int side : {0, 1}) {
        std::vector<float> stereo(2 * voice.size(), 0.0f);
        for (size_t i = 0; i < voice.size(); i++) stereo[2 * i + (size_t)side] = voice[i];
        StreamPtr s(make(48000, 2));
        run_blocks(s.s, stereo, 2, {480});
        std::vector<float> got(200);
        ASSERT_EQ(quelnix_stream_read_vad(s.s, got.data(), 200), 200);
        EXPECT_EQ(got, want) << "voice on channel " << side;
        EXPECT_EQ(quelnix_stream_vad(s.s), quelnix_stream_vad(mono.s)) << "voice on channel " << side;
    }
}

// Live controls take effect from the next frame: the output frame read out
// while the change is made was finished before it.
TEST(StreamGate, LiveControlsActFromTheNextFrame) {
    const std::vector<float> in = noisy_signal(48000, 2, 1.0);
    const size_t frames = in.size() / 2, at = 10 * FRAME_LEN + 17;
    StreamPtr fixed(make(48000, 2, 15.0f));
    StreamPtr live(make(48000, 2));
    const std::vector<float> want = run_blocks(fixed.s, in, 2, {(int)frames});
    std::vector<float> got(in.size());
    ASSERT_EQ(quelnix_stream_process(live.s, in.data(), got.data(), (int)at), 0);
    ASSERT_EQ(quelnix_stream_set_attenuation_limit(live.s, 15.0f), 0);
    ASSERT_EQ(quelnix_stream_process(live.s, in.data() + 2 * at, got.data() + 2 * at, (int)(frames - at)), 0);
    const size_t next = 11 * FRAME_LEN;  // the first frame finished after the change
    EXPECT_NE(memcmp(want.data() + 2 * 3 * FRAME_LEN, got.data() + 2 * 3 * FRAME_LEN, 2 * (next - 3 * FRAME_LEN) * 4),
              0);
    EXPECT_EQ(memcmp(want.data() + 2 * next, got.data() + 2 * next, 2 * (frames - next) * 4), 0);

    // A gate switched on before the first frame starts from the open gain;
    // the output of the first frames is the silence of the latency, so it
    // agrees with one created closed, which it would not ungated.
    StreamPtr gated(make(48000, 2, -1.0f, 0.3f, 200.0f));
    StreamPtr switched(make(48000, 2));
    ASSERT_EQ(quelnix_stream_set_gate(switched.s, 0.3f, 200.0f), 0);
    const std::vector<float> a = run_blocks(gated.s, in, 2, {512});
    const std::vector<float> b = run_blocks(switched.s, in, 2, {512});
    EXPECT_TRUE(bit_identical(a, b));
    StreamPtr plain(make(48000, 2));
    EXPECT_FALSE(bit_identical(a, run_blocks(plain.s, in, 2, {512})));
}

// ----------------------------------------------------------- model switch

QuelnixStream *make_with(int rate, int channels, DenoiserModel *model) {
    QuelnixStreamOptions o;
    quelnix_stream_options_init(&o);
    o.model = model;
    return quelnix_stream_create(rate, channels, &o);
}

// Runs `in` through `s`, calling `between` after the first `at` frames.
template <typename F>
std::vector<float> run_switched(QuelnixStream *s, const std::vector<float> &in, int channels, size_t at, F between) {
    std::vector<float> out(in.size());
    const size_t frames = in.size() / channels;
    EXPECT_EQ(quelnix_stream_process(s, in.data(), out.data(), (int)at), 0);
    between();
    EXPECT_EQ(quelnix_stream_process(s, in.data() + channels * at, out.data() + channels * at, (int)(frames - at)), 0);
    return out;
}

TEST(StreamModel, SwitchActsFromTheNextFrameAndKeepsTheState) {
    DenoiserModel *int8 = quelnix_model_builtin_int8();
    const std::vector<float> in = noisy_signal(44100, 2, 1.5);
    StreamPtr made_int8(make_with(44100, 2, int8));
    StreamPtr plain(make(44100, 2));
    const std::vector<float> want_int8 = run_blocks(made_int8.s, in, 2, {700});
    const std::vector<float> want_float = run_blocks(plain.s, in, 2, {700});
    ASSERT_FALSE(bit_identical(want_int8, want_float));

    // Switched before any audio: the same as a stream made with that model.
    StreamPtr early(make(44100, 2));
    ASSERT_EQ(quelnix_stream_set_model(early.s, int8), 0);
    EXPECT_TRUE(bit_identical(run_blocks(early.s, in, 2, {700}), want_int8));

    // Switched away and back at one point: no reset, nothing changes.
    const size_t at = 20000;
    StreamPtr there_and_back(make(44100, 2));
    const std::vector<float> back = run_switched(there_and_back.s, in, 2, at, [&] {
        EXPECT_EQ(quelnix_stream_set_model(there_and_back.s, int8), 0);
        EXPECT_EQ(quelnix_stream_set_model(there_and_back.s, nullptr), 0);
    });
    EXPECT_TRUE(bit_identical(back, want_float));

    // Switched mid-stream: the float output up to the switch, then neither
    // the float one nor a fresh int8 stream's.
    StreamPtr mid(make(44100, 2));
    const std::vector<float> got =
        run_switched(mid.s, in, 2, at, [&] { EXPECT_EQ(quelnix_stream_set_model(mid.s, int8), 0); });
    EXPECT_EQ(memcmp(got.data(), want_float.data(), 2 * at * sizeof(float)), 0);
    const size_t tail = in.size() - 2 * (at + 4000);
    EXPECT_NE(memcmp(got.data() + in.size() - tail, want_float.data() + in.size() - tail, tail * sizeof(float)), 0);
    EXPECT_NE(memcmp(got.data() + in.size() - tail, want_int8.data() + in.size() - tail, tail * sizeof(float)), 0);

    // A model that does not bind is refused and leaves the weights alone.
    const char junk[16] = "not a model";
    DenoiserModel *bad = quelnix_model_from_buffer(junk, sizeof junk);
    StreamPtr refused(make(44100, 2));
    const std::vector<float> kept = run_switched(refused.s, in, 2, at, [&] {
        EXPECT_EQ(quelnix_stream_set_model(refused.s, bad), -1);
        EXPECT_NE(strstr(quelnix_get_error(), "Model blob does not parse"), nullptr) << quelnix_get_error();
    });
    EXPECT_TRUE(bit_identical(kept, want_float));
    quelnix_model_free(bad);
    EXPECT_EQ(quelnix_stream_set_model(nullptr, int8), -1);
    EXPECT_STREQ(quelnix_get_error(), "Null stream");
}

// ---------------------------------------------------------------- errors

TEST(StreamErrors, BadArgumentsGiveAnErrorAndAMessage) {
    struct CreateCase {
        int rate, channels;
        float limit, threshold, hold;
        const char *message;
    };
    const CreateCase cases[] = {
        {7999, 1, -1, 0, 300, "Unsupported sample rate: 7999"},
        {192001, 1, -1, 0, 300, "Unsupported sample rate: 192001"},
        {0, 1, -1, 0, 300, "Unsupported sample rate: 0"},
        {48000, 0, -1, 0, 300, "Unsupported channel count: 0"},
        {48000, 3, -1, 0, 300, "Unsupported channel count: 3"},
        {48000, 1, NAN, 0, 300, "Attenuation limit out of range"},
        {48000, 1, 1001, 0, 300, "Attenuation limit out of range"},
        {48000, 1, -1, 1.5f, 300, "Gate out of range"},
        {48000, 1, -1, -0.1f, 300, "Gate out of range"},
        {48000, 1, -1, NAN, 300, "Gate out of range"},
        {48000, 1, -1, 0.5f, -1, "Gate out of range"},
    };
    for (const CreateCase &c : cases) {
        EXPECT_EQ(make(c.rate, c.channels, c.limit, c.threshold, c.hold), nullptr) << c.message;
        EXPECT_NE(strstr(quelnix_get_error(), c.message), nullptr) << quelnix_get_error();
    }

    // A model that does not bind: no stream, the denoiser's message.
    const char junk[16] = "not a model";
    DenoiserModel *bad = quelnix_model_from_buffer(junk, sizeof junk);
    QuelnixStreamOptions o;
    quelnix_stream_options_init(&o);
    o.model = bad;
    EXPECT_EQ(quelnix_stream_create(44100, 2, &o), nullptr);
    EXPECT_STREQ(quelnix_get_error(),
                 "Model blob does not parse: block 0 at offset 0: 16 bytes left, too few for a 64-byte header");
    quelnix_model_free(bad);

    StreamPtr s(make(48000, 1));
    float buf[16] = {};
    EXPECT_EQ(quelnix_stream_process(nullptr, buf, buf, 16), -1);
    EXPECT_STREQ(quelnix_get_error(), "Null stream");
    EXPECT_EQ(quelnix_stream_process(s.s, buf, buf, -1), -1);
    EXPECT_STREQ(quelnix_get_error(), "Negative frame count: -1");
    EXPECT_EQ(quelnix_stream_process(s.s, nullptr, buf, 16), -1);
    EXPECT_EQ(quelnix_stream_process(s.s, nullptr, nullptr, 0), 0);
    EXPECT_EQ(quelnix_stream_latency(nullptr), -1);
    EXPECT_EQ(quelnix_stream_vad(nullptr), 0.0f);
    EXPECT_EQ(quelnix_stream_read_vad(nullptr, buf, 4), -1);
    EXPECT_EQ(quelnix_stream_read_vad(s.s, nullptr, 4), -1);
    EXPECT_EQ(quelnix_stream_read_vad(s.s, buf, -1), -1);
    EXPECT_EQ(quelnix_stream_set_attenuation_limit(nullptr, 10), -1);
    EXPECT_EQ(quelnix_stream_set_attenuation_limit(s.s, NAN), -1);
    EXPECT_EQ(quelnix_stream_set_attenuation_limit(s.s, INFINITY), -1);
    EXPECT_EQ(quelnix_stream_set_attenuation_limit(s.s, -INFINITY), 0);  // below 0: no limit
    EXPECT_EQ(quelnix_stream_set_gate(nullptr, 0.5f, 100), -1);
    EXPECT_EQ(quelnix_stream_set_gate(s.s, 0.5f, 60001), -1);
    EXPECT_EQ(quelnix_stream_set_gate(s.s, 1.0f, 0), 0);
    quelnix_stream_destroy(nullptr);
    quelnix_stream_options_init(nullptr);
}

// Samples enter as the frame path reads them: non-finite ones as 0, finite
// magnitudes beyond the guard as the guard (on the [-1, 1] scale); the
// stream stays finite and gives what a stream fed those values gives. The
// limit mixes in the filtered input, so an unguarded sample would show.
TEST(StreamErrors, OutOfRangeSamplesEnterAsTheFramePathReadsThem) {
    const float guard = QUELNIX_SAMPLE_LIMIT / 32768.0f;
    const struct {
        float given, meant;
    } samples[] = {{NAN, 0.0f}, {INFINITY, 0.0f}, {-INFINITY, 0.0f}, {1e9f, guard}, {-1e9f, -guard}};
    for (int rate : {48000, 44100}) {
        std::vector<float> clean = noisy_signal(rate, 1, 0.5);
        std::vector<float> dirty = clean;
        for (size_t i = 1000, k = 0; i < clean.size(); i += 997, k++) {
            dirty[i] = samples[k % 5].given;
            clean[i] = samples[k % 5].meant;
        }
        StreamPtr a(make(rate, 1, 6.0f)), b(make(rate, 1, 6.0f));
        const std::vector<float> want = run_blocks(a.s, clean, 1, {333});
        const std::vector<float> got = run_blocks(b.s, dirty, 1, {333});
        EXPECT_TRUE(bit_identical(want, got)) << rate;
    }
}

// ------------------------------------------------------------- stack

// quelnix_stream_process stays within the stack quelnix.h promises (96 KB)
// at every kind of rate, stereo, limited and gated, float and int8. The
// sanitizers' redzones need more, so the bound is checked in the optimised
// build.
TEST(StreamStack, ProcessStaysWithinTheDocumentedStack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer enlarges every frame";
#endif
    for (int rate : {48000, 44100, 8000, 192000}) {
        for (DenoiserModel *model : {(DenoiserModel *)nullptr, quelnix_model_builtin_int8()}) {
            QuelnixStreamOptions o;
            quelnix_stream_options_init(&o);
            o.attenuation_limit_db = 6.0f;
            o.gate_threshold = 0.3f;
            o.model = model;
            StreamPtr s(quelnix_stream_create(rate, 2, &o));
            const std::vector<float> in = noisy_signal(rate, 2, 0.3);
            std::vector<float> out(in.size());
            const size_t used =
                stack_used([&] { quelnix_stream_process(s.s, in.data(), out.data(), (int)(in.size() / 2)); });
            EXPECT_LE(used, 96u << 10) << rate << (model != nullptr ? " int8" : "");
        }
    }
}

}  // namespace
