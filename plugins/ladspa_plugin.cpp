// LADSPA descriptors of the denoiser plugins; the work is in plugin_stream.
#include <ladspa.h>

#include <cmath>

#include "plugin_stream.h"

namespace {

using namespace quelnix_plugin;

// Not registered with the central list of LADSPA identifiers: hosts are
// meant to find these plugins by file and label.
constexpr unsigned long FIRST_UNIQUE_ID = 5311;
constexpr int MAX_PORTS = 2 * 2 + CONTROL_COUNT;

// LADSPA states a default only as one of a few fixed points (the range's
// ends and quarters, 0, 1, 100, 440); this picks the one nearest the port's
// default, the larger on a tie. The gate hold's 300 ms is not among them: its
// LADSPA default is 440 ms (LV2 states 300).
LADSPA_PortRangeHintDescriptor default_hint(const PortInfo &port) {
    const float lo = port.minimum, hi = port.maximum;
    const struct {
        LADSPA_PortRangeHintDescriptor hint;
        float value;
    } points[] = {
        {LADSPA_HINT_DEFAULT_MINIMUM, lo},
        {LADSPA_HINT_DEFAULT_LOW, 0.75f * lo + 0.25f * hi},
        {LADSPA_HINT_DEFAULT_MIDDLE, 0.5f * lo + 0.5f * hi},
        {LADSPA_HINT_DEFAULT_HIGH, 0.25f * lo + 0.75f * hi},
        {LADSPA_HINT_DEFAULT_MAXIMUM, hi},
        {LADSPA_HINT_DEFAULT_0, 0.0f},
        {LADSPA_HINT_DEFAULT_1, 1.0f},
        {LADSPA_HINT_DEFAULT_100, 100.0f},
        {LADSPA_HINT_DEFAULT_440, 440.0f},
    };
    LADSPA_PortRangeHintDescriptor best = LADSPA_HINT_DEFAULT_NONE;
    float best_distance = INFINITY, best_value = 0.0f;
    for (const auto &point : points) {
        if (point.value < lo || point.value > hi) continue;
        const float distance = std::fabs(point.value - port.fallback);
        if (distance < best_distance || (distance == best_distance && point.value > best_value)) {
            best = point.hint;
            best_distance = distance;
            best_value = point.value;
        }
    }
    return best;
}

LADSPA_Handle instantiate(const LADSPA_Descriptor *descriptor, unsigned long sample_rate) {
    return plugin_instantiate(PLUGIN_LAYOUTS[descriptor->UniqueID - FIRST_UNIQUE_ID].channels, (double)sample_rate);
}
void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data *data) {
    plugin_connect(static_cast<PluginInstance *>(handle), port, data);
}
void activate(LADSPA_Handle handle) { plugin_activate(static_cast<PluginInstance *>(handle)); }
void run(LADSPA_Handle handle, unsigned long frames) {
    plugin_run(static_cast<PluginInstance *>(handle), (size_t)frames);
}
void cleanup(LADSPA_Handle handle) { plugin_cleanup(static_cast<PluginInstance *>(handle)); }

struct Descriptor {
    LADSPA_Descriptor ladspa;
    LADSPA_PortDescriptor kinds[MAX_PORTS];
    const char *names[MAX_PORTS];
    LADSPA_PortRangeHint hints[MAX_PORTS];
};

Descriptor make_descriptor(int index) {
    const PluginLayout &layout = PLUGIN_LAYOUTS[index];
    Descriptor d = {};
    const int ports = plugin_port_count(layout.channels);
    for (int p = 0; p < ports; p++) {
        const PortInfo port = plugin_port(layout.channels, p);
        d.names[p] = port.name;
        switch (port.kind) {
            case PortKind::AudioInput: d.kinds[p] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO; break;
            case PortKind::AudioOutput: d.kinds[p] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO; break;
            case PortKind::ControlInput: d.kinds[p] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL; break;
            case PortKind::ControlOutput: d.kinds[p] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL; break;
        }
        if (port.kind == PortKind::ControlInput || port.kind == PortKind::ControlOutput) {
            LADSPA_PortRangeHint &hint = d.hints[p];
            if (is_switch(port)) {
                // A toggled port takes no bounds, only a default of 0 or 1.
                hint.HintDescriptor =
                    LADSPA_HINT_TOGGLED | (port.fallback >= 0.5f ? LADSPA_HINT_DEFAULT_1 : LADSPA_HINT_DEFAULT_0);
            } else {
                hint.HintDescriptor = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
                if (port.integer) hint.HintDescriptor |= LADSPA_HINT_INTEGER;
                // Outputs too: sox takes a value or the default for every
                // control port, outputs included, and refuses a port without.
                hint.HintDescriptor |= default_hint(port);
            }
            hint.LowerBound = port.minimum;
            hint.UpperBound = port.maximum;
        }
    }
    d.ladspa.UniqueID = FIRST_UNIQUE_ID + (unsigned long)index;
    d.ladspa.Label = layout.label;
    d.ladspa.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
    d.ladspa.Name = layout.name;
    d.ladspa.Maker = "The Quelnix developers";
    d.ladspa.Copyright = "BSD-3-Clause";
    d.ladspa.PortCount = (unsigned long)ports;
    d.ladspa.instantiate = instantiate;
    d.ladspa.connect_port = connect_port;
    d.ladspa.activate = activate;
    d.ladspa.run = run;
    d.ladspa.cleanup = cleanup;
    return d;
}

struct Descriptors {
    Descriptor all[PLUGIN_LAYOUT_COUNT];
    Descriptors() {
        for (int i = 0; i < PLUGIN_LAYOUT_COUNT; i++) {
            all[i] = make_descriptor(i);
            // The arrays live in the descriptor itself, so they are pointed at
            // only once it is in place.
            all[i].ladspa.PortDescriptors = all[i].kinds;
            all[i].ladspa.PortNames = all[i].names;
            all[i].ladspa.PortRangeHints = all[i].hints;
        }
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor *ladspa_descriptor(unsigned long index) {
    static const Descriptors descriptors;
    return index < (unsigned long)PLUGIN_LAYOUT_COUNT ? &descriptors.all[index].ladspa : nullptr;
}
