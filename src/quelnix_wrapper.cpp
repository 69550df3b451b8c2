// Whole-file denoising: quelnix_process_file and its variant with options.
//
// The file is read, denoised and written in blocks through a stream at the
// file's own rate, so memory stays the same whatever the file's length. The
// first `latency` output frames are dropped and `latency` frames of zeros
// follow the input, so the written signal is time-aligned with the input and
// represents all of it.
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <new>

#include "internal.h"
#include "quelnix_errors.h"
#include "quelnix_file.h"
#include "quelnix_fileio.h"
#include "stream.h"

namespace {

// Input frames per block.
constexpr int BLOCK = 4096;

const FileDenoiseOptions DEFAULT_OPTIONS = {};

struct StreamDeleter {
    void operator()(QuelnixStream *s) const { quelnix_stream_destroy(s); }
};

// Hands the probabilities of the frames the stream finished to the
// callbacks: the frames that hold input, numbered from 0.
struct FrameReport {
    const FileDenoiseOptions *opt;
    uint64_t frames_with_input;
    uint64_t reported = 0;

    void collect(QuelnixStream *stream) {
        float vad[64];
        int n;
        while ((n = quelnix_stream_read_vad(stream, vad, 64)) > 0) {
            for (int i = 0; i < n && reported < frames_with_input; i++, reported++) {
                if (opt->vad_callback != nullptr) opt->vad_callback(opt->user, reported, vad[i]);
                if (opt->progress_callback != nullptr)
                    opt->progress_callback(opt->user, reported + 1, frames_with_input);
            }
        }
    }
};

}  // namespace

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
    const int ch = input.info.channels;
    const int R = input.info.samplerate;
    // An input of unknown length is read until it ends; F is then settled
    // when the end is met.
    uint64_t F = input.frames_known ? (uint64_t)input.info.frames : UINT64_MAX;
    if (stats != nullptr) {
        stats->frames = input.frames_known ? F : 0;
        stats->sample_rate = (uint32_t)R;
        stats->channels = (uint32_t)ch;
    }

    // Stereo is denoised as its mono mix unless the channels are asked for
    // separately.
    const bool separate = ch == 2 && opt->separate_channels;
    const int sc = separate ? 2 : 1;
    QuelnixStreamOptions so;
    quelnix_stream_options_init(&so);
    so.model = opt->model;
    if (opt->limit_attenuation && opt->attenuation_limit_db >= 0.0f && isfinite(opt->attenuation_limit_db))
        so.attenuation_limit_db = opt->attenuation_limit_db;
    std::unique_ptr<QuelnixStream, StreamDeleter> stream(stream_create(R, sc, &so, FILE_MIN_RATE, FILE_MAX_RATE));
    if (stream == nullptr) return -1;  // the stream's message stands
    const uint64_t latency = (uint64_t)quelnix_stream_latency(stream.get());

    WavOutput output;
    const int format = (opt->output_format & FILE_FORMAT_SAME_AS_INPUT) != 0
                           ? same_format_as(input.info, ch, opt->output_format & ~FILE_FORMAT_SAME_AS_INPUT)
                           : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (!output.open(out_path, R, ch, format)) return -1;

    // Frame k of the 48 kHz signal starts at k / 100 s of the input: the
    // frames that start before the input ends hold input.
    auto frames_with_input = [R](uint64_t frames) { return (frames * 100 + (uint64_t)R - 1) / (uint64_t)R; };
    FrameReport report{opt, input.frames_known ? frames_with_input(F) : UINT64_MAX};
    std::unique_ptr<float[]> in_buffer(new (std::nothrow) float[2 * BLOCK]);
    std::unique_ptr<float[]> out_buffer(new (std::nothrow) float[2 * BLOCK]);
    std::unique_ptr<float[]> spread_buffer(new (std::nothrow) float[2 * BLOCK]);
    if (!in_buffer || !out_buffer || !spread_buffer) {
        set_error("Out of memory allocating processing buffer");
        return -1;
    }
    float *in_block = in_buffer.get(), *out_block = out_buffer.get();
    uint64_t read = 0, produced = 0, written = 0;
    while (written < F) {
        uint64_t n = BLOCK;
        if (read < F) {
            n = F - read < (uint64_t)BLOCK ? F - read : (uint64_t)BLOCK;
            const uint64_t got = input.read(in_block, n);
            if (got < n && (input.frames_known || input.failed)) {
                const std::string reason = input.failed ? error_reason() : "the file ends early";
                if (input.frames_known)
                    set_error("Read only %llu of %llu frames", (unsigned long long)(read + got),
                              (unsigned long long)F);
                else
                    set_error("Read only %llu frames", (unsigned long long)(read + got));
                set_error_reason(reason.c_str());
                return -1;
            }
            if (got < n) {
                // The end of an input of unknown length.
                F = read + got;
                n = got;
                report.frames_with_input = frames_with_input(F);
                if (stats != nullptr) stats->frames = F;
            }
            read += n;
            if (ch == 2 && !separate) {
                for (uint64_t i = 0; i < n; i++) in_block[i] = (in_block[2 * i] + in_block[2 * i + 1]) * 0.5f;
            }
        } else {
            // The input has ended: zeros push the last `latency` frames out.
            const uint64_t missing = F + latency - produced;
            n = missing < (uint64_t)BLOCK ? missing : (uint64_t)BLOCK;
            memset(in_block, 0, (size_t)n * (size_t)sc * sizeof(float));
        }
        quelnix_stream_process(stream.get(), in_block, out_block, (int)n);
        report.collect(stream.get());
        // Skip the output that stands for the time before the input.
        const uint64_t skip = produced < latency ? (latency - produced < n ? latency - produced : n) : 0;
        produced += n;
        const uint64_t keep = n - skip;
        const float *from = out_block + skip * (uint64_t)sc;
        if (ch == 2 && !separate) {
            float *spread = spread_buffer.get();
            for (uint64_t i = 0; i < keep; i++) spread[2 * i] = spread[2 * i + 1] = from[i];
            from = spread;
        }
        const uint64_t w = keep > 0 ? output.write(from, keep) : 0;
        written += w;
        if (w < keep) {
            set_error("Wrote only %llu of %llu frames", (unsigned long long)written, (unsigned long long)F);
            return -1;
        }
    }
    if (!output.finish()) return -1;
    if (opt->before_commit != nullptr && !opt->before_commit(opt->user)) return -1;
    return output.commit() ? 0 : -1;
}

extern "C" int quelnix_process_file(const char *in_path, const char *out_path) {
    return denoise_file(in_path, out_path, nullptr, nullptr);
}
