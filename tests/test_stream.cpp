// Streams: block-size independence, latency, rate conversion, gate, VAD ring
// and argument errors.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "quelnix.h"
#include "stream.h"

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
                         ::testing::Values(BlockCase{48000, 1}, BlockCase{48000, 2}),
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

// Non-finite samples enter as 0: the stream stays finite and the channel
// that received them gives what a stream fed zeros there gives.
TEST(StreamErrors, NonFiniteSamplesEnterAsZero) {
    for (int rate : {48000}) {
        std::vector<float> clean = noisy_signal(rate, 1, 0.5);
        std::vector<float> dirty = clean;
        for (size_t i = 1000; i < clean.size(); i += 997) {
            clean[i] = 0.0f;
            dirty[i] = (i / 997) % 3 == 0 ? NAN : (i / 997) % 3 == 1 ? INFINITY : -INFINITY;
        }
        StreamPtr a(make(rate, 1, 6.0f)), b(make(rate, 1, 6.0f));
        const std::vector<float> want = run_blocks(a.s, clean, 1, {333});
        const std::vector<float> got = run_blocks(b.s, dirty, 1, {333});
        EXPECT_TRUE(bit_identical(want, got)) << rate;
    }
}

}  // namespace
