// The GStreamer element `quelnixdenoise`: a stream of the public stream API
// behind GstAudioFilter's in-place transform.
//
// Timing: the element holds the stream's latency (1440 samples, 30 ms at
// 48 kHz) and answers latency queries with it. It drops the stream's first
// `latency` output samples after each reset and pushes the last ones at EOS,
// so every output sample carries the timestamp of the input sample it was
// made from and the output has the input's length, time-aligned with it.
//
// Resets: a flush, a different segment, another rate or channel count, or a
// gap in the input timestamps starts a fresh stream; except after a flush,
// the old stream's tail is pushed first, so nothing is lost and no old audio
// reaches the new position.
//
// Properties may change at any time; the streaming thread hands them to the
// stream before the next buffer (they take effect from the stream's next
// 10-ms frame). The model file is read when the element starts.
#include <quelnix.h>

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>

GST_DEBUG_CATEGORY_STATIC(quelnix_debug);
#define GST_CAT_DEFAULT quelnix_debug

namespace {

constexpr float NO_LIMIT_DB = -1.0f;
constexpr float MAX_LIMIT_DB = 1000.0f;
constexpr float MAX_HOLD_MS = 60000.0f;
constexpr guint DEFAULT_VAD_INTERVAL_MS = 100;
constexpr guint MAX_VAD_INTERVAL_MS = 3600000;
constexpr GstClockTime VAD_FRAME = 10 * GST_MSECOND;
// Input timestamps further than this from the samples' count mark a gap (the
// alignment threshold of GStreamer's audio sinks).
constexpr GstClockTime GAP_THRESHOLD = 40 * GST_MSECOND;

enum {
    PROP_0,
    PROP_ATTENUATION_LIMIT,
    PROP_GATE_THRESHOLD,
    PROP_GATE_HOLD,
    PROP_INT8,
    PROP_MODEL,
    PROP_VAD_INTERVAL,
};

struct QuelnixDenoise {
    GstAudioFilter parent;

    // Properties, written by any thread, read by the streaming thread.
    std::atomic<float> limit_db;
    std::atomic<float> gate_threshold;
    std::atomic<float> gate_hold_ms;
    std::atomic<bool> int8;
    std::atomic<guint> vad_interval_ms;
    gchar *model_path;  // under the object lock; read at start

    // The values last handed to the stream, to call it only on a change.
    float applied_limit_db;
    float applied_threshold;
    float applied_hold_ms;
    bool applied_int8;
    bool warned_int8;  // told once that int8 does not apply to a model file

    DenoiserModel *model;  // from `model_path`, from start to stop; null: built-in
    QuelnixStream *stream;
    int rate, channels, latency;             // latency in frames at `rate`
    std::atomic<GstClockTime> latency_time;  // for latency queries from any thread

    // Since the last reset: frames pushed into the stream and given out, the
    // frames still to drop, and the timestamp of the first frame.
    guint64 frames_in, frames_out;
    int skip;
    GstClockTime base_time;

    // The voice probabilities of the interval being gathered.
    guint64 vad_frames;  // 10-ms frames read since the reset
    guint64 vad_first;   // the interval's first frame
    int vad_count;
    float vad_peak;
};

struct QuelnixDenoiseClass {
    GstAudioFilterClass parent_class;
};

GType quelnix_denoise_get_type();
#define QUELNIX_DENOISE(obj) (reinterpret_cast<QuelnixDenoise *>(obj))

G_DEFINE_TYPE(QuelnixDenoise, quelnix_denoise, GST_TYPE_AUDIO_FILTER)

GstClockTime frames_to_time(const QuelnixDenoise *self, guint64 frames) {
    return gst_util_uint64_scale_int(frames, GST_SECOND, self->rate);
}

// Hands changed properties to the stream. Streaming thread only.
void apply_properties(QuelnixDenoise *self) {
    const float limit = self->limit_db.load(std::memory_order_relaxed);
    if (limit != self->applied_limit_db) {
        quelnix_stream_set_attenuation_limit(self->stream, limit);
        self->applied_limit_db = limit;
    }
    const float threshold = self->gate_threshold.load(std::memory_order_relaxed);
    const float hold = self->gate_hold_ms.load(std::memory_order_relaxed);
    if (threshold != self->applied_threshold || hold != self->applied_hold_ms) {
        quelnix_stream_set_gate(self->stream, threshold, hold);
        self->applied_threshold = threshold;
        self->applied_hold_ms = hold;
    }
    const bool int8 = self->int8.load(std::memory_order_relaxed);
    if (int8 != self->applied_int8) {
        self->applied_int8 = int8;
        if (self->model == nullptr) {
            // Both built-in handles switch without allocating.
            quelnix_stream_set_model(self->stream, int8 ? quelnix_model_builtin_int8() : nullptr);
        } else if (!self->warned_int8) {
            self->warned_int8 = true;
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("The int8 property is ignored while a model file is in use"),
                                (nullptr));
        }
    }
}

