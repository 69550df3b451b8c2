// The built LADSPA plugin, loaded as a host loads it, against the stream API
// it wraps: host blocks of any size, buffers shared between ports, control
// changes and reactivation give what one stream gives; both plugins ignore
// port numbers outside their lists.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>
#include <quelnix.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// A Host connects buffers to a plugin instance, and run_in_blocks pushes a signal through it in
// blocks of random size. reference() sends the same signal through a QuelnixStream with matching
// settings, and the outputs must be equal sample for sample. A control change takes effect at the
// same frame on both sides, because run_in_blocks ends a block there and reference() splits its
// processing there. The enumerators follow the plugin's port order after the audio ports: a
// control's port number is 2 * channels plus its value, so HOLD is port 4 in mono and 6 in stereo.
// CONTROLS is their count.
enum Port { LIMIT, THRESHOLD, HOLD, VAD, LATENCY, INT8, CONTROLS };

const LADSPA_Descriptor *descriptor(int index) {
    // Loaded on the first call and never closed, so the descriptors handed out stay valid for the
    // whole run. A failed load is remembered too, and every later call then returns null.
    static void *module = dlopen(QUELNIX_LADSPA_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    auto get = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(module, "ladspa_descriptor"));
    return get == nullptr ? nullptr : get((unsigned long)index);
}

// Tone and noise, interleaved, on the [-1, 1] scale.
std::vector<float> signal(int rate, int channels, int frames) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x((size_t)frames * (size_t)channels);
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            // The tone is on in every second quarter of a second: at 48000 Hz, frames 0 to 11999
            // are noise alone and 12000 to 23999 carry the tone. The second channel's tone has
            // twice the frequency, so swapped channels give a different result.
            const float tone = (i / (rate / 4)) % 2 ? 0.3f * std::sin(0.05f * (float)i * (float)(c + 1)) : 0.0f;
            x[(size_t)i * (size_t)channels + (size_t)c] = tone + noise(rng);
        }
    }
    return x;
}

struct Controls {
    // Only the inputs set before activation. The int8 switch starts at 0 in Host, and a Change can
    // turn it on later.
    float limit_db, threshold, hold_ms;
};

// A control input changed while running: which, at what frame (-1: none),
// to what value.
struct Change {
    Port port;
    int at;
    float value;
};
// A negative frame never equals a position in the signal, so port and value are not applied to the
// plugin.
constexpr Change kNoChange = {LIMIT, -1, 0.0f};

// The stream the plugin should match, fed in one call per segment between
// control changes.
std::vector<float> reference(int rate, int channels, const std::vector<float> &in, Controls start, Change change) {
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    // A limit of 100 or more is passed to the stream as -1; anything lower goes through as it is,
    // so 6 stays 6.
    options.attenuation_limit_db = start.limit_db >= 100.0f ? -1.0f : start.limit_db;
    options.gate_threshold = start.threshold;
    options.gate_hold_ms = start.hold_ms;
    QuelnixStream *stream = quelnix_stream_create(rate, channels, &options);
    std::vector<float> out(in.size());
    const int frames = (int)(in.size() / (size_t)channels);
    // Without a change the first call takes all the frames. The setter below still runs, but the
    // second call then has zero frames, so its value affects no output.
    const int first = change.at < 0 ? frames : change.at;
    quelnix_stream_process(stream, in.data(), out.data(), first);
    // Any port other than INT8 is treated as the limit, so a new kind of change needs its own
    // branch. The limit is passed on directly, without the mapping of 100 to -1 used above, so a
    // changed limit should stay below 100.
    if (change.port == INT8)
        quelnix_stream_set_model(stream, change.value >= 0.5f ? quelnix_model_builtin_int8() : nullptr);
    else
        quelnix_stream_set_attenuation_limit(stream, change.value);
    quelnix_stream_process(stream, in.data() + (size_t)first * (size_t)channels,
                           out.data() + (size_t)first * (size_t)channels, frames - first);
    quelnix_stream_destroy(stream);
    return out;
}

