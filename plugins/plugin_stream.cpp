#include "plugin_stream.h"

#include <cmath>
#include <new>

namespace quelnix_plugin {
namespace {

// A control's value as the stream may take it: the default for an
// unconnected port or a non-finite value, else clamped to the port's range
// (hosts are not bound to keep within it).
float control_value(const PluginInstance *instance, Control which) {
    const PortInfo &port = PLUGIN_CONTROLS[which];
    const float *value = instance->control[which];
    if (value == nullptr || !std::isfinite(*value)) return port.fallback;
    return std::fmin(std::fmax(*value, port.minimum), port.maximum);
}

float stream_limit_db(float control_db) { return control_db >= NO_LIMIT_DB ? -1.0f : control_db; }

// A switch is on from one half up.
DenoiserModel *stream_model(float int8_control) {
    return int8_control >= 0.5f ? quelnix_model_builtin_int8() : nullptr;
}

// A stream with the current controls; they count as applied only when it
// exists, so that a failed creation leaves the old stream's record intact.
QuelnixStream *create_stream(PluginInstance *instance) {
    const float limit = control_value(instance, ATTENUATION_LIMIT);
    const float threshold = control_value(instance, GATE_THRESHOLD);
    const float hold = control_value(instance, GATE_HOLD);
    const float int8 = control_value(instance, INT8_WEIGHTS);
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    options.model = stream_model(int8);
    options.attenuation_limit_db = stream_limit_db(limit);
    options.gate_threshold = threshold;
    options.gate_hold_ms = hold;
    QuelnixStream *stream = quelnix_stream_create(instance->sample_rate, instance->channels, &options);
    if (stream != nullptr) {
        instance->applied_limit_db = limit;
        instance->applied_threshold = threshold;
        instance->applied_hold_ms = hold;
        instance->applied_int8 = int8;
    }
    return stream;
}

// The controls are read once per run; the stream is told only of changes,
// which take effect from its next 10-ms frame.
void apply_controls(PluginInstance *instance) {
    const float limit = control_value(instance, ATTENUATION_LIMIT);
    if (limit != instance->applied_limit_db) {
        quelnix_stream_set_attenuation_limit(instance->stream, stream_limit_db(limit));
        instance->applied_limit_db = limit;
    }
    const float threshold = control_value(instance, GATE_THRESHOLD);
    const float hold = control_value(instance, GATE_HOLD);
    if (threshold != instance->applied_threshold || hold != instance->applied_hold_ms) {
        quelnix_stream_set_gate(instance->stream, threshold, hold);
        instance->applied_threshold = threshold;
        instance->applied_hold_ms = hold;
    }
    // The built-in handles bind without allocating; the stream keeps its state.
    const float int8 = control_value(instance, INT8_WEIGHTS);
    if (stream_model(int8) != stream_model(instance->applied_int8)) {
        quelnix_stream_set_model(instance->stream, stream_model(int8));
    }
    instance->applied_int8 = int8;
}

void set_output(PluginInstance *instance, Control which, float value) {
    if (instance->control[which] != nullptr) *instance->control[which] = value;
}

}  // namespace

PluginInstance *plugin_instantiate(int channels, double sample_rate) {
    if ((channels != 1 && channels != 2) || !(sample_rate >= 1.0 && sample_rate <= 1e7)) return nullptr;
    PluginInstance *instance = new (std::nothrow) PluginInstance{};
    if (instance == nullptr) return nullptr;
    instance->channels = channels;
    instance->sample_rate = (int)std::lround(sample_rate);
    instance->stream = create_stream(instance);
    if (instance->stream == nullptr) {
        delete instance;
        return nullptr;
    }
    return instance;
}

void plugin_connect(PluginInstance *instance, unsigned long port, void *data) {
    const unsigned long channels = (unsigned long)instance->channels;
    if (port < channels) {
        instance->input[port] = static_cast<const float *>(data);
    } else if (port < 2 * channels) {
        instance->output[port - channels] = static_cast<float *>(data);
    } else if (port < (unsigned long)plugin_port_count(instance->channels)) {
        instance->control[port - 2 * channels] = static_cast<float *>(data);
    }
}

void plugin_activate(PluginInstance *instance) {
    // A stream created with the controls starts as a stream given them
    // later does not (a gate starts closed), so a change since instantiation
    // makes a new stream as well.
    const bool controls_changed = control_value(instance, ATTENUATION_LIMIT) != instance->applied_limit_db ||
                                  control_value(instance, GATE_THRESHOLD) != instance->applied_threshold ||
                                  control_value(instance, GATE_HOLD) != instance->applied_hold_ms;
    if (instance->ran || controls_changed) {
        // On failure the old stream goes on: it still works, only not from silence.
        QuelnixStream *fresh = create_stream(instance);
        if (fresh != nullptr) {
            quelnix_stream_destroy(instance->stream);
            instance->stream = fresh;
            instance->ran = false;
        }
    }
    set_output(instance, VOICE_PROBABILITY, 0.0f);
    set_output(instance, LATENCY, (float)quelnix_stream_latency(instance->stream));
}

void plugin_run(PluginInstance *instance, size_t frames) {
    const int channels = instance->channels;
    for (int c = 0; c < channels; c++) {
        if (instance->input[c] == nullptr || instance->output[c] == nullptr) return;
    }
    apply_controls(instance);
    for (size_t done = 0; done < frames;) {
        const int n = frames - done < (size_t)CHUNK_FRAMES ? (int)(frames - done) : CHUNK_FRAMES;
        if (channels == 1) {
            quelnix_stream_process(instance->stream, instance->input[0] + done, instance->output[0] + done, n);
        } else {
            // Each chunk's inputs are read before its outputs are written, so
            // the host may give any output the buffer of any input.
            float *buffer = instance->interleaved;
            const float *left = instance->input[0] + done, *right = instance->input[1] + done;
            for (int i = 0; i < n; i++) {
                buffer[2 * i] = left[i];
                buffer[2 * i + 1] = right[i];
            }
            quelnix_stream_process(instance->stream, buffer, buffer, n);
            float *out_left = instance->output[0] + done, *out_right = instance->output[1] + done;
            for (int i = 0; i < n; i++) {
                out_left[i] = buffer[2 * i];
                out_right[i] = buffer[2 * i + 1];
            }
        }
        done += (size_t)n;
    }
    if (frames > 0) instance->ran = true;
    set_output(instance, VOICE_PROBABILITY, quelnix_stream_vad(instance->stream));
    set_output(instance, LATENCY, (float)quelnix_stream_latency(instance->stream));
}

void plugin_cleanup(PluginInstance *instance) {
    if (instance == nullptr) return;
    quelnix_stream_destroy(instance->stream);
    delete instance;
}

}  // namespace quelnix_plugin