// A stream for the current caps and properties, replacing any old one.
bool open_stream(QuelnixDenoise *self) {
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    options.model = self->model;
    if (self->model == nullptr && self->int8.load()) options.model = quelnix_model_builtin_int8();
    options.attenuation_limit_db = self->limit_db.load();
    options.gate_threshold = self->gate_threshold.load();
    options.gate_hold_ms = self->gate_hold_ms.load();
    QuelnixStream *stream = quelnix_stream_create(self->rate, self->channels, &options);
    if (stream == nullptr) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot create the denoising stream: %s", quelnix_get_error()),
                          (nullptr));
        return false;
    }
    quelnix_stream_destroy(self->stream);
    self->stream = stream;
    self->applied_limit_db = options.attenuation_limit_db;
    self->applied_threshold = options.gate_threshold;
    self->applied_hold_ms = options.gate_hold_ms;
    // With a model file, the first buffer tells that int8 is ignored.
    self->applied_int8 = self->model == nullptr && self->int8.load();
    self->latency = quelnix_stream_latency(stream);
    self->latency_time.store(frames_to_time(self, (guint64)self->latency));
    self->frames_in = self->frames_out = 0;
    self->skip = self->latency;
    self->base_time = GST_CLOCK_TIME_NONE;
    self->vad_frames = self->vad_first = 0;
    self->vad_count = 0;
    self->vad_peak = 0.0f;
    return true;
}

void post_vad(QuelnixDenoise *self) {
    const GstSegment *segment = &GST_BASE_TRANSFORM(self)->segment;
    const GstClockTime time = self->base_time + self->vad_first * VAD_FRAME;
    const GstClockTime duration = (GstClockTime)self->vad_count * VAD_FRAME;
    const bool timed = segment->format == GST_FORMAT_TIME;
    GstStructure *s = gst_structure_new(
        "quelnix-vad", "timestamp", G_TYPE_UINT64, time, "stream-time", G_TYPE_UINT64,
        timed ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time) : GST_CLOCK_TIME_NONE, "running-time",
        G_TYPE_UINT64, timed ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, time) : GST_CLOCK_TIME_NONE,
        "duration", G_TYPE_UINT64, duration, "voice-probability", G_TYPE_DOUBLE, (double)self->vad_peak, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    self->vad_first += (guint64)self->vad_count;
    self->vad_count = 0;
    self->vad_peak = 0.0f;
}

// Gathers the stream's new 10-ms probabilities into intervals of
// `vad-interval` and posts each full one with its peak. Frames that start at
// or after `frame_end` (the zeros pushed to drain) are not counted; `last`
// posts what an interval has gathered so far.
void read_vad(QuelnixDenoise *self, guint64 frame_end, bool last) {
    const guint interval_ms = self->vad_interval_ms.load(std::memory_order_relaxed);
    const int interval = (int)std::max(1u, interval_ms / 10);
    float probabilities[64];
    int n;
    while ((n = quelnix_stream_read_vad(self->stream, probabilities, 64)) > 0) {
        for (int i = 0; i < n; i++, self->vad_frames++) {
            if (self->vad_frames >= frame_end) continue;
            if (interval_ms == 0) {  // no messages: the next interval starts after this frame
                self->vad_first = self->vad_frames + 1;
                self->vad_count = 0;
                self->vad_peak = 0.0f;
                continue;
            }
            self->vad_peak = std::max(self->vad_peak, probabilities[i]);
            if (++self->vad_count >= interval) post_vad(self);
        }
    }
    if (last && self->vad_count > 0 && interval_ms > 0) post_vad(self);
}

// Stamps `buffer` as the next `frames` output frames.
void stamp(QuelnixDenoise *self, GstBuffer *buffer, int frames) {
    const GstClockTime start = frames_to_time(self, self->frames_out);
    GST_BUFFER_PTS(buffer) = self->base_time + start;
    GST_BUFFER_DURATION(buffer) = frames_to_time(self, self->frames_out + (guint64)frames) - start;
    GST_BUFFER_OFFSET(buffer) = self->frames_out;
    GST_BUFFER_OFFSET_END(buffer) = self->frames_out + (guint64)frames;
    if (self->frames_out == 0) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    } else {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
    self->frames_out += (guint64)frames;
}

