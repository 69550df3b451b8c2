// WAV input and output files (quelnix_fileio.cpp): the one unit that talks
// to the WAV library. Internal.
#ifndef QUELNIX_FILEIO_H
#define QUELNIX_FILEIO_H

#include <stddef.h>
#include <stdint.h>

#include <sndfile.h>

// A WAV (or any format the WAV library reads) input of one or two channels
// at a rate above 0, read as interleaved floats on the 1.0 scale: integer
// encodings arrive divided by their full scale, float encodings as stored.
struct WavInput {
    SNDFILE *file = nullptr;
    SF_INFO info = {};

    WavInput() = default;
    WavInput(const WavInput &) = delete;
    WavInput &operator=(const WavInput &) = delete;
    ~WavInput();

    // Opens in_path; false with the message set ("Failed to open input
    // WAV: ...", "Unsupported channel count: ...", "Unsupported sample
    // rate: ...").
    bool open(const char *in_path);
    // Reads up to `frames` frames into `out`; returns the frames read (0 at
    // the end or on a read error).
    uint64_t read(float *out, uint64_t frames);
};

// A 16-bit PCM WAV output written to a new file beside out_path and renamed
// over it only by commit(), so a failure never touches an existing file and
// never leaves a partial one. The file is created with mode 0666 and O_EXCL:
// the process umask applies as for any new file, and an existing name is
// never reused. When out_path is a symbolic link the file it points to is the
// one replaced, as when writing through the link, and the link stays. An
// output that is not committed is removed when the record goes.
struct WavOutput {
    WavOutput() = default;
    WavOutput(const WavOutput &) = delete;
    WavOutput &operator=(const WavOutput &) = delete;
    ~WavOutput();

    // Creates the temporary file for out_path; false with the message set
    // ("Failed to open output WAV: ...").
    bool open(const char *out_path, int sample_rate, int channels);
    // Writes `frames` interleaved frames on the 1.0 scale through
    // float_to_s16; returns the frames written (fewer on a write error).
    uint64_t write(const float *interleaved, uint64_t frames);
    // Finishes the header, makes the file durable and renames it over
    // out_path; false with the message set ("Failed to write output WAV: ...").
    bool commit();

    SNDFILE *file = nullptr;
    int channels = 0;
    int fd = -1;
    char *temp_path = nullptr;  // owned
    char *final_path = nullptr; // owned: where commit() renames the file to
    const char *out_path = nullptr;  // as given, for messages
};

// The float-to-16-bit rule of every written file: clamp to [-1, 1] (NaN
// becomes 0), multiply by 32767 in single precision, round to nearest with
// halfway cases away from zero. So -1 -> -32767, 1 -> 32767; -32768 is never
// produced and the scale is symmetric.
void float_to_s16(int16_t *out, const float *in, size_t count);

#endif
