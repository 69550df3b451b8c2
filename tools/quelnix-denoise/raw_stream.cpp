// quelnix-denoise --raw: raw sample I/O around the library's stream.
#include "raw_stream.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "arguments.h"
#include "base/owned.h"
#include "file/output_file.h"
#include "file/sound_io.h"
#include "file/vad_csv.h"
#include "progress.h"

namespace {

// Frames per read: 10 ms, the length of the denoiser's frame.
constexpr int RAW_MAX_BLOCK = 192000 / 100;

// Reads up to `frames` little-endian frames into interleaved floats on the
// [-1, 1] scale; returns the whole frames read (a partial last frame is
// dropped). The bytes read are left in `bytes`.
size_t read_block(FILE *in, const RawLayout &l, float *x, size_t frames, unsigned char *bytes) {
    const size_t frame_bytes = (size_t)l.channels * (size_t)l.bytes();
    const size_t want = frames * frame_bytes;
    size_t got = 0;
    while (got < want) {
        const size_t n = fread(bytes + got, 1, want - got, in);
        if (n == 0) break;
        got += n;
    }
    const size_t samples = got / frame_bytes * (size_t)l.channels;
    for (size_t i = 0; i < samples; i++) {
        const unsigned char *b = bytes + i * (size_t)l.bytes();
        if (l.format == RAW_S16) {
            x[i] = (float)(int16_t)(uint16_t)(b[0] | b[1] << 8) * (1.0f / 32768.0f);
        } else if (l.format == RAW_S24) {
            const int32_t v = (int32_t)((uint32_t)b[0] << 8 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 24) >> 8;
            x[i] = (float)v * (1.0f / 8388608.0f);
        } else {
            const uint32_t u = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            memcpy(&x[i], &u, 4);
        }
    }
    return samples / (size_t)l.channels;
}

// Writes interleaved frames in the layout: 16 and 24 bits clamp to [-1, 1]
// and round as every written file does; 32-bit float as it is.
bool write_block(FILE *out, const RawLayout &l, const float *y, size_t frames) {
    unsigned char bytes[RAW_MAX_BLOCK * 2 * 4];
    const size_t samples = frames * (size_t)l.channels;
    if (l.format == RAW_S16) {
        int16_t pcm[RAW_MAX_BLOCK * 2];
        float_to_s16(pcm, y, samples);
        for (size_t i = 0; i < samples; i++) {
            bytes[2 * i] = (unsigned char)((uint16_t)pcm[i] & 0xff);
            bytes[2 * i + 1] = (unsigned char)((uint16_t)pcm[i] >> 8);
        }
    } else if (l.format == RAW_S24) {
        for (size_t i = 0; i < samples; i++) {
            const float v = y[i] != y[i] ? 0.0f : y[i] > 1.0f ? 1.0f : y[i] < -1.0f ? -1.0f : y[i];
            const uint32_t u = (uint32_t)(int32_t)lrint((double)v * 8388607.0);
            for (int k = 0; k < 3; k++) bytes[3 * i + k] = (unsigned char)(u >> (8 * k));
        }
    } else {
        for (size_t i = 0; i < samples; i++) {
            uint32_t u;
            memcpy(&u, &y[i], 4);
            for (int k = 0; k < 4; k++) bytes[4 * i + k] = (unsigned char)(u >> (8 * k));
        }
    }
    const size_t n = samples * (size_t)l.bytes();
    return fwrite(bytes, 1, n, out) == n && fflush(out) == 0;
}

// Raw input that starts as a sound file does is most likely one given to
// --raw by mistake: its header would be heard as samples.
void warn_if_sound_file(const char *in_path, const unsigned char *bytes, size_t count) {
    static const char *const signatures[] = {"RIFF", "RF64", "FORM", "fLaC", "OggS"};
    if (count < 4) return;
    for (const char *sig : signatures) {
        if (memcmp(bytes, sig, 4) == 0) {
            fprintf(stderr,
                    "%s: warning: %s starts with a '%s' signature, as a sound file does; --raw reads its header "
                    "as samples (leave out --raw to read it as a sound file)\n",
                    PROGRAM, in_path, sig);
            return;
        }
    }
}

// Reads 10-ms blocks until the input ends, each denoised and written at
// once; *frames counts the frames read. False when a write failed (errno
// says why); a read error ends the input.
bool stream_blocks(QuelnixStream *stream, const char *in_path, FILE *in, FILE *out, const RawLayout &layout,
                   VadCsv *vad, uint64_t *frames) {
    const size_t block = (size_t)(layout.rate / 100);
    uint64_t vad_frames = 0;
    float x[RAW_MAX_BLOCK * 2];
    unsigned char bytes[RAW_MAX_BLOCK * 2 * 4];
    for (bool first = true;; first = false) {
        const size_t got = read_block(in, layout, x, block, bytes);
        if (first) warn_if_sound_file(in_path, bytes, got * (size_t)layout.channels * (size_t)layout.bytes());
        if (got == 0) return true;
        quelnix_stream_process(stream, x, x, (int)got);
        float vad_values[64];
        int n;
        while ((n = quelnix_stream_read_vad(stream, vad_values, 64)) > 0)
            for (int i = 0; i < n; i++)
                if (vad != nullptr) vad->add(vad_frames++, vad_values[i]);
        if (!write_block(out, layout, x, got)) return false;
        *frames += got;
        if (got < block) return true;
    }
}

}  // namespace

