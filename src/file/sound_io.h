// Sound-file input and output (sound_io.cpp): the one unit that
// talks to the WAV library. Outputs go through the one writer
// (file/output_file.h). Internal.
#ifndef QUELNIX_FILEIO_H
#define QUELNIX_FILEIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include <sndfile.h>

#include "file/output_file.h"

// Sample rates a file may have: below 8 kHz there is no speech band left to
// denoise, and above 768 kHz no real recording exists.
constexpr int FILE_MIN_RATE = 8000;
constexpr int FILE_MAX_RATE = 768000;

// ------------------------------------------------------------ input

// A sound file of one or two channels at a rate of FILE_MIN_RATE to
// FILE_MAX_RATE, read as interleaved floats on the 1.0 scale: integer
// encodings arrive divided by their full scale, float encodings as stored.
// "-" reads standard input, in any format: a pipe is first copied to an
// unnamed temporary file, as the readers of FLAC and others seek.
struct WavInput {
    SNDFILE *file = nullptr;
    SF_INFO info = {};
    // False when the length cannot be trusted (a pipe, a truncated stream):
    // the input is then read to its end and info.frames is 0.
    bool frames_known = true;

    WavInput() = default;
    WavInput(const WavInput &) = delete;
    WavInput &operator=(const WavInput &) = delete;
    ~WavInput();

    // Opens in_path; false with the message set ("Failed to open input
    // WAV: ...", "Unsupported channel count: ...", "Unsupported sample
    // rate: ...") and the system's reason where there is one.
    bool open(const char *in_path);
    // Reads up to `frames` frames into `out`; returns the frames read (fewer
    // only at the end or on a read error, then with the message set).
    uint64_t read(float *out, uint64_t frames);
    // Whether the last short read was a read error rather than the end.
    bool failed = false;
};

// ----------------------------------------------------------- output

// A sound file written to an OutputFile. The format is a libsndfile format
// (container and sample format); 16-bit PCM is written with float_to_s16,
// other integer formats from floats clamped to [-1, 1], float formats as
// they are.
struct WavOutput {
    WavOutput() = default;
    WavOutput(const WavOutput &) = delete;
    WavOutput &operator=(const WavOutput &) = delete;
    ~WavOutput();

    // Opens the output; false with the message set ("Failed to open output
    // WAV: ...") and the system's reason (such as a pipe for a format that
    // must seek to finish its header).
    bool open(const char *out_path, int sample_rate, int channels, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Writes `frames` interleaved frames on the 1.0 scale; returns the
    // frames written (fewer on a write error, with the reason set).
    uint64_t write(const float *interleaved, uint64_t frames);
    // Finishes the file (its header sizes) and makes it durable; false with
    // the message set ("Failed to write output WAV: ...").
    bool finish();
    // finish() if not yet done, then moves the file into place.
    bool commit();

    SNDFILE *file = nullptr;
    int channels = 0;
    int format = 0;
    bool finished = false;
    bool finish_ok = false;
    OutputFile target;
    const char *out_path = nullptr;  // as given, for messages
};

// Output formats. The libsndfile container for a type name or extension
// (case aside; "opus" and "mp3" with their codec), or 0; the sample format
// for "s16", "s24", "s32", "f32", or 0; a path's extension ("" for none).
int sound_type_named(const char *name);
int sample_format_named(const char *name);
std::string path_extension(const char *path);
// The format to write for an input (see quelnix_denoise_file): 0 with the
// message set when the type, the extension or the sample format cannot be
// written.
int choose_output_format(const SF_INFO &input, int channels, const char *out_path, const char *type,
                         const char *sample);

// The float-to-16-bit rule of every written file: clamp to [-1, 1] (NaN
// becomes 0), multiply by 32767 in single precision, round to nearest with
// halfway cases away from zero. So -1 -> -32767, 1 -> 32767; -32768 is never
// produced and the scale is symmetric.
void float_to_s16(int16_t *out, const float *in, size_t count);

#endif
