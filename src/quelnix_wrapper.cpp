// Whole-file denoising: quelnix_process_file and its variant with options.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "internal.h"
#include "quelnix_errors.h"
#include "quelnix_file.h"
#include "quelnix_fileio.h"
#include "quelnix_resample.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using FloatBuffer = std::unique_ptr<float, FreeDeleter>;

// Allocations of zero elements must succeed: an empty file is valid input.
float *alloc_floats(uint64_t count) {
    if (count > (uint64_t)(SIZE_MAX / sizeof(float))) return nullptr;
    const size_t bytes = (size_t)count * sizeof(float);
    return (float *)malloc(bytes > 0 ? bytes : 1);
}

}  // namespace

// ------------------------------------------------------ whole-file path

// The frame path lags by two frames: two frames of zeros are fed after the
// input and the first LATENCY output samples are dropped, so the written
// signal is time-aligned with the input and represents all of it.
static const int LATENCY = 2 * FRAME_LEN;

static const FileDenoiseOptions DEFAULT_OPTIONS = {nullptr, false, 0.0f, nullptr, nullptr, nullptr};

// Denoises L samples at 48 kHz on the 16-bit scale into L aligned samples
// on the 1.0 scale, clamped to [-1, 1]. Takes ownership of `in48`. Returns
// null with the message set.
static float *denoise_48k(float *in48, uint64_t L, const FileDenoiseOptions *opt) {
    FloatBuffer input(in48);
    std::unique_ptr<DenoiserState, decltype(&quelnix_destroy)> st(quelnix_create(opt->model), quelnix_destroy);
    if (st == nullptr) {
        set_error("Failed to create Quelnix state");
        return nullptr;
    }
    const uint64_t M = (L + FRAME_LEN - 1) / FRAME_LEN;
    const uint64_t total_frames = M + 2;
    const uint64_t padded = total_frames * FRAME_LEN;
    // The 48 kHz signal grows in place into the zero-filled frames, so the
    // largest moment holds only the input and output frames.
    float *grown = padded <= (uint64_t)(SIZE_MAX / sizeof(float))
                       ? (float *)realloc(input.get(), (size_t)padded * sizeof(float))
                       : nullptr;
    if (grown == nullptr) {
        set_error("Out of memory allocating processing buffer");
        return nullptr;
    }
    input.release();
    input.reset(grown);
    float *frames_in = grown;
    memset(frames_in + L, 0, (size_t)(padded - L) * sizeof(float));

    FloatBuffer output(alloc_floats(padded));
    if (output == nullptr) {
        set_error("Out of memory allocating output buffer");
        return nullptr;
    }
    float *frames_out = output.get();
    for (uint64_t k = 0; k < total_frames; k++) {
        const float vad = quelnix_process_frame(st.get(), frames_out + k * FRAME_LEN, frames_in + k * FRAME_LEN);
        if (opt->vad_callback != nullptr && k < M) opt->vad_callback(opt->user, k, vad);
        if (opt->progress_callback != nullptr) opt->progress_callback(opt->user, k + 1, total_frames);
    }
    st.reset();

    float *aligned = frames_out + LATENCY;
    const float limit_db = opt->attenuation_limit_db;
    if (opt->limit_attenuation && limit_db >= 0.0f && isfinite(limit_db)) {
        // The denoised signal is the high-pass filtered input with band
        // gains applied; mixing back the same filtered input, aligned, caps
        // the suppression. The filter starts from rest, as in a new state.
        const float a = (float)pow(10.0, -(double)limit_db / 20.0);
        float mem[2] = {0.0f, 0.0f};
        for (uint64_t done = 0; done < L;) {
            const int n = L - done > (uint64_t)FRAME_LEN ? FRAME_LEN : (int)(L - done);
            rnn_biquad(frames_in + done, mem, frames_in + done, b_hp, a_hp, n);
            done += (uint64_t)n;
        }
        for (uint64_t i = 0; i < L; i++) aligned[i] = (1.0f - a) * aligned[i] + a * frames_in[i];
    }
    input.reset();

    // Exact division by 32768, back to the 1.0 scale, and clamp.
    for (uint64_t i = 0; i < L; i++) {
        float v = aligned[i] * 3.0517578125e-05f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        aligned[i] = v;
    }
    if (L > 0) memmove(frames_out, aligned, (size_t)L * sizeof(float));
    return output.release();
}

