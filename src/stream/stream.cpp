// Streams: blocks of any size at any rate, one denoiser state per channel;
// the channels of a stereo stream share one pass over the weights (the
// many-states call, on working memory the stream owns).
//
// Each channel's 48 kHz signal collects in a 480-sample frame; when the frame
// is full it is denoised and becomes the output frame read out while the next
// one collects. The output therefore lags the input by one frame of
// collection plus the frame path's two frames: 1440 samples at 48 kHz. The
// pipeline works sample by sample, so block sizes never change the result.
// At other rates a resampler on each side converts to and from 48 kHz, and a
// queue of output samples absorbs the resamplers' look-ahead (see
// stream_create).
#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>

#include "base/errors.h"
#include "base/owned.h"
#include "denoise/frame.h"
#include "denoise/process_frames.h"
#include "denoise/state.h"
#include "model/handles.h"
#include "stream/resample.h"
#include "stream/stream.h"

namespace {

constexpr int MAX_CHANNELS = 2;
constexpr int CORE_LATENCY = 3 * FRAME_LEN;  // one frame collecting, two in the frame path
constexpr int VAD_RING = 1024;               // a power of two
constexpr float MAX_LIMIT_DB = 1000.0f;
constexpr float MAX_HOLD_MS = 60000.0f;
// Input frames converted per pass at rates other than 48 kHz.
constexpr int CHUNK = 256;
// From the 16-bit scale of the frame path to the [-1, 1] scale, exactly.
constexpr float FROM_S16 = 3.0517578125e-05f;

struct ResamplerDeleter {
    void operator()(StreamResampler *r) const { stream_resampler_destroy(r); }
};

struct StreamChannel {
    StatePtr state;
    float in_frame[FRAME_LEN];   // collecting, on the 16-bit scale
    float out_frame[FRAME_LEN];  // being read out, on the [-1, 1] scale
    // The input after the denoiser's own high-pass filter, for the
    // attenuation limit: this frame and the two before it.
    float filtered[3][FRAME_LEN];
};

int refuse_null_stream() {
    set_error("Null stream");
    return -1;
}

// The checks of the controls, shared by creation and the live calls: true,
// or false with the message set.
bool check_limit(float db) {
    if (db == db && db <= MAX_LIMIT_DB) return true;
    set_error("Attenuation limit out of range: %g dB (need below 0 for none, or 0 to 1000)", (double)db);
    return false;
}
bool check_gate(float threshold, float hold_ms) {
    if (threshold >= 0.0f && threshold <= 1.0f && hold_ms >= 0.0f && hold_ms <= MAX_HOLD_MS) return true;
    set_error("Gate out of range: threshold %g (need 0 to 1), hold %g ms (need 0 to 60000)", (double)threshold,
              (double)hold_ms);
    return false;
}

}  // namespace

// The live controls and the probability ring are shared between threads
// without locks.
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

struct QuelnixStream {
    int sample_rate = 0;
    int channels = 0;
    int latency = 0;
    int position = 0;  // samples collected in the current frame
    int newest = 0;    // index of the newest frame in StreamChannel::filtered
    StreamChannel channel[MAX_CHANNELS] = {};
    StreamGate gate = {};
    // The many-states call's working memory, for stereo: allocated at
    // creation, so the audio path neither allocates nor needs a large stack.
    std::unique_ptr<BatchScratch> scratch;

    // Live controls, read once per frame.
    std::atomic<float> limit_db{-1.0f};
    std::atomic<float> gate_threshold{0.0f};
    std::atomic<float> gate_hold_ms{300.0f};
    float applied_limit_db = -1.0f;  // the limit `limit_mix` belongs to
    float limit_mix = 0.0f;          // 10^(-limit/20), or 0 without a limit

    // Voice probabilities: the latest, and a ring written by process and
    // read by read_vad (one writer, one reader).
    std::atomic<float> latest_vad{0.0f};
    float vad_ring[VAD_RING] = {};
    std::atomic<uint32_t> vad_written{0};
    std::atomic<uint32_t> vad_read{0};

