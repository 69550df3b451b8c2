/* Quelnix: real-time speech denoising with per-frame voice activity.
 *
 * Audio is 48 kHz mono, 32-bit float samples on the 16-bit scale (full scale
 * about 32768), pushed in frames of 480 samples (10 ms). Output lags input by
 * two frames (960 samples).
 *
 * Threads: every call runs on the caller's thread. A state must not be used by
 * two threads at once; distinct states and read-only models may be shared.
 */
#ifndef QUELNIX_H
#define QUELNIX_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUELNIX_VERSION_MAJOR 0
#define QUELNIX_VERSION_MINOR 2
#define QUELNIX_VERSION_PATCH 0
#define QUELNIX_VERSION_STRING "0.2.0"

#if defined(QUELNIX_BUILDING_LIBRARY)
#define QUELNIX_API __attribute__((visibility("default")))
#else
#define QUELNIX_API
#endif

/* The version of the library actually loaded, which may be newer than the
 * QUELNIX_VERSION_* macros the caller was compiled with: within one SONAME
 * the interface only grows, so a library whose major number equals
 * QUELNIX_VERSION_MAJOR and whose minor number is at least
 * QUELNIX_VERSION_MINOR has every call the caller knows. Stores the major,
 * minor and patch numbers through the pointers that are not null and returns
 * "MAJOR.MINOR.PATCH" (static storage, never null). Safe from any thread,
 * before or without any other call. */
QUELNIX_API const char *quelnix_version(int *major, int *minor, int *patch);

/* One denoising stream. Opaque; its size is quelnix_get_size(). */
typedef struct DenoiserState DenoiserState;
/* A model blob supplied by the caller, used instead of the built-in weights. */
typedef struct DenoiserModel DenoiserModel;

/* Size in bytes of a DenoiserState, for callers that place it themselves. */
QUELNIX_API int quelnix_get_size(void);
/* Samples per input and output frame: 480. */
QUELNIX_API int quelnix_get_frame_size(void);

/* Clears quelnix_get_size() bytes at `state` and binds the network: the
 * built-in weights when `model` is null, else the model's blob (which must
 * outlive the state). Returns 0, or -1 when `state` is null, or the model
 * does not parse or bind or a float array it uses holds a NaN or an infinity
 * (checked by the first state made from a handle), with the reason in
 * quelnix_get_error().
 * Calling it again on a used state starts a new stream. */
QUELNIX_API int quelnix_init(DenoiserState *state, DenoiserModel *model);
/* Allocates and initialises a state; null on failure, with the reason in
 * quelnix_get_error(). */
QUELNIX_API DenoiserState *quelnix_create(DenoiserModel *model);
/* Releases a state from quelnix_create. */
QUELNIX_API void quelnix_destroy(DenoiserState *state);

/* Denoises one frame: reads 480 samples from `in`, writes 480 to `out` (which
 * may equal `in`). Returns the voice-activity probability in [0, 1]; 0 for a
 * frame judged silent. Never allocates, never fails. Samples that cannot be
 * audio are made harmless first: NaN and infinities are read as 0, and
 * magnitudes beyond 1e7 (about 300 times full scale) as +-1e7, so the stream
 * stays finite whatever it is fed. */
QUELNIX_API float quelnix_process_frame(DenoiserState *state, float *out, const float *in);

/* Denoises one frame for each of `count` states in one call: state i reads
 * 480 samples from in[i], writes 480 to out[i] (which may equal in[i] but no
 * other stream's buffer) and its voice-activity probability to vad[i]. The
 * results are bit for bit those of quelnix_process_frame called for each
 * state in turn; states bound to the same model share one pass over its
 * weights, which serves a server with many streams far better than
 * separate calls. States of different models may be mixed (each model's
 * states share their own pass). Up to 8 distinct states form one pass; a
 * state listed again starts a new pass, so its frames follow one another.
 * A silent frame skips the network for its own state only. Never allocates;
 * uses at most 288 KB of the caller's stack, whatever the count (a stereo
 * stream runs its channels this way on memory of its own). Returns 0, or -1
 * (nothing done) when count < 0 or a pointer is null. */
QUELNIX_API int quelnix_process_frames(DenoiserState *const *states, int count, float *const *out,
                                       const float *const *in, float *vad);

/* Model handles. None of them validates the blob: quelnix_init does.
 * from_buffer borrows the caller's bytes (kept valid by the caller);
 * from_file copies the whole of an open seekable stream (left open), which
 * must be a file of 1 byte to 2 GiB - 1 (pipes and devices are refused
 * before anything is read);
 * from_filename copies the file and keeps it open until released.
 * Each returns null on failure, with the reason in quelnix_get_error(). */