int run_raw(const char *in_path, const char *out_path, const char *vad_path, const RawLayout &layout,
            const QuelnixStreamOptions &options, bool quiet) {
    StreamPtr stream(quelnix_stream_create(layout.rate, layout.channels, &options));
    if (stream == nullptr) {
        fprintf(stderr, "%s: %s\n", PROGRAM, quelnix_get_error());
        return EXIT_FAILED;
    }
    const bool from_stdin = strcmp(in_path, "-") == 0;
    FilePtr owned_in(from_stdin ? nullptr : fopen(in_path, "rb"));
    FILE *in = from_stdin ? stdin : owned_in.get();
    if (in == nullptr) {
        fprintf(stderr, "%s: cannot open %s: %s\n", PROGRAM, in_path, strerror(errno));
        return EXIT_FAILED;
    }
    OutputFile target;
    FilePtr out(target.open(out_path) ? stdio_stream(target) : nullptr);
    if (out == nullptr) {
        fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, out_path, strerror(errno));
        return EXIT_FAILED;
    }
    VadCsv vad;
    if (vad_path != nullptr && !vad.open(vad_path)) {
        fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, vad_path, strerror(errno));
        return EXIT_FAILED;
    }

    const double start = now_seconds();
    uint64_t frames = 0;
    if (!stream_blocks(stream.get(), in_path, in, out.get(), layout, vad_path != nullptr ? &vad : nullptr, &frames)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_path, strerror(errno));
        return EXIT_FAILED;
    }
    if (ferror(in)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", PROGRAM, in_path, strerror(errno));
        return EXIT_FAILED;
    }
    const double elapsed = now_seconds() - start;
    if (fclose(out.release()) != 0 || !target.finish()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, out_path, strerror(errno));
        return EXIT_FAILED;
    }
    if (vad_path != nullptr && !vad.finish()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, vad_path, strerror(errno));
        return EXIT_FAILED;
    }
    {
        // Both outputs change, or, when the run is stopped first, neither.
        CommitSection together;
        const char *failed = !target.commit() ? out_path : vad_path != nullptr && !vad.commit() ? vad_path : nullptr;
        if (failed != nullptr) {
            fprintf(stderr, "%s: cannot write %s: %s\n", PROGRAM, failed, strerror(errno));
            return EXIT_FAILED;
        }
    }
    if (!quiet) print_summary(in_path, (double)frames / (double)layout.rate, elapsed);
    return EXIT_OK;
}
