// Streaming sample-rate conversion.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <samplerate.h>
#include <zita-resampler/resampler.h>

#include "base/errors.h"
#include "stream/resample.h"

namespace {

// Half-length of zita's filter in taps at the lower rate. 64 keeps a 19 kHz
// tone at 44.1 kHz within 0.001 dB through 48 kHz and back, with everything
// else more than 130 dB down; 48 already loses 0.4 dB at 20 kHz.
constexpr unsigned ZITA_HALF_LENGTH = 64;

struct SincDeleter {
    void operator()(SRC_STATE *sinc) const { src_delete(sinc); }
};

}  // namespace

struct StreamResampler {
    Resampler zita;  // used when zita_ready
    bool zita_ready = false;
    SRC_STATE *sinc = nullptr;  // libsamplerate, otherwise
    double ratio = 1.0;
    int channels = 1;
    int lookahead = 0;
    ~StreamResampler() {
        if (sinc != nullptr) src_delete(sinc);
    }
};

namespace {

// libsamplerate may stop short of the input when its own buffer fills, so
// it is called until the input is used up or the output is full.
int process_sinc(SRC_STATE *sinc, double ratio, int channels, const float *in, int frames, float *out, int max_out) {
    int used = 0, made = 0;
    while (used < frames && made < max_out) {
        SRC_DATA data;
        memset(&data, 0, sizeof data);
        data.data_in = in + (size_t)used * (size_t)channels;
        data.input_frames = frames - used;
        data.data_out = out + (size_t)made * (size_t)channels;
        data.output_frames = max_out - made;
        data.end_of_input = 0;
        data.src_ratio = ratio;
        if (src_process(sinc, &data) != 0 || (data.input_frames_used == 0 && data.output_frames_gen == 0)) break;
        used += (int)data.input_frames_used;
        made += (int)data.output_frames_gen;
    }
    return made;
}

}  // namespace

StreamResampler *stream_resampler_create(int from_rate, int to_rate, int channels) {
    std::unique_ptr<StreamResampler> r(new (std::nothrow) StreamResampler);
    if (r == nullptr) {
        set_error("Out of memory creating a resampler");
        return nullptr;
    }
    r->ratio = (double)to_rate / (double)from_rate;
    r->channels = channels;
    if (r->zita.setup((unsigned)from_rate, (unsigned)to_rate, (unsigned)channels, ZITA_HALF_LENGTH) == 0) {
        r->zita_ready = true;
        // zita's first output stands for the input sample at half its
        // filter length less one; that many zeros in front put it at 0.
        const int half = r->zita.inpsize() / 2;
        r->zita.inp_count = (unsigned)(half - 1);
        r->zita.inp_data = nullptr;  // null input: zeros
        float unused[2 * 8];
        r->zita.out_count = 8;
        r->zita.out_data = unused;
        r->zita.process();
        if (r->zita.inp_count != 0 || r->zita.out_count != 8) {
            set_error("Failed to create a resampler from %d to %d Hz", from_rate, to_rate);
            return nullptr;
        }
        r->lookahead = half + 1;
        return r.release();
    }
    int error = 0;
    r->sinc = src_new(SRC_SINC_BEST_QUALITY, channels, &error);
    if (r->sinc == nullptr) {
        set_error("Failed to create a resampler from %d to %d Hz: %s", from_rate, to_rate, src_strerror(error));
        return nullptr;
    }
    // The converter holds back half its filter, whose length depends on
    // the ratio: one frame at a time into a second converter until the
    // first output shows how far.
    std::unique_ptr<SRC_STATE, SincDeleter> probe(src_new(SRC_SINC_BEST_QUALITY, channels, &error));
    if (probe == nullptr) {
        set_error("Failed to create a resampler from %d to %d Hz: %s", from_rate, to_rate, src_strerror(error));
        return nullptr;
    }
    const float zeros[2] = {0.0f, 0.0f};
    float out[2 * 300];
    int fed = 0;
    while (fed < 100000 && process_sinc(probe.get(), r->ratio, channels, zeros, 1, out, 300) == 0) fed++;
    r->lookahead = fed + 2;
    return r.release();
}

void stream_resampler_destroy(StreamResampler *resampler) { delete resampler; }

int stream_resampler_lookahead(const StreamResampler *resampler) { return resampler->lookahead; }

int stream_resampler_process(StreamResampler *r, const float *in, int frames, float *out, int max_out) {
    if (!r->zita_ready) return process_sinc(r->sinc, r->ratio, r->channels, in, frames, out, max_out);
    // zita reads the input and never writes it.
    r->zita.inp_count = (unsigned)frames;
    r->zita.inp_data = const_cast<float *>(in);
    r->zita.out_count = (unsigned)max_out;
    r->zita.out_data = out;
    r->zita.process();
    return max_out - (int)r->zita.out_count;
}