QUELNIX_API DenoiserModel *quelnix_model_from_buffer(const void *bytes, int length);
QUELNIX_API DenoiserModel *quelnix_model_from_file(FILE *stream);
QUELNIX_API DenoiserModel *quelnix_model_from_filename(const char *path);
/* The built-in weights without the float forms of the layers that also
 * carry int8 ones (the second convolution and the six GRU matrices), so that
 * those layers run on the int8 kernels: about twice as fast per frame, a
 * quarter of the weight memory traffic, the quality of the float form within
 * a small margin. One shared handle; releasing it does nothing. */
QUELNIX_API DenoiserModel *quelnix_model_builtin_int8(void);
/* Releases a handle, after every state made from it is gone. Null is ignored. */
QUELNIX_API void quelnix_model_free(DenoiserModel *model);

/* Denoises a mono or stereo WAV file at 8000 to 768000 Hz into a 16-bit PCM
 * WAV file of the same rate, channel count and length, time-aligned with the
 * input; stereo is denoised as its mono mix, written to both channels. The
 * file goes through a stream in blocks, so memory does not grow with it.
 * Returns 0, or -1 with the reason in quelnix_get_error(). An existing file
 * at out_path is replaced only on success. */
QUELNIX_API int quelnix_process_file(const char *in_path, const char *out_path);
/* The calling thread's message of its last failed call (file, stream, model
 * handle or state); quelnix_process_file empties it first. Never null. */
QUELNIX_API const char *quelnix_get_error(void);

/* Streams: any rate, channel count 1 or 2, any block size.
 *
 * A stream takes interleaved float samples on the [-1, 1] scale at its own
 * rate (8000 to 192000 Hz) in blocks of any size, converts them to 48 kHz
 * when needed, denoises each channel with its own state (stereo shares only
 * the model, and one pass over its weights) and gives back as many samples
 * as it was given, delayed by a fixed latency. The output is the same
 * whatever the block sizes, bit for bit. quelnix_stream_process never
 * allocates, locks or does I/O; creation allocates everything. To flush the
 * last `latency` frames, push `latency` frames of zeros. Errors return -1
 * (or null) with the reason in quelnix_get_error(). */
typedef struct QuelnixStream QuelnixStream;
/* The attenuation limit D dB (0..1000; any negative value: no limit, the
 * default) caps the suppression: with a = 10^(-D/20) the output is
 *   out = (1 - a) * denoised + a * filtered input,
 * the filtered input being the input after the denoiser's own high-pass
 * filter, time-aligned with the denoised signal. As the denoiser scales each
 * band by a gain in [0, 1], the mix scales it by a + (1 - a) * gain, in
 * [a, 1]: nothing falls by more than D dB, nothing is amplified, and D = 0
 * passes the filtered input through. NaN and values above 1000 are refused
 * (by quelnix_stream_create, quelnix_stream_set_attenuation_limit and
 * quelnix_denoise_file alike). */
typedef struct QuelnixStreamOptions {
    DenoiserModel *model;       /* null: the built-in model (shared, read-only) */
    float attenuation_limit_db; /* see above; default -1: no limit */
    float gate_threshold;       /* voice-probability gate in [0, 1]; 0 = no gate (default) */
    float gate_hold_ms;         /* gate stays open this long after voice ends (default 300) */
} QuelnixStreamOptions;

/* Fills `options` with the defaults: built-in model, no limit, no gate,
 * hold 300 ms. Null is ignored. */
QUELNIX_API void quelnix_stream_options_init(QuelnixStreamOptions *options);
/* Creates a stream for `sample_rate` (8000..192000) and `channels` (1 or 2);
 * null options mean the defaults. Null on failure, reason in quelnix_get_error(). */
QUELNIX_API QuelnixStream *quelnix_stream_create(int sample_rate, int channels, const QuelnixStreamOptions *options);
/* Denoises `frames` (>= 0, samples per channel) interleaved frames from `in`
 * into `out` (which may equal `in`). Returns 0, or -1 on bad arguments.
 * Non-finite samples enter as 0, as in quelnix_process_frame. Uses at most
 * 96 KB of the caller's stack, whatever the rate, channels and block size
 * (about 64 KB measured): give a thread that calls it at least that much. */
QUELNIX_API int quelnix_stream_process(QuelnixStream *stream, const float *in, float *out, int frames);
/* The fixed delay of the output behind the input, in frames at the stream's
 * rate (1440 at 48 kHz); -1 for a null stream. */
QUELNIX_API int quelnix_stream_latency(const QuelnixStream *stream);
/* The latest 10-ms voice probability (the larger over the channels); 0
 * before the first frame and for a null stream. */
QUELNIX_API float quelnix_stream_vad(const QuelnixStream *stream);
/* Copies and removes up to `max_count` per-10-ms probabilities, oldest
 * first, from a ring of up to 1024 unread (when it is full, newer ones are
 * dropped); returns the count, or -1 on bad arguments. One thread may read
 * while another processes. */