// Pushes the stream's last `latency` frames: the output then has as many
// frames as went in. Streaming thread, before the event that ends the data.
GstFlowReturn drain(QuelnixDenoise *self) {
    if (self->stream == nullptr || self->frames_in == 0) return GST_FLOW_OK;
    const gsize bpf = (gsize)self->channels * sizeof(float);
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, (gsize)self->latency * bpf, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READWRITE);
    float *samples = reinterpret_cast<float *>(map.data);
    std::fill(samples, samples + (size_t)self->latency * (size_t)self->channels, 0.0f);
    quelnix_stream_process(self->stream, samples, samples, self->latency);
    gst_buffer_unmap(buffer, &map);
    // Frames that hold input: those starting before its end.
    const guint64 frame_end = (self->frames_in * 100 + (guint64)self->rate - 1) / (guint64)self->rate;
    read_vad(self, frame_end, true);
    const int frames = self->latency - self->skip;
    self->frames_in = 0;
    if (frames == 0) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    gst_buffer_resize(buffer, (gssize)((gsize)self->skip * bpf), (gssize)((gsize)frames * bpf));
    stamp(self, buffer, frames);
    return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buffer);
}

// A fresh stream after the old one's data was pushed or dropped.
void reset(QuelnixDenoise *self) {
    if (self->stream != nullptr && (self->frames_in > 0 || self->frames_out > 0)) open_stream(self);
}

GstFlowReturn quelnix_denoise_transform_ip(GstBaseTransform *trans, GstBuffer *buffer) {
    QuelnixDenoise *self = QUELNIX_DENOISE(trans);
    if (self->stream == nullptr) return GST_FLOW_NOT_NEGOTIATED;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(self->base_time)) {
        const GstClockTime expected = self->base_time + frames_to_time(self, self->frames_in);
        if (pts > expected + GAP_THRESHOLD || pts + GAP_THRESHOLD < expected) {
            GST_INFO_OBJECT(self, "timestamp gap: %" GST_TIME_FORMAT " where %" GST_TIME_FORMAT " was due",
                            GST_TIME_ARGS(pts), GST_TIME_ARGS(expected));
            const GstFlowReturn ret = drain(self);
            if (ret != GST_FLOW_OK) return ret;
            reset(self);
        }
    }
    if (!GST_CLOCK_TIME_IS_VALID(self->base_time)) {
        // Untimed input starts where the segment stands.
        const GstSegment *segment = &trans->segment;
        self->base_time = pts;
        if (!GST_CLOCK_TIME_IS_VALID(pts)) {
            const bool timed = segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->position);
            self->base_time = timed ? segment->position : 0;
        }
    }
    apply_properties(self);

    const gsize bpf = (gsize)self->channels * sizeof(float);
    const gsize size = gst_buffer_get_size(buffer);
    const int frames = (int)std::min<gsize>(size / bpf, G_MAXINT);
    if ((gsize)frames * bpf != size) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, (nullptr), ("buffer of %" G_GSIZE_FORMAT " bytes", size));
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
    float *samples = reinterpret_cast<float *>(map.data);
    quelnix_stream_process(self->stream, samples, samples, frames);
    gst_buffer_unmap(buffer, &map);
    self->frames_in += (guint64)frames;
    read_vad(self, G_MAXUINT64, false);

    // The first `latency` frames after a reset come before the input's first.
    const int dropped = std::min(frames, self->skip);
    self->skip -= dropped;
    if (dropped == frames) return GST_BASE_TRANSFORM_FLOW_DROPPED;
    if (dropped > 0) gst_buffer_resize(buffer, (gssize)((gsize)dropped * bpf), -1);
    stamp(self, buffer, frames - dropped);
    return GST_FLOW_OK;
}

gboolean quelnix_denoise_sink_event(GstBaseTransform *trans, GstEvent *event) {
    QuelnixDenoise *self = QUELNIX_DENOISE(trans);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_STOP: reset(self); break;
        case GST_EVENT_SEGMENT: {
            const GstSegment *segment;
            gst_event_parse_segment(event, &segment);
            if (gst_segment_is_equal(segment, &trans->segment)) break;  // sent again: the stream goes on
            drain(self);
            reset(self);
            break;
        }
        case GST_EVENT_EOS:
            drain(self);
            reset(self);
            break;
        case GST_EVENT_CAPS: {
            // Setup makes a new stream for another rate or channel count:
            // the old one ends first.
            GstCaps *caps;
            gst_event_parse_caps(event, &caps);
            GstAudioInfo info;
            if (self->stream != nullptr && gst_audio_info_from_caps(&info, caps) &&
                (GST_AUDIO_INFO_RATE(&info) != self->rate || GST_AUDIO_INFO_CHANNELS(&info) != self->channels)) {
                drain(self);
            }
            break;
        }
        default: break;
    }
    return GST_BASE_TRANSFORM_CLASS(quelnix_denoise_parent_class)->sink_event(trans, event);
}