    // Rate conversion, absent at 48 kHz.
    std::unique_ptr<StreamResampler, ResamplerDeleter> to_48k;
    std::unique_ptr<StreamResampler, ResamplerDeleter> from_48k;
    std::unique_ptr<float[]> chunk_in;   // CHUNK frames at the stream's rate
    std::unique_ptr<float[]> chunk_48k;  // their conversion to 48 kHz
    std::unique_ptr<float[]> queue;      // converted output not yet given out
    int queue_capacity = 0;              // frames
    int queued = 0;                      // frames
    int max_48k = 0;                     // frames of chunk_48k
};

// ------------------------------------------------------------------ gate

int64_t gate_hold_samples(float hold_ms) { return (int64_t)llround((double)hold_ms * ((double)SAMPLE_RATE / 1000.0)); }

void gate_frame(StreamGate *gate, float vad, float threshold, int64_t hold, float *gains) {
    const bool enabled = threshold > 0.0f;
    const bool voiced = enabled && vad >= threshold;
    if (voiced) gate->hold_left = hold;
    for (int i = 0; i < FRAME_LEN; i++) {
        bool open = !enabled || voiced;
        if (!open && gate->hold_left > 0) {
            gate->hold_left--;
            open = true;
        }
        if (open && gate->fade < GATE_FADE) gate->fade++;
        if (!open && gate->fade > 0) gate->fade--;
        gains[i] = (float)gate->fade / (float)GATE_FADE;
    }
}