QUELNIX_API int quelnix_stream_read_vad(QuelnixStream *stream, float *probabilities, int max_count);
/* Sets the attenuation limit (as in the options) from the next 10-ms frame
 * on. Returns 0, or -1 for a null stream or a NaN or too large limit (the
 * stream keeps its limit). */
QUELNIX_API int quelnix_stream_set_attenuation_limit(QuelnixStream *stream, float db);
/* Sets the gate threshold (0..1) and hold time (0..60000 ms) from the next
 * 10-ms frame on. Returns 0, or -1 for a null stream or values out of range. */
QUELNIX_API int quelnix_stream_set_gate(QuelnixStream *stream, float threshold, float hold_ms);
/* Switches every channel to the weights of `model` (null: the built-in
 * model; quelnix_model_builtin_int8() for its int8 form) from the next
 * 10-ms frame on, keeping the stream's state: no reset, no gap. A model
 * handle must outlive its use by the stream. Not to be called while another
 * thread runs quelnix_stream_process on the same stream. Never allocates for
 * the two built-in handles; another handle is parsed (and, the first time it
 * is used, scanned), which allocates. Returns 0, or -1 for a null stream or
 * a model that does not bind (the stream keeps its weights). */
QUELNIX_API int quelnix_stream_set_model(QuelnixStream *stream, DenoiserModel *model);
/* Releases a stream. Null is ignored. */
QUELNIX_API void quelnix_stream_destroy(QuelnixStream *stream);

/* Whole files with options: the route of the quelnix-denoise tool.
 *
 * quelnix_denoise_file reads a mono or stereo sound file (WAV, FLAC, Ogg,
 * AIFF, CAF, ... any format the sound-file library reads; "-" is standard
 * input, which a pipe first copies to a temporary file) at 8000 to 768000 Hz, denoises it
 * through a stream at its own rate and writes a file of the same rate,
 * channel count and length, time-aligned with the input. The output's
 * container is `type`, else the one its name's extension stands for (an
 * extension the library cannot write is an error naming it), else the
 * input's; its sample format is `sample_format`, else the input's where
 * the container holds it, else the nearest it does. Outputs are written as
 * the library's one writer does: a regular file (or one reached through a
 * link, a descriptor or another name of the input) changes only once the
 * whole run succeeded, keeping its mode and owner; a device or FIFO is
 * written directly; a file the caller could not open for writing is
 * refused. The VAD file, when asked for, is put in place together with the
 * output. Memory does not grow with the file. Returns 0, or -1 with the
 * reason in quelnix_get_error() (the system's reason after a colon). Runs
 * on the caller's thread; calls for different files may run at once. */
typedef struct QuelnixFileOptions {
    QuelnixStreamOptions stream; /* model, attenuation limit and gate, as for a stream */
    int mix_channels;            /* stereo: 0 = each channel on its own (default), 1 = the mono
                                    mix denoised and written to both channels */
    const char *type;            /* "wav", "flac", "ogg", "opus", "aiff", "caf", "mp3", "au", "w64",
                                    "rf64", ...; "same": the input's; null (default): from out_path's
                                    extension, else the input's */
    const char *sample_format;   /* "s16", "s24", "s32", "f32" or null (default): the input's */
    const char *vad_path;        /* null (default), or where to write one line per 10 ms frame,
                                    "seconds,probability" ("%.2f,%.6f"; stereo: the larger) */
    /* Optional, called on the caller's thread: each frame's voice-activity
     * probability in order (frame k starts at k * 0.01 s of the input; only
     * frames that hold input), and the frames done of the total (0 until an
     * input of unknown length ends). */
    void (*on_vad)(void *user, uint64_t frame_index, float probability);
    void (*on_progress)(void *user, uint64_t frames_done, uint64_t frames_total);
    void *user;
} QuelnixFileOptions;

/* What quelnix_denoise_file read: sample frames per channel, rate, channels. */
typedef struct QuelnixFileInfo {
    uint64_t frames;
    int sample_rate;
    int channels;
} QuelnixFileInfo;

/* Fills `options` with the defaults (those of quelnix_stream_options_init,
 * separate channels, format from the extension or the input, no VAD file,
 * no callbacks). Null is ignored. */
QUELNIX_API void quelnix_file_options_init(QuelnixFileOptions *options);
/* Denoises `in_path` into `out_path` as described above; null options mean
 * the defaults; `info` (or null) receives what was read, filled as soon as
 * the input is open. */
QUELNIX_API int quelnix_denoise_file(const char *in_path, const char *out_path, const QuelnixFileOptions *options,
                                     QuelnixFileInfo *info);

#ifdef __cplusplus
}
#endif

#endif
