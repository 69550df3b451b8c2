// Writes the LV2 bundle's description from the plugins' port list, so that
// the TTL and the binary cannot disagree.
//   lv2_ttl BUNDLE_DIR BINARY_FILE_NAME
// makes BUNDLE_DIR/manifest.ttl, BUNDLE_DIR/quelnix.ttl and
// BUNDLE_DIR/presets.ttl.
#include <cstdio>
#include <cstring>
#include <string>

#include "plugin_stream.h"

namespace {

using namespace quelnix_plugin;

const char *PREFIXES =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// Named settings of the three input controls that shape the sound; the int8
// switch is left as it is. The README's PipeWire section gives the same.
struct Preset {
    const char *key, *label;
    float limit_db, threshold, hold_ms;
};
constexpr Preset PRESETS[] = {
    {"gentle", "Gentle", 12.0f, 0.0f, 300.0f},
    {"strong", "Strong", NO_LIMIT_DB, 0.0f, 300.0f},
    {"streaming", "Streaming", NO_LIMIT_DB, 0.5f, 300.0f},
};

// A value with a decimal point, so that hosts read a float, not an integer.
std::string decimal(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value);
    return std::string(text) + (std::strpbrk(text, ".e") != nullptr ? "" : ".0");
}

void write_presets(FILE *manifest, FILE *presets, const PluginLayout &layout) {
    for (const Preset &preset : PRESETS) {
        for (FILE *f : {manifest, presets}) {
            std::fprintf(f, "<%s:preset:%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n", layout.uri, preset.key,
                         layout.uri);
        }
        std::fprintf(manifest, "    rdfs:seeAlso <presets.ttl> .\n\n");
        std::fprintf(presets, "    rdfs:label \"%s\" ;\n", preset.label);
        const float values[] = {preset.limit_db, preset.threshold, preset.hold_ms};
        const Control controls[] = {ATTENUATION_LIMIT, GATE_THRESHOLD, GATE_HOLD};
        for (int k = 0; k < 3; k++) {
            std::fprintf(presets, "%s [ lv2:symbol \"%s\" ; pset:value %s ]%s\n", k == 0 ? "    lv2:port" : "       ",
                         PLUGIN_CONTROLS[controls[k]].symbol, decimal(values[k]).c_str(), k < 2 ? " ," : " .\n");
        }
    }
}

const char *port_classes(PortKind kind) {
    switch (kind) {
        case PortKind::AudioInput: return "lv2:AudioPort, lv2:InputPort";
        case PortKind::AudioOutput: return "lv2:AudioPort, lv2:OutputPort";
        case PortKind::ControlInput: return "lv2:ControlPort, lv2:InputPort";
        case PortKind::ControlOutput: return "lv2:ControlPort, lv2:OutputPort";
    }
    return "";
}

const char *unit_uri(Unit unit) {
    switch (unit) {
        case Unit::Decibel: return "units:db";
        case Unit::Millisecond: return "units:ms";
        case Unit::Frame: return "units:frame";
        // Null tells write_plugin to leave out the units:unit line.
        case Unit::None: return nullptr;
    }
    return nullptr;
}

// Writes one Turtle subject: each statement ends in a semicolon, and the full stop after the last
// port closes it. A layout without ports would leave the subject open.
void write_plugin(FILE *f, const PluginLayout &layout) {
    std::fprintf(f, "<%s>\n    a lv2:Plugin, lv2:FilterPlugin ;\n", layout.uri);
    std::fprintf(f, "    doap:name \"%s\" ;\n", layout.name);
    std::fprintf(f, "    doap:license <http://spdx.org/licenses/BSD-3-Clause> ;\n");
    std::fprintf(f, "    lv2:optionalFeature lv2:hardRTCapable ;\n");
    const int ports = plugin_port_count(layout.channels);
    for (int p = 0; p < ports; p++) {
        const PortInfo port = plugin_port(layout.channels, p);
        std::fprintf(f, "    lv2:port [\n        a %s ;\n", port_classes(port.kind));
        std::fprintf(f, "        lv2:index %d ;\n        lv2:symbol \"%s\" ;\n        lv2:name \"%s\" ;\n", p,
                     port.symbol, port.name);
        if (port.kind == PortKind::ControlInput || port.kind == PortKind::ControlOutput) {
            // Seven significant digits give back the short decimal of a float: 0.99f prints as
            // 0.99, not 0.9900000095.
            if (port.kind == PortKind::ControlInput) std::fprintf(f, "        lv2:default %.7g ;\n", port.fallback);
            std::fprintf(f, "        lv2:minimum %.7g ;\n        lv2:maximum %.7g ;\n", port.minimum, port.maximum);
            if (const char *unit = unit_uri(port.unit)) std::fprintf(f, "        units:unit %s ;\n", unit);
            // The switch test comes first because a switch is an integer port too: int8_weights (0
            // to 1) becomes toggled, latency (0 to 192000) integer.
            if (is_switch(port))
                std::fprintf(f, "        lv2:portProperty lv2:toggled ;\n");
            else if (port.integer)
                std::fprintf(f, "        lv2:portProperty lv2:integer ;\n");
        }
        // Controls follow the audio ports, so with LATENCY at 4 this is port 6 in mono and port 8
        // in stereo.
        if (p == 2 * layout.channels + LATENCY) {
            std::fprintf(f, "        lv2:designation lv2:latency ;\n        lv2:portProperty lv2:reportsLatency ;\n");
        }
        std::fprintf(f, "    ]%s\n", p + 1 < ports ? " ;" : " .\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lv2_ttl BUNDLE_DIR BINARY_FILE_NAME\n");
        return 2;
    }
    const std::string dir = argv[1];
    FILE *manifest = std::fopen((dir + "/manifest.ttl").c_str(), "w");
    FILE *plugins = std::fopen((dir + "/quelnix.ttl").c_str(), "w");
    FILE *presets = std::fopen((dir + "/presets.ttl").c_str(), "w");
    if (manifest == nullptr || plugins == nullptr || presets == nullptr) {
        std::fprintf(stderr, "lv2_ttl: cannot write in %s\n", dir.c_str());
        return 1;
    }
    std::fputs(PREFIXES, manifest);
    std::fputs(PREFIXES, plugins);
    std::fputs(PREFIXES, presets);
    for (const PluginLayout &layout : PLUGIN_LAYOUTS) {
        std::fprintf(manifest, "<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n    rdfs:seeAlso <quelnix.ttl> .\n\n",
                     layout.uri, argv[2]);
        write_plugin(plugins, layout);
        write_presets(manifest, presets, layout);
    }
    const bool manifest_ok = std::fclose(manifest) == 0;
    const bool presets_ok = std::fclose(presets) == 0;
    const bool ok = std::fclose(plugins) == 0 && manifest_ok && presets_ok;
    if (!ok) std::fprintf(stderr, "lv2_ttl: writing in %s failed\n", dir.c_str());
    return ok ? 0 : 1;
}
