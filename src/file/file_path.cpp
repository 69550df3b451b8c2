// Whole-file denoising: quelnix_process_file and quelnix_denoise_file.
//
// The file is read, denoised and written in blocks through a stream at the
// file's own rate, so memory stays the same whatever the file's length. The
// first `latency` output frames are dropped and `latency` frames of zeros
// follow the input, so the written signal is time-aligned with the input and
// represents all of it.
#include <errno.h>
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
#include "file/vad_csv.h"
#include "stream/stream.h"

namespace {

// Input frames per block.
constexpr int BLOCK = 4096;

// Hands the probabilities of the frames the stream finished to the caller
// and the VAD file: the frames that hold input, numbered from 0.
struct FrameReport {
    const QuelnixFileOptions *opt;
    VadCsv *csv;  // null without a VAD file
    uint64_t frames_with_input;
    uint64_t reported = 0;

    void collect(QuelnixStream *stream) {
        float vad[64];
        int n;
        while ((n = quelnix_stream_read_vad(stream, vad, 64)) > 0) {
            for (int i = 0; i < n && reported < frames_with_input; i++, reported++) {
                if (csv != nullptr) csv->add(reported, vad[i]);
                if (opt->on_vad != nullptr) opt->on_vad(opt->user, reported, vad[i]);
                if (opt->on_progress != nullptr)
                    opt->on_progress(opt->user, reported + 1, frames_with_input == UINT64_MAX ? 0 : frames_with_input);
            }
        }
    }
};

// Frame k of the 48 kHz signal starts at k / 100 s of the input: the frames
// that start before the input's end hold input.
uint64_t frames_with_input(uint64_t frames, int rate) { return (frames * 100 + (uint64_t)rate - 1) / (uint64_t)rate; }

// One pass of a file through its stream, block by block.
struct FilePass {
    WavInput &input;
    WavOutput &output;
    QuelnixStream *stream;
    QuelnixFileInfo *info;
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
                if (info != nullptr) info->frames = F;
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
            const std::string reason = error_reason();
            set_error("Wrote only %llu of %llu frames", (unsigned long long)written, (unsigned long long)F);
            set_error_reason(reason.c_str());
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

// Refuses two paths that name the same file (the input may be the output:
// it is read before the output replaces it).
bool refuse_same_files(const char *in_path, const char *out_path, const char *vad_path) {
    const RunPath paths[] = {
        {"the input", in_path, false}, {"the output", out_path, true}, {"the VAD file", vad_path, true}};
    const int input_and_output[2] = {0, 1};
    int a, b;
    if (!find_same_file(paths, 3, input_and_output, &a, &b)) return false;
    set_error("%s (%s) and %s (%s) are the same file", paths[a].what, paths[a].path, paths[b].what, paths[b].path);
    return true;
}

// The VAD file's failure, with errno's reason: -1.
int vad_failure(const char *what, const char *path) {
    const int err = errno;
    set_error("Failed to %s VAD file: %s", what, path);
    set_error_reason(strerror(err));
    return -1;
}

}  // namespace

int denoise_file(const char *in_path, const char *out_path, const QuelnixFileOptions *options, bool wav16,
                 QuelnixFileInfo *info) {
    clear_error();
    if (in_path == nullptr || out_path == nullptr) {
        set_error(in_path == nullptr ? "Failed to open input WAV: %s" : "Failed to open output WAV: %s", "(null)");
        return -1;
    }
    QuelnixFileOptions defaults;
    quelnix_file_options_init(&defaults);
    const QuelnixFileOptions *opt = options != nullptr ? options : &defaults;
    if (refuse_same_files(in_path, out_path, opt->vad_path)) return -1;

    WavInput input;
    if (!input.open(in_path)) return -1;
    const int ch = input.info.channels;
    const int R = input.info.samplerate;
    // An input of unknown length is read until it ends; F is then settled
    // when the end is met.
    const uint64_t F = input.frames_known ? (uint64_t)input.info.frames : UINT64_MAX;
    if (info != nullptr) {
        info->frames = input.frames_known ? F : 0;
        info->sample_rate = R;
        info->channels = ch;
    }

    // Stereo is denoised channel by channel unless the mix is asked for.
    const bool separate = ch == 2 && !opt->mix_channels;
    const int sc = separate ? 2 : 1;
    StreamPtr stream(stream_create(R, sc, &opt->stream, FILE_MIN_RATE, FILE_MAX_RATE));
    if (stream == nullptr) return -1;  // the stream's message stands
    const uint64_t latency = (uint64_t)quelnix_stream_latency(stream.get());

    const int format = wav16 ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                             : choose_output_format(input.info, ch, out_path, opt->type, opt->sample_format);
    if (format == 0) return -1;
    WavOutput output;
    if (!output.open(out_path, R, ch, format)) return -1;
    VadCsv csv;
    if (opt->vad_path != nullptr && !csv.open(opt->vad_path)) return vad_failure("open", opt->vad_path);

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
                  info,
                  FrameReport{opt, opt->vad_path != nullptr ? &csv : nullptr,
                              input.frames_known ? frames_with_input(F, R) : UINT64_MAX},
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
    if (opt->vad_path != nullptr && !csv.finish()) return vad_failure("write", opt->vad_path);
    // Both outputs change, or, when the run is stopped first, neither.
    CommitSection together;
    if (!output.commit()) return -1;
    if (opt->vad_path != nullptr && !csv.commit()) return vad_failure("write", opt->vad_path);
    return 0;
}

extern "C" {

void quelnix_file_options_init(QuelnixFileOptions *options) {
    if (options == nullptr) return;
    memset(options, 0, sizeof *options);
    quelnix_stream_options_init(&options->stream);
}

int quelnix_denoise_file(const char *in_path, const char *out_path, const QuelnixFileOptions *options,
                         QuelnixFileInfo *info) {
    return denoise_file(in_path, out_path, options, false, info);
}

// The mono mix, written as 16-bit PCM WAV.
int quelnix_process_file(const char *in_path, const char *out_path) {
    QuelnixFileOptions options;
    quelnix_file_options_init(&options);
    options.mix_channels = 1;
    return denoise_file(in_path, out_path, &options, true, nullptr);
}

}  // extern "C"