namespace {

// ------------------------------------------------------------- 48 kHz core

// Denoises the collected frame of every channel and makes the output frame.
void run_frame(QuelnixStream *s) {
    float denoised[MAX_CHANNELS][FRAME_LEN];
    float vads[MAX_CHANNELS] = {};
    // The frames' data, their high-passed input among it (the samples enter
    // the frame call already guarded, so it filters exactly them).
    FrameData mono;
    const FrameData *frames = s->channels == 1 ? &mono : s->scratch->frames;
    if (s->channels == 1) {
        vads[0] = process_frame(s->channel[0].state.get(), denoised[0], s->channel[0].in_frame, &mono);
    } else {
        // Bit for bit the frames of separate calls, in one pass.
        DenoiserState *states[MAX_CHANNELS];
        float *outs[MAX_CHANNELS];
        const float *ins[MAX_CHANNELS];
        for (int c = 0; c < s->channels; c++) {
            states[c] = s->channel[c].state.get();
            outs[c] = denoised[c];
            ins[c] = s->channel[c].in_frame;
        }
        process_frames(states, s->channels, outs, ins, vads, s->scratch.get());
    }
    float vad = 0.0f;
    for (int c = 0; c < s->channels; c++)
        if (vads[c] > vad) vad = vads[c];
    s->latest_vad.store(vad, std::memory_order_relaxed);
    const uint32_t written = s->vad_written.load(std::memory_order_relaxed);
    if (written - s->vad_read.load(std::memory_order_acquire) < (uint32_t)VAD_RING) {
        s->vad_ring[written % VAD_RING] = vad;
        s->vad_written.store(written + 1, std::memory_order_release);
    }

    const float limit = s->limit_db.load(std::memory_order_relaxed);
    if (limit != s->applied_limit_db) {
        s->applied_limit_db = limit;
        s->limit_mix = limit >= 0.0f ? (float)pow(10.0, -(double)limit / 20.0) : 0.0f;
    }
    const bool limited = limit >= 0.0f;
    const float a = s->limit_mix;

    float gains[FRAME_LEN];
    gate_frame(&s->gate, vad, s->gate_threshold.load(std::memory_order_relaxed),
               gate_hold_samples(s->gate_hold_ms.load(std::memory_order_relaxed)), gains);

    const int newest = (s->newest + 1) % 3;
    const int oldest = (newest + 1) % 3;  // two frames before the newest
    for (int c = 0; c < s->channels; c++) {
        StreamChannel &ch = s->channel[c];
        memcpy(ch.filtered[newest], frames[c].filtered, sizeof ch.filtered[newest]);
        // The frame path's output lags its input by two frames, so the
        // filtered input two frames back is the one aligned with it. The
        // rule of quelnix.h: (1 - a) * denoised + a * filtered.
        const float *aligned = ch.filtered[oldest];
        for (int i = 0; i < FRAME_LEN; i++) {
            const float d = gains[i] * denoised[c][i];
            const float y = limited ? (1.0f - a) * d + a * aligned[i] : d;
            ch.out_frame[i] = y * FROM_S16;
        }
    }
    s->newest = newest;
}

// Runs `frames` interleaved 48 kHz frames through the denoisers; out may
// equal in.
void core_process(QuelnixStream *s, const float *in, float *out, int frames) {
    const int C = s->channels;
    int done = 0;
    while (done < frames) {
        const int run = frames - done < FRAME_LEN - s->position ? frames - done : FRAME_LEN - s->position;
        for (int k = 0; k < run; k++) {
            const int p = s->position + k;
            for (int c = 0; c < C; c++) {
                const size_t at = (size_t)(done + k) * (size_t)C + (size_t)c;
                // Samples enter as the frame path reads them (guard_sample),
                // which keeps the high-pass memory of the limit finite too.
                const float x = guard_sample(in[at], QUELNIX_SAMPLE_LIMIT / 32768.0f) * 32768.0f;
                out[at] = s->channel[c].out_frame[p];
                s->channel[c].in_frame[p] = x;
            }
        }
        done += run;
        s->position += run;
        if (s->position == FRAME_LEN) {
            run_frame(s);
            s->position = 0;
        }
    }
}

// ------------------------------------------------------------ resampling

// Converts up to CHUNK frames: in to 48 kHz, through the core, back to the
// stream's rate onto the queue; then gives the oldest `frames` queued out.
void resampled_chunk(QuelnixStream *s, const float *in, float *out, int frames) {
    const int C = s->channels;
    float *x = s->chunk_in.get();
    // Guarded before the converter too, so that its sums stay finite.
    for (int i = 0; i < frames * C; i++) x[i] = guard_sample(in[i], QUELNIX_SAMPLE_LIMIT / 32768.0f);
    const int m = stream_resampler_process(s->to_48k.get(), x, frames, s->chunk_48k.get(), s->max_48k);
    core_process(s, s->chunk_48k.get(), s->chunk_48k.get(), m);
    float *q = s->queue.get();
    const int k = stream_resampler_process(s->from_48k.get(), s->chunk_48k.get(), m, q + (size_t)s->queued * C,
                                           s->queue_capacity - s->queued);
    s->queued += k;
    // The queue was primed at creation to cover the resamplers' look-ahead,
    // so it always holds at least `frames`.
    const int give = frames <= s->queued ? frames : s->queued;
    memcpy(out, q, (size_t)give * C * sizeof(float));
    for (int i = give * C; i < frames * C; i++) out[i] = 0.0f;
    s->queued -= give;
    memmove(q, q + (size_t)give * C, (size_t)s->queued * C * sizeof(float));
}

int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

// Sets up conversion to and from 48 kHz and the output queue. The core's
// 1440 samples at 48 kHz are a whole number of samples at the stream's rate
// when 1440 is a multiple of q = 48000 / gcd(rate, 48000); otherwise `pad`
// zeros in front of the 48 kHz output make the sum one (q <= 1000, so at
// most 999 samples, 21 ms), or, for ratios only libsamplerate converts, the
// nearest to one within 10 ms (up to half a sample off). The queue starts
// with enough zeros to cover both resamplers' look-ahead. Latency: those
// zeros plus the core's delay in samples at the stream's rate.
bool create_resampling(QuelnixStream *s) {
    const int R = s->sample_rate;
    const int C = s->channels;
    s->to_48k.reset(stream_resampler_create(R, SAMPLE_RATE, C));
    if (s->to_48k == nullptr) return false;
    s->from_48k.reset(stream_resampler_create(SAMPLE_RATE, R, C));
    if (s->from_48k == nullptr) return false;

    const int g = gcd(R, SAMPLE_RATE);
    const int64_t q = SAMPLE_RATE / g, p = R / g;
    int pad = 0;
    if (q <= 1000) {
        pad = (int)((q - CORE_LATENCY % q) % q);
    } else {
        double best = 1.0;
        for (int k = 0; k < FRAME_LEN; k++) {
            const double at = (double)(CORE_LATENCY + k) * p / (double)q;
            const double off = fabs(at - nearbyint(at));
            if (off < best - 1e-9) {
                best = off;
                pad = k;
            }
        }
    }
    const int64_t core_frames = llround((double)(CORE_LATENCY + pad) * p / (double)q);
    const int64_t lead = stream_resampler_lookahead(s->to_48k.get()) +
                         ((int64_t)stream_resampler_lookahead(s->from_48k.get()) * p + q - 1) / q + 2;

    s->max_48k = (int)(((int64_t)CHUNK * q + p - 1) / p) + 16;
    const int pad_out = (int)((int64_t)pad * p / q) + 16;
    s->queue_capacity = (int)lead + pad_out + CHUNK + 64;
    s->chunk_in.reset(new (std::nothrow) float[(size_t)CHUNK * C]);
    s->chunk_48k.reset(new (std::nothrow) float[(size_t)(s->max_48k > pad ? s->max_48k : pad) * C]);
    s->queue.reset(new (std::nothrow) float[(size_t)s->queue_capacity * C]);
    if (!s->chunk_in || !s->chunk_48k || !s->queue) {
        set_error("Out of memory creating a stream");
        return false;
    }
    s->queued = (int)lead;
    memset(s->queue.get(), 0, (size_t)s->queue_capacity * C * sizeof(float));
    if (pad > 0) {
        memset(s->chunk_48k.get(), 0, (size_t)pad * C * sizeof(float));
        s->queued += stream_resampler_process(s->from_48k.get(), s->chunk_48k.get(), pad,
                                              s->queue.get() + (size_t)s->queued * C, s->queue_capacity - s->queued);
    }
    s->latency = (int)(lead + core_frames);
    return true;
}

}  // namespace