// A LADSPA instance with planar buffers for its audio ports.
struct Host {
    const LADSPA_Descriptor *d;
    LADSPA_Handle handle;
    int channels;
    // Zeroed, so the int8 switch is off at the start. The plugin keeps pointers into this array,
    // reading its inputs there and writing VAD and LATENCY back.
    float control[CONTROLS] = {};
    // Four planes are enough for stereo with separate buffers, two in and two out.
    std::vector<float> planes[4];  // in.., out..
    int input_plane[2], output_plane[2];

    // Each channel has one input and one output port, so the channel count is half of what remains
    // after the six controls: 8 ports give 1 channel, 10 give 2. The handle is null when the
    // plugin refuses the rate, which callers have to check before using it.
    Host(const LADSPA_Descriptor *descriptor, unsigned long rate, Controls c, bool shared_buffers)
        : d(descriptor),
          handle(descriptor->instantiate(descriptor, rate)),
          channels((int)(descriptor->PortCount - CONTROLS) / 2) {
        control[LIMIT] = c.limit_db;
        control[THRESHOLD] = c.threshold;
        control[HOLD] = c.hold_ms;
        for (int ch = 0; ch < channels; ch++) {
            // In stereo, separate buffers put the outputs in planes 2 and 3; shared ones put
            // output 0 in plane 1 and output 1 in plane 0. In mono, sharing means plane 0 for
            // both, plain in-place processing.
            input_plane[ch] = ch;
            // Shared: each output writes over an input, stereo crossed over.
            output_plane[ch] = shared_buffers ? channels - 1 - ch : channels + ch;
        }
    }
    ~Host() {
        // The Host owns the instance, so it is passed by reference; a copy would clean up the same
        // handle a second time.
        if (handle != nullptr) d->cleanup(handle);
    }
    // Runs `frames` frames of `in` (interleaved) from frame `at` in one host block.
    void run(const std::vector<float> &in, std::vector<float> &out, int at, int frames) {
        // Resizing may move the buffers, which is why the ports are connected again on every run.
        // The extra element gives a block of zero frames a real address to connect.
        for (auto &p : planes) p.assign((size_t)frames + 1, 0.0f);
        for (int ch = 0; ch < channels; ch++) {
            for (int i = 0; i < frames; i++)
                planes[input_plane[ch]][(size_t)i] = in[((size_t)at + (size_t)i) * (size_t)channels + (size_t)ch];
        }
        for (int ch = 0; ch < channels; ch++) {
            d->connect_port(handle, (unsigned long)ch, planes[input_plane[ch]].data());
            d->connect_port(handle, (unsigned long)(channels + ch), planes[output_plane[ch]].data());
        }
        for (int k = 0; k < CONTROLS; k++) d->connect_port(handle, (unsigned long)(2 * channels + k), &control[k]);
        d->run(handle, (unsigned long)frames);
        // Outputs are collected only after the run, because with shared buffers the same planes
        // held the inputs until then.
        for (int ch = 0; ch < channels; ch++) {
            for (int i = 0; i < frames; i++)
                out[((size_t)at + (size_t)i) * (size_t)channels + (size_t)ch] = planes[output_plane[ch]][(size_t)i];
        }
    }
    // Connects the controls alone, so they have storage before activation; run() connects the
    // audio ports once their buffers exist.
    void connect_controls() {
        for (int k = 0; k < CONTROLS; k++) d->connect_port(handle, (unsigned long)(2 * channels + k), &control[k]);
    }
};

// Feeds the whole signal in random host blocks (0 to 3000 frames), making
// the change; checks the output ports after every block.
std::vector<float> run_in_blocks(Host &host, const std::vector<float> &in, Change change, int expected_latency) {
    std::vector<float> out(in.size());
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> size(0, 3000);
    const int frames = (int)(in.size() / (size_t)host.channels);
    for (int at = 0; at < frames;) {
        int n = std::min(size(rng), frames - at);
        // Shortens the block so that the next one begins exactly at the change. With a change at
        // 30000, a draw of 2500 at frame 28900 becomes 1100.
        if (change.at >= 0 && at < change.at) n = std::min(n, change.at - at);
        // Set before the block runs, so it applies from this frame on. A block of zero frames at
        // this point only sets the same value again.
        if (at == change.at) host.control[change.port] = change.value;
        host.run(in, out, at, n);
        // Checked after empty blocks as well, so the plugin must report its latency even when it
        // is given no frames.
        EXPECT_EQ(host.control[LATENCY], (float)expected_latency);
        EXPECT_TRUE(host.control[VAD] >= 0.0f && host.control[VAD] <= 1.0f) << host.control[VAD];
        at += n;
    }
    return out;
}

