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
#include <new>
#include <string>

#include "base/common.h"
#include "base/errors.h"
#include "base/owned.h"
#include "file/file_path.h"
#include "file/sound_io.h"
#include "stream/stream.h"

namespace {

// Input frames per block.
constexpr int BLOCK = 4096;

const FileDenoiseOptions DEFAULT_OPTIONS = {};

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

// Frame k of the 48 kHz signal starts at k / 100 s of the input: the frames
// that start before the input's end hold input.
uint64_t frames_with_input(uint64_t frames, int rate) { return (frames * 100 + (uint64_t)rate - 1) / (uint64_t)rate; }

// The stream that denoises a file at the file's own rate.
StreamPtr make_file_stream(int rate, int channels, const FileDenoiseOptions *opt) {
    QuelnixStreamOptions so;
    quelnix_stream_options_init(&so);
    so.model = opt->model;
    if (opt->limit_attenuation && opt->attenuation_limit_db >= 0.0f && isfinite(opt->attenuation_limit_db))
        so.attenuation_limit_db = opt->attenuation_limit_db;
    return StreamPtr(stream_create(rate, channels, &so, FILE_MIN_RATE, FILE_MAX_RATE));
}

// One pass of a file through its stream, block by block.
struct FilePass {
    WavInput &input;
    WavOutput &output;
    QuelnixStream *stream;
    FileDenoiseStats *stats;
    FrameReport report;
    int rate;
    bool mix;    // stereo denoised as its mono mix
    int sc;      // channels of the stream
    uint64_t F;  // input frames; UINT64_MAX until an input of unknown length ends
    uint64_t latency;
    float *in_block, *out_block, *spread;
    uint64_t read = 0, produced = 0, written = 0;

    // The next block of input, mixed to mono when asked, or once the input
    // has ended, zeros that push the last `latency` frames out. False with
    // the reason as the thread's message.
    bool fill(uint64_t *frames) {
        uint64_t n = BLOCK;
        if (read < F) {
            n = F - read < (uint64_t)BLOCK ? F - read : (uint64_t)BLOCK;
            const uint64_t got = input.read(in_block, n);
            if (got < n && (input.frames_known || input.failed)) {
                const std::string reason = input.failed ? error_reason() : "the file ends early";
                if (input.frames_known)
                    set_error("Read only %llu of %llu frames", (unsigned long long)(read + got), (unsigned long long)F);
                else
                    set_error("Read only %llu frames", (unsigned long long)(read + got));
                set_error_reason(reason.c_str());
                return false;
            }
            if (got < n) {
                // The end of an input of unknown length.
                F = read + got;
                n = got;
                report.frames_with_input = frames_with_input(F, rate);
                if (stats != nullptr) stats->frames = F;
            }
            read += n;
            if (mix) {
                for (uint64_t i = 0; i < n; i++) in_block[i] = (in_block[2 * i] + in_block[2 * i + 1]) * 0.5f;
            }
        } else {
            const uint64_t missing = F + latency - produced;
            n = missing < (uint64_t)BLOCK ? missing : (uint64_t)BLOCK;
            memset(in_block, 0, (size_t)n * (size_t)sc * sizeof(float));
        }
        *frames = n;
        return true;
    }

    // Writes the stream's output of the last n frames, less what stands for
    // the time before the input, spread back to stereo after a mix.
    bool drain(uint64_t n) {
        const uint64_t skip = produced < latency ? (latency - produced < n ? latency - produced : n) : 0;
        produced += n;
        const uint64_t keep = n - skip;
        const float *from = out_block + skip * (uint64_t)sc;
        if (mix) {
            for (uint64_t i = 0; i < keep; i++) spread[2 * i] = spread[2 * i + 1] = from[i];
            from = spread;
        }
        const uint64_t w = keep > 0 ? output.write(from, keep) : 0;
        written += w;
        if (w < keep) {
            set_error("Wrote only %llu of %llu frames", (unsigned long long)written, (unsigned long long)F);
            return false;
        }
        return true;
    }

    bool run() {
        while (written < F) {
            uint64_t n;
            if (!fill(&n)) return false;
            quelnix_stream_process(stream, in_block, out_block, (int)n);
            report.collect(stream);
            if (!drain(n)) return false;
        }
        return true;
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
    const uint64_t F = input.frames_known ? (uint64_t)input.info.frames : UINT64_MAX;
    if (stats != nullptr) {
        stats->frames = input.frames_known ? F : 0;
        stats->sample_rate = (uint32_t)R;
        stats->channels = (uint32_t)ch;
    }

    // Stereo is denoised as its mono mix unless the channels are asked for
    // separately.
    const bool separate = ch == 2 && opt->separate_channels;
    const int sc = separate ? 2 : 1;
    StreamPtr stream = make_file_stream(R, sc, opt);
    if (stream == nullptr) return -1;  // the stream's message stands
    const uint64_t latency = (uint64_t)quelnix_stream_latency(stream.get());

    WavOutput output;
    const int format = (opt->output_format & FILE_FORMAT_SAME_AS_INPUT) != 0
                           ? same_format_as(input.info, ch, opt->output_format & ~FILE_FORMAT_SAME_AS_INPUT)
                           : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (!output.open(out_path, R, ch, format)) return -1;

    std::unique_ptr<float[]> in_buffer(new (std::nothrow) float[2 * BLOCK]);
    std::unique_ptr<float[]> out_buffer(new (std::nothrow) float[2 * BLOCK]);
    std::unique_ptr<float[]> spread_buffer(new (std::nothrow) float[2 * BLOCK]);
    if (!in_buffer || !out_buffer || !spread_buffer) {
        set_error("Out of memory allocating processing buffer");
        return -1;
    }
    FilePass pass{input,
                  output,
                  stream.get(),
                  stats,
                  FrameReport{opt, input.frames_known ? frames_with_input(F, R) : UINT64_MAX},
                  R,
                  ch == 2 && !separate,
                  sc,
                  F,
                  latency,
                  in_buffer.get(),
                  out_buffer.get(),
                  spread_buffer.get()};
    if (!pass.run()) return -1;
    if (!output.finish()) return -1;
    if (opt->before_commit != nullptr && !opt->before_commit(opt->user)) return -1;
    return output.commit() ? 0 : -1;
}

extern "C" int quelnix_process_file(const char *in_path, const char *out_path) {
    return denoise_file(in_path, out_path, nullptr, nullptr);
}