// ------------------------------------------------------------ public calls

extern "C" void quelnix_stream_options_init(QuelnixStreamOptions *options) {
    if (options == nullptr) return;
    options->model = nullptr;
    options->attenuation_limit_db = -1.0f;
    options->gate_threshold = 0.0f;
    options->gate_hold_ms = 300.0f;
}

extern "C" QuelnixStream *quelnix_stream_create(int sample_rate, int channels, const QuelnixStreamOptions *options) {
    return stream_create(sample_rate, channels, options, STREAM_MIN_RATE, STREAM_MAX_RATE);
}

QuelnixStream *stream_create(int sample_rate, int channels, const QuelnixStreamOptions *options, int min_rate,
                             int max_rate) {
    QuelnixStreamOptions opt;
    quelnix_stream_options_init(&opt);
    if (options != nullptr) opt = *options;
    if (sample_rate < min_rate || sample_rate > max_rate) {
        set_error("Unsupported sample rate: %d (need %d to %d)", sample_rate, min_rate, max_rate);
        return nullptr;
    }
    if (channels != 1 && channels != 2) {
        set_error("Unsupported channel count: %d (need 1 or 2)", channels);
        return nullptr;
    }
    if (!check_limit(opt.attenuation_limit_db) || !check_gate(opt.gate_threshold, opt.gate_hold_ms)) return nullptr;
    std::unique_ptr<QuelnixStream> s(new (std::nothrow) QuelnixStream);
    if (s == nullptr) {
        set_error("Out of memory creating a stream");
        return nullptr;
    }
    s->sample_rate = sample_rate;
    s->channels = channels;
    s->limit_db.store(opt.attenuation_limit_db < 0.0f ? -1.0f : opt.attenuation_limit_db);
    s->gate_threshold.store(opt.gate_threshold);
    s->gate_hold_ms.store(opt.gate_hold_ms);
    // A gate starts closed, so nothing is heard before the first voice.
    s->gate.fade = opt.gate_threshold > 0.0f ? 0 : GATE_FADE;
    for (int c = 0; c < channels; c++) {
        // A refused model keeps quelnix_create's message: which array, why.
        s->channel[c].state.reset(quelnix_create(opt.model));
        if (s->channel[c].state == nullptr) return nullptr;
    }
    if (channels > 1) {
        s->scratch.reset(new (std::nothrow) BatchScratch);
        if (s->scratch == nullptr) {
            set_error("Out of memory creating a stream");
            return nullptr;
        }
    }
    s->latency = CORE_LATENCY;
    if (sample_rate != SAMPLE_RATE) {
        if (!create_resampling(s.get())) return nullptr;
    }
    return s.release();
}