int stream_latency(int rate, int channels) {
    // Created with no options, so the comparison also expects that the limit, threshold and hold
    // time leave the latency unchanged.
    QuelnixStream *s = quelnix_stream_create(rate, channels, nullptr);
    const int latency = quelnix_stream_latency(s);
    quelnix_stream_destroy(s);
    return latency;
}

TEST(LadspaPlugin, HostBlocksGiveTheStreamsOutput) {
    struct Case {
        const char *name;
        int descriptor, rate;
        Controls controls;
        bool shared_buffers;
        Change change;
    } cases[] = {
        {"mono 48 kHz, defaults", 0, 48000, {100.0f, 0.0f, 300.0f}, false, kNoChange},
        {"mono 44.1 kHz, limit and gate, in place", 0, 44100, {6.0f, 0.5f, 100.0f}, true, kNoChange},
        {"mono 48 kHz, limit set while running", 0, 48000, {100.0f, 0.0f, 300.0f}, false, {LIMIT, 30000, 10.0f}},
        {"stereo 48 kHz, outputs over the other channel's input", 1, 48000, {100.0f, 0.0f, 300.0f}, true, kNoChange},
        {"stereo 16 kHz, limit and gate", 1, 16000, {12.0f, 0.3f, 500.0f}, false, kNoChange},
        {"stereo 44.1 kHz, int8 weights switched on while running",
         1,
         44100,
         {100.0f, 0.0f, 300.0f},
         false,
         {INT8, 25000, 1.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LADSPA_Descriptor *d = descriptor(c.descriptor);
        ASSERT_NE(d, nullptr) << dlerror();
        Host host(d, (unsigned long)c.rate, c.controls, c.shared_buffers);
        ASSERT_NE(host.handle, nullptr);
        host.connect_controls();
        d->activate(host.handle);
        // One and a half seconds: 72000 frames at 48000 Hz and 66150 at 44100 Hz, so the changes
        // at 30000 and 25000 both fall well inside the signal.
        const std::vector<float> in = signal(c.rate, host.channels, c.rate * 3 / 2);
        const std::vector<float> got = run_in_blocks(host, in, c.change, stream_latency(c.rate, host.channels));
        const std::vector<float> want = reference(c.rate, host.channels, in, c.controls, c.change);
        ASSERT_EQ(got.size(), want.size());
        // Exact equality, with no tolerance: block sizes and buffer layout may not alter even the
        // last bit.
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "sample " << i;
    }
}

TEST(LadspaPlugin, ReactivationStartsFromSilence) {
    for (int index : {0, 1}) {
        const LADSPA_Descriptor *d = descriptor(index);
        ASSERT_NE(d, nullptr);
        Host host(d, 48000, {100.0f, 0.0f, 300.0f}, false);
        host.connect_controls();
        d->activate(host.handle);
        const std::vector<float> in = signal(48000, host.channels, 24000);
        const std::vector<float> first = run_in_blocks(host, in, kNoChange, 1440);
        // LADSPA lets a plugin leave deactivate null, so it is called only when present.
        if (d->deactivate != nullptr) d->deactivate(host.handle);
        d->activate(host.handle);
        // run_in_blocks seeds its own generator, so both passes see the same block sizes and can
        // differ only through state left over from the first.
        const std::vector<float> second = run_in_blocks(host, in, kNoChange, 1440);
        EXPECT_EQ(first, second) << d->Label;
    }
}

TEST(LadspaPlugin, ControlValuesOutsideTheirRangesAreClamped) {
    // The plugin receives the first set of controls and the reference stream the second, so equal
    // output shows which value the plugin really used.
    struct Case {
        const char *name;
        Controls given, meant;
    } cases[] = {
        {"not a number: the defaults", {NAN, NAN, NAN}, {100.0f, 0.0f, 300.0f}},
        {"above the ranges", {150.0f, 2.0f, 1e6f}, {100.0f, 0.99f, 2000.0f}},
        {"below the ranges", {-3.0f, -1.0f, -5.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host(descriptor(0), 48000, c.given, false);
        host.connect_controls();
        host.d->activate(host.handle);
        const std::vector<float> in = signal(48000, 1, 48000);
        const std::vector<float> got = run_in_blocks(host, in, kNoChange, 1440);
        EXPECT_EQ(got, reference(48000, 1, in, c.meant, kNoChange));
    }
}

TEST(LadspaPlugin, RatesTheStreamDoesNotTakeAreRefused) {
    const LADSPA_Descriptor *d = descriptor(0);
    ASSERT_NE(d, nullptr);
    const struct {
        unsigned long rate;
        bool accepted;
    } cases[] = {{7999, false}, {8000, true}, {192000, true}, {192001, false}, {0, false}};
    // Tests both sides of each limit: 8000 and 192000 are accepted, and one step beyond either is
    // refused with a null handle. Accepted instances are cleaned up without ever being activated.
    for (const auto &c : cases) {
        LADSPA_Handle h = d->instantiate(d, c.rate);
        EXPECT_EQ(h != nullptr, c.accepted) << c.rate << " Hz";
        if (h != nullptr) d->cleanup(h);
    }
    // A host lists plugins by counting up until it gets null, so the index after mono (0) and
    // stereo (1) must end the list.
    EXPECT_EQ(descriptor(2), nullptr);
}

// Port numbers past the list, up to the largest the host's type holds, are
// ignored: nothing is written through them, and one that would truncate to
// a port in the list (2^32 to the input) connects nothing.
TEST(PluginPorts, NumbersOutsideTheListAreIgnored) {
    std::vector<float> in = signal(48000, 1, 9600);
    const std::vector<float> want = reference(48000, 1, in, {100.0f, 0.0f, 300.0f}, kNoChange);
    std::vector<float> out(in.size()), decoy(in.size(), 0.25f);
    float control[CONTROLS] = {100.0f, 0.0f, 300.0f, 0.0f, 0.0f, 0.0f};
    const auto expect_untouched = [&](const char *what) {
        EXPECT_EQ(out, want) << what;
        EXPECT_EQ(decoy, std::vector<float>(in.size(), 0.25f)) << what;
    };

    const LADSPA_Descriptor *d = descriptor(0);
    ASSERT_NE(d, nullptr);
    LADSPA_Handle h = d->instantiate(d, 48000);
    ASSERT_NE(h, nullptr);
    d->connect_port(h, 0, in.data());
    d->connect_port(h, 1, out.data());
    for (int k = 0; k < CONTROLS; k++) d->connect_port(h, 2 + (unsigned long)k, &control[k]);
    for (unsigned long port : {1ul << 31, (1ul << 32) - 1, 1ul << 32, (1ul << 32) + 1, (1ul << 32) + 2 + VAD})
        d->connect_port(h, port, decoy.data());
    d->activate(h);
    d->run(h, (unsigned long)in.size());
    d->cleanup(h);
    expect_untouched("LADSPA");

    void *module = dlopen(QUELNIX_LV2_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto get = reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"));
    ASSERT_NE(get, nullptr);
    const LV2_Descriptor *lv2 = get(0);
    const LV2_Feature *const features[] = {nullptr};
    LV2_Handle l = lv2->instantiate(lv2, 48000.0, "", features);
    ASSERT_NE(l, nullptr);
    std::fill(out.begin(), out.end(), 0.0f);
    lv2->connect_port(l, 0, in.data());
    lv2->connect_port(l, 1, out.data());
    for (int k = 0; k < CONTROLS; k++) lv2->connect_port(l, 2 + (uint32_t)k, &control[k]);
    for (uint32_t port : {1u << 31, UINT32_MAX}) lv2->connect_port(l, port, decoy.data());
    lv2->activate(l);
    lv2->run(l, (uint32_t)in.size());
    lv2->cleanup(l);
    expect_untouched("LV2");
    dlclose(module);
}

}  // namespace