gboolean quelnix_denoise_src_query(GstBaseTransform *trans, GstPadDirection direction, GstQuery *query) {
    QuelnixDenoise *self = QUELNIX_DENOISE(trans);
    if (direction != GST_PAD_SRC || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) {
        return GST_BASE_TRANSFORM_CLASS(quelnix_denoise_parent_class)->query(trans, direction, query);
    }
    if (!gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(trans), query)) return FALSE;
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime ours = self->latency_time.load();
    GST_DEBUG_OBJECT(self, "adding %" GST_TIME_FORMAT " of latency", GST_TIME_ARGS(ours));
    min += ours;
    if (GST_CLOCK_TIME_IS_VALID(max)) max += ours;
    gst_query_set_latency(query, live, min, max);
    return TRUE;
}

gboolean quelnix_denoise_setup(GstAudioFilter *filter, const GstAudioInfo *info) {
    QuelnixDenoise *self = QUELNIX_DENOISE(filter);
    const int rate = GST_AUDIO_INFO_RATE(info), channels = GST_AUDIO_INFO_CHANNELS(info);
    if (self->stream != nullptr && rate == self->rate && channels == self->channels) return TRUE;
    const GstClockTime old_latency = self->latency_time.load();
    self->rate = rate;
    self->channels = channels;
    if (!open_stream(self)) return FALSE;
    if (self->latency_time.load() != old_latency) {
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
    }
    return TRUE;
}

gboolean quelnix_denoise_start(GstBaseTransform *trans) {
    QuelnixDenoise *self = QUELNIX_DENOISE(trans);
    GST_OBJECT_LOCK(self);
    gchar *path = g_strdup(self->model_path);
    GST_OBJECT_UNLOCK(self);
    self->warned_int8 = false;
    if (path == nullptr || path[0] == '\0') {
        g_free(path);
        return TRUE;
    }
    // A state made from the handle binds the model: a file that parses but
    // does not fit the network fails here, not in the first buffer.
    DenoiserModel *model = quelnix_model_from_filename(path);
    DenoiserState *state = model != nullptr ? quelnix_create(model) : nullptr;
    if (state == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("Cannot use the model file \"%s\": %s", path, quelnix_get_error()), (nullptr));
        quelnix_model_free(model);
        g_free(path);
        return FALSE;
    }
    quelnix_destroy(state);
    g_free(path);
    self->model = model;
    return TRUE;
}

gboolean quelnix_denoise_stop(GstBaseTransform *trans) {
    QuelnixDenoise *self = QUELNIX_DENOISE(trans);
    quelnix_stream_destroy(self->stream);
    self->stream = nullptr;
    quelnix_model_free(self->model);
    self->model = nullptr;
    self->rate = 0;
    self->latency_time.store(0);
    return TRUE;
}