extern "C" int quelnix_stream_process(QuelnixStream *stream, const float *in, float *out, int frames) {
    if (stream == nullptr) return refuse_null_stream();
    if (frames < 0) {
        set_error("Negative frame count: %d", frames);
        return -1;
    }
    if (frames == 0) return 0;
    if (in == nullptr || out == nullptr) {
        set_error("Null sample buffer");
        return -1;
    }
    if (!stream->to_48k) {
        core_process(stream, in, out, frames);
        return 0;
    }
    const int C = stream->channels;
    for (int done = 0; done < frames;) {
        const int n = frames - done < CHUNK ? frames - done : CHUNK;
        resampled_chunk(stream, in + (size_t)done * C, out + (size_t)done * C, n);
        done += n;
    }
    return 0;
}

extern "C" int quelnix_stream_latency(const QuelnixStream *stream) {
    if (stream == nullptr) return refuse_null_stream();
    return stream->latency;
}

extern "C" float quelnix_stream_vad(const QuelnixStream *stream) {
    return stream != nullptr ? stream->latest_vad.load(std::memory_order_relaxed) : 0.0f;
}

extern "C" int quelnix_stream_read_vad(QuelnixStream *stream, float *probabilities, int max_count) {
    if (stream == nullptr) return refuse_null_stream();
    if (max_count < 0 || (probabilities == nullptr && max_count > 0)) {
        set_error("Bad VAD buffer: %d probabilities at %p", max_count, (void *)probabilities);
        return -1;
    }
    const uint32_t read = stream->vad_read.load(std::memory_order_relaxed);
    const uint32_t available = stream->vad_written.load(std::memory_order_acquire) - read;
    const int count = available < (uint32_t)max_count ? (int)available : max_count;
    for (int i = 0; i < count; i++) probabilities[i] = stream->vad_ring[(read + (uint32_t)i) % VAD_RING];
    stream->vad_read.store(read + (uint32_t)count, std::memory_order_release);
    return count;
}

extern "C" int quelnix_stream_set_attenuation_limit(QuelnixStream *stream, float db) {
    if (stream == nullptr) return refuse_null_stream();
    if (!check_limit(db)) return -1;
    stream->limit_db.store(db < 0.0f ? -1.0f : db, std::memory_order_relaxed);
    return 0;
}

extern "C" int quelnix_stream_set_gate(QuelnixStream *stream, float threshold, float hold_ms) {
    if (stream == nullptr) return refuse_null_stream();
    if (!check_gate(threshold, hold_ms)) return -1;
    stream->gate_threshold.store(threshold, std::memory_order_relaxed);
    stream->gate_hold_ms.store(hold_ms, std::memory_order_relaxed);
    return 0;
}

extern "C" int quelnix_stream_set_model(QuelnixStream *stream, DenoiserModel *model) {
    if (stream == nullptr) return refuse_null_stream();
    // The channels bind the same layers: the first one's binding is copied
    // to the others, so either every channel switches or none does.
    DenoiserState *first = stream->channel[0].state.get();
    if (bind_state_network(first, model) != 0) return -1;
    for (int c = 1; c < stream->channels; c++)
        memcpy(&stream->channel[c].state->network, &first->network, sizeof first->network);
    return 0;
}

extern "C" void quelnix_stream_destroy(QuelnixStream *stream) { delete stream; }
