// The part of the LADSPA and LV2 plugins that does not depend on the plugin
// standard: the port list, the instance and its run cycle, all on the stream
// API. Each standard's file only describes these ports in its own terms.
//
// Port order, for C channels (1 or 2): C audio inputs, C audio outputs, then
// the six controls of `PLUGIN_CONTROLS` in their order (the switch to the
// int8 weights came last, so that the earlier ports kept their indices).
#ifndef QUELNIX_PLUGIN_STREAM_H
#define QUELNIX_PLUGIN_STREAM_H

#include <quelnix.h>

#include <cstddef>
#include <cstdint>

namespace quelnix_plugin {

enum class PortKind { AudioInput, AudioOutput, ControlInput, ControlOutput };
enum class Unit { None, Decibel, Millisecond, Frame };

struct PortInfo {
    PortKind kind;
    const char *symbol;                // LV2 symbol: a C identifier, unique in the plugin
    const char *name;                  // shown by hosts; LADSPA hosts match controls by it
    float minimum, maximum, fallback;  // controls only; `fallback` is the default
    Unit unit;
    bool integer;
};

enum Control { ATTENUATION_LIMIT, GATE_THRESHOLD, GATE_HOLD, VOICE_PROBABILITY, LATENCY, INT8_WEIGHTS, CONTROL_COUNT };

// An attenuation limit at the top of its range means "no limit".
constexpr float NO_LIMIT_DB = 100.0f;
// The largest latency the latency port declares: the stream's at the lowest
// rate stays far below it.
constexpr float MAX_LATENCY_FRAMES = 192000.0f;

constexpr PortInfo PLUGIN_CONTROLS[CONTROL_COUNT] = {
    {PortKind::ControlInput, "attenuation_limit", "Attenuation limit (dB)", 0.0f, NO_LIMIT_DB, NO_LIMIT_DB,
     Unit::Decibel, false},
    {PortKind::ControlInput, "gate_threshold", "Gate threshold", 0.0f, 0.99f, 0.0f, Unit::None, false},
    {PortKind::ControlInput, "gate_hold", "Gate hold (ms)", 0.0f, 2000.0f, 300.0f, Unit::Millisecond, false},
    {PortKind::ControlOutput, "voice_probability", "Voice probability", 0.0f, 1.0f, 0.0f, Unit::None, false},
    {PortKind::ControlOutput, "latency", "latency", 0.0f, MAX_LATENCY_FRAMES, 0.0f, Unit::Frame, true},
    // On: the built-in weights in their int8 form (about twice as fast).
    {PortKind::ControlInput, "int8_weights", "Int8 weights", 0.0f, 1.0f, 0.0f, Unit::None, true},
};

// An integer control of range 0..1 is an on/off switch.
constexpr bool is_switch(const PortInfo &port) { return port.integer && port.minimum == 0.0f && port.maximum == 1.0f; }

// One plugin per channel layout.
struct PluginLayout {
    int channels;
    const char *label;  // LADSPA label
    const char *uri;    // LV2 URI
    const char *name;
};
constexpr PluginLayout PLUGIN_LAYOUTS[] = {
    {1, "quelnix_mono", "urn:quelnix:denoise:mono", "Quelnix denoiser (mono)"},
    {2, "quelnix_stereo", "urn:quelnix:denoise:stereo", "Quelnix denoiser (stereo)"},
};
constexpr int PLUGIN_LAYOUT_COUNT = sizeof(PLUGIN_LAYOUTS) / sizeof(PLUGIN_LAYOUTS[0]);

constexpr PortInfo AUDIO_PORTS[2][4] = {
    {{PortKind::AudioInput, "in", "Input", 0, 0, 0, Unit::None, false},
     {PortKind::AudioOutput, "out", "Output", 0, 0, 0, Unit::None, false}},
    {{PortKind::AudioInput, "in_left", "Input left", 0, 0, 0, Unit::None, false},
     {PortKind::AudioInput, "in_right", "Input right", 0, 0, 0, Unit::None, false},
     {PortKind::AudioOutput, "out_left", "Output left", 0, 0, 0, Unit::None, false},
     {PortKind::AudioOutput, "out_right", "Output right", 0, 0, 0, Unit::None, false}},
};

constexpr int plugin_port_count(int channels) { return 2 * channels + CONTROL_COUNT; }
// Port `index` (< plugin_port_count) of a plugin with `channels` channels.
constexpr PortInfo plugin_port(int channels, int index) {
    const int audio = 2 * channels;
    return index < audio ? AUDIO_PORTS[channels - 1][index] : PLUGIN_CONTROLS[index - audio];
}

// Frames the stereo path interleaves at a time; the instance's buffer holds
// one such chunk, so a run of any length needs no allocation.
constexpr int CHUNK_FRAMES = 1024;

struct PluginInstance {
    QuelnixStream *stream;
    int channels;
    int sample_rate;
    bool ran;  // processed audio since the stream was created
    const float *input[2];
    float *output[2];
    float *control[CONTROL_COUNT];
    // The values last handed to the stream, to call it only on a change.
    float applied_limit_db;
    float applied_threshold;
    float applied_hold_ms;
    float applied_int8;
    float interleaved[2 * CHUNK_FRAMES];
};

// Null for a channel count other than 1 or 2, a rate the stream does not
// take, or a failed allocation. The stream starts with the default controls.
PluginInstance *plugin_instantiate(int channels, double sample_rate);
// Any port number (LADSPA's unsigned long, LV2's uint32_t) outside the list is ignored.
void plugin_connect(PluginInstance *instance, unsigned long port, void *data);
// A fresh stream with the current controls when the old one has run, so
// that a reactivated plugin starts from silence. Not real-time.
void plugin_activate(PluginInstance *instance);
// Real-time: no allocation, lock or I/O.
void plugin_run(PluginInstance *instance, size_t frames);
void plugin_cleanup(PluginInstance *instance);

}  // namespace quelnix_plugin

#endif