int denoise_file(const char *in_path, const char *out_path, const FileDenoiseOptions *options,
                 FileDenoiseStats *stats) {
    clear_error();
    if (in_path == nullptr || out_path == nullptr) {
        set_error(in_path == nullptr ? "Failed to open input WAV: %s" : "Failed to open output WAV: %s", "(null)");
        return -1;
    }
    const FileDenoiseOptions *opt = options != nullptr ? options : &DEFAULT_OPTIONS;

    WavInput input;
    if (!input.open(in_path)) return -1;
    const unsigned ch = (unsigned)input.info.channels;
    const uint32_t R = (uint32_t)input.info.samplerate;
    const uint64_t F = (uint64_t)input.info.frames;
    if (stats != nullptr) {
        stats->frames = F;
        stats->sample_rate = R;
        stats->channels = ch;
    }
    FloatBuffer samples(F * ch / ch == F ? alloc_floats(F * ch) : nullptr);
    if (samples == nullptr) {
        set_error("Out of memory reading %zu samples", (size_t)(F * ch));
        return -1;
    }
    const uint64_t got = input.read(samples.get(), F);
    if (got < F) {
        set_error("Read only %llu of %llu frames", (unsigned long long)got, (unsigned long long)F);
        return -1;
    }

    FloatBuffer mono;
    if (ch == 2) {
        mono.reset(alloc_floats(F));
        if (mono == nullptr) {
            set_error("Out of memory converting stereo to mono");
            return -1;
        }
        const float *s = samples.get();
        for (uint64_t i = 0; i < F; i++) mono.get()[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f;
        samples.reset();
    } else {
        mono = std::move(samples);
    }

    uint64_t L = 0;
    float *in48 = resample(mono.get(), F, R, SAMPLE_RATE, &L);
    mono.reset();
    if (in48 == nullptr) {
        set_error("Out of memory resampling to 48kHz");
        return -1;
    }
    for (uint64_t i = 0; i < L; i++) in48[i] *= 32768.0f;

    FloatBuffer out48(denoise_48k(in48, L, opt));
    if (out48 == nullptr) return -1;

    uint64_t P = 0;
    FloatBuffer back(resample(out48.get(), L, SAMPLE_RATE, R, &P));
    out48.reset();
    if (back == nullptr) {
        set_error("Out of memory resampling back to %u Hz", R);
        return -1;
    }
    // The output has exactly F frames. The conversion there and back gives
    // F or F + 1 samples at the usual rates; should rounding ever give fewer,
    // the last sample is held.
    const uint64_t W = F;
    if (P < W) {
        float *grown = (float *)realloc(back.get(), (size_t)W * sizeof(float));
        if (grown == nullptr) {
            set_error("Out of memory resampling back to %u Hz", R);
            return -1;
        }
        back.release();
        back.reset(grown);
        for (uint64_t i = P; i < W; i++) grown[i] = P > 0 ? grown[P - 1] : 0.0f;
    }

    FloatBuffer interleaved;
    if (ch == 2) {
        interleaved.reset(W * 2 / 2 == W ? alloc_floats(2 * W) : nullptr);
        if (interleaved == nullptr) {
            set_error("Out of memory converting mono to stereo");
            return -1;
        }
        for (uint64_t i = 0; i < W; i++) interleaved.get()[2 * i] = interleaved.get()[2 * i + 1] = back.get()[i];
        back.reset();
    } else {
        interleaved = std::move(back);
    }

    WavOutput output;
    if (!output.open(out_path, (int)R, (int)ch)) return -1;
    const uint64_t written = output.write(interleaved.get(), W);
    if (written < W) {
        set_error("Wrote only %llu of %llu frames", (unsigned long long)written, (unsigned long long)W);
        return -1;
    }
    return output.commit() ? 0 : -1;
}

extern "C" int quelnix_process_file(const char *in_path, const char *out_path) {
    return denoise_file(in_path, out_path, nullptr, nullptr);
}