void quelnix_denoise_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    QuelnixDenoise *self = QUELNIX_DENOISE(object);
    switch (id) {
        case PROP_ATTENUATION_LIMIT: self->limit_db.store(g_value_get_float(value)); break;
        case PROP_GATE_THRESHOLD: self->gate_threshold.store(g_value_get_float(value)); break;
        case PROP_GATE_HOLD: self->gate_hold_ms.store(g_value_get_float(value)); break;
        case PROP_INT8: self->int8.store(g_value_get_boolean(value)); break;
        case PROP_VAD_INTERVAL: self->vad_interval_ms.store(g_value_get_uint(value)); break;
        case PROP_MODEL:
            GST_OBJECT_LOCK(self);
            g_free(self->model_path);
            self->model_path = g_value_dup_string(value);
            GST_OBJECT_UNLOCK(self);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

void quelnix_denoise_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    QuelnixDenoise *self = QUELNIX_DENOISE(object);
    switch (id) {
        case PROP_ATTENUATION_LIMIT: g_value_set_float(value, self->limit_db.load()); break;
        case PROP_GATE_THRESHOLD: g_value_set_float(value, self->gate_threshold.load()); break;
        case PROP_GATE_HOLD: g_value_set_float(value, self->gate_hold_ms.load()); break;
        case PROP_INT8: g_value_set_boolean(value, self->int8.load()); break;
        case PROP_VAD_INTERVAL: g_value_set_uint(value, self->vad_interval_ms.load()); break;
        case PROP_MODEL:
            GST_OBJECT_LOCK(self);
            g_value_set_string(value, self->model_path);
            GST_OBJECT_UNLOCK(self);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

void quelnix_denoise_finalize(GObject *object) {
    QuelnixDenoise *self = QUELNIX_DENOISE(object);
    quelnix_stream_destroy(self->stream);
    quelnix_model_free(self->model);
    g_free(self->model_path);
    G_OBJECT_CLASS(quelnix_denoise_parent_class)->finalize(object);
}

void quelnix_denoise_class_init(QuelnixDenoiseClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstAudioFilterClass *filter_class = GST_AUDIO_FILTER_CLASS(klass);

    object_class->set_property = quelnix_denoise_set_property;
    object_class->get_property = quelnix_denoise_get_property;
    object_class->finalize = quelnix_denoise_finalize;

    const auto live = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object_class, PROP_ATTENUATION_LIMIT,
        g_param_spec_float("attenuation-limit", "Attenuation limit",
                           "Suppress noise by at most this many dB (0 passes the high-pass filtered input); "
                           "-1: no limit",
                           NO_LIMIT_DB, MAX_LIMIT_DB, NO_LIMIT_DB, live));
    g_object_class_install_property(
        object_class, PROP_GATE_THRESHOLD,
        g_param_spec_float("gate-threshold", "Gate threshold",
                           "Silence the output while the voice probability stays below this; 0: no gate", 0.0f, 1.0f,
                           0.0f, live));
    g_object_class_install_property(
        object_class, PROP_GATE_HOLD,
        g_param_spec_float("gate-hold", "Gate hold", "Keep the gate open this many ms after voice ends", 0.0f,
                           MAX_HOLD_MS, 300.0f, live));
    g_object_class_install_property(
        object_class, PROP_INT8,
        g_param_spec_boolean("int8", "Int8 weights",
                             "Use the built-in model's int8 form (about twice as fast); not with a model file", FALSE,
                             live));
    g_object_class_install_property(
        object_class, PROP_MODEL,
        g_param_spec_string("model", "Model file",
                            "Location of a model file used instead of the built-in model, read when the element "
                            "starts",
                            nullptr,
                            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        object_class, PROP_VAD_INTERVAL,
        g_param_spec_uint("vad-interval", "VAD interval",
                          "Post a \"quelnix-vad\" element message with the largest voice probability of every "
                          "this many ms of audio (in steps of 10 ms); 0: no messages",
                          0, MAX_VAD_INTERVAL_MS, DEFAULT_VAD_INTERVAL_MS, live));

    gst_element_class_set_static_metadata(element_class, "Quelnix speech denoiser", "Filter/Effect/Audio",
                                          "Removes background noise from speech and reports voice activity",
                                          "The Quelnix developers");

    // Each channel is denoised on its own: any stereo layout will do.
    GstCaps *caps = gst_caps_from_string("audio/x-raw, format=(string)" GST_AUDIO_NE(
        F32) ", layout=(string)interleaved, rate=(int)[ 8000, 192000 ], channels=(int)[ 1, 2 ]");
    gst_audio_filter_class_add_pad_templates(filter_class, caps);
    gst_caps_unref(caps);

    transform_class->transform_ip = quelnix_denoise_transform_ip;
    transform_class->sink_event = quelnix_denoise_sink_event;
    transform_class->query = quelnix_denoise_src_query;
    transform_class->start = quelnix_denoise_start;
    transform_class->stop = quelnix_denoise_stop;
    filter_class->setup = quelnix_denoise_setup;
}

void quelnix_denoise_init(QuelnixDenoise *self) {
    new (&self->limit_db) std::atomic<float>(NO_LIMIT_DB);
    new (&self->gate_threshold) std::atomic<float>(0.0f);
    new (&self->gate_hold_ms) std::atomic<float>(300.0f);
    new (&self->int8) std::atomic<bool>(false);
    new (&self->vad_interval_ms) std::atomic<guint>(DEFAULT_VAD_INTERVAL_MS);
    new (&self->latency_time) std::atomic<GstClockTime>(0);
    self->base_time = GST_CLOCK_TIME_NONE;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean plugin_init(GstPlugin *plugin) {
    GST_DEBUG_CATEGORY_INIT(quelnix_debug, "quelnixdenoise", 0, "Quelnix speech denoiser");
    return gst_element_register(plugin, "quelnixdenoise", GST_RANK_NONE, quelnix_denoise_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE names the package through this macro.
#define PACKAGE "quelnix"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quelnix, "Quelnix speech denoising", plugin_init,
                  QUELNIX_VERSION_STRING, "BSD", "quelnix", "Quelnix")
