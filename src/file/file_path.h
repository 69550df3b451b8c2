// Whole-file denoising with options, shared by quelnix_process_file and the
// command-line tool. Internal: not installed, not exported.
#ifndef QUELNIX_FILE_H
#define QUELNIX_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "quelnix.h"

// Called once per 10 ms frame of the 48 kHz stream, in order, with the
// frame's index (frame k starts at k * 0.01 s of the input) and its
// voice-activity probability. Only frames that hold input are reported.
typedef void (*FileVadCallback)(void *user, uint64_t frame_index, float probability);
// Called after each processed frame that holds input with the frames done
// and the total of such frames.
typedef void (*FileProgressCallback)(void *user, uint64_t frames_done, uint64_t frames_total);

struct FileDenoiseOptions {
    // Model for the denoiser; null selects the built-in weights.
    DenoiserModel *model;
    // When limit_attenuation is set, attenuation_limit_db (D, finite, >= 0)
    // caps the suppression. With a = 10^(-D/20) the written signal is
    //   out = (1 - a) * denoised + a * filtered input
    // where the filtered input is the input after the denoiser's own
    // high-pass filter, time-aligned with the denoised signal. Since the
    // denoiser scales each band by a gain in [0, 1], the mix scales it by
    // a + (1 - a) * gain, in [a, 1]: nothing is pushed down by more than D dB
    // and nothing is amplified; D = 0 passes the filtered input through.
    bool limit_attenuation;
    float attenuation_limit_db;
    FileVadCallback vad_callback;
    FileProgressCallback progress_callback;
    void *user;
    // Stereo input: each channel denoised on its own when set, else the mono
    // mix denoised and written to both channels (quelnix_process_file).
    bool separate_channels;
    // The written file's libsndfile format: 0 for 16-bit PCM WAV
    // (quelnix_process_file), else FILE_FORMAT_SAME_AS_INPUT with, where
    // wanted, a container and a sample format: the parts left out are the
    // input's own (see same_format_as).
    int output_format;
    // Called once the output is complete and durable, just before it is
    // moved into place; false abandons it (the file path then fails with the
    // message the callback left). Lets a caller put several outputs in place
    // together, only when all of them succeeded.
    bool (*before_commit)(void *user);
};

constexpr int FILE_FORMAT_SAME_AS_INPUT = 0x40000000;

// What was read, filled by denoise_file as soon as the input is known.
struct FileDenoiseStats {
    uint64_t frames;  // sample frames per channel in the input (0 until
                      // the end when its length is not known in advance)
    uint32_t sample_rate;
    uint32_t channels;
};

// quelnix_process_file with options (null for the defaults) and optional
// statistics (null when not wanted). Same results, messages and guarantees.
int denoise_file(const char *in_path, const char *out_path, const FileDenoiseOptions *options, FileDenoiseStats *stats);

#endif
