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
 * outlive the state). Returns 0, or -1 when the model does not parse or bind.
 * Calling it again on a used state starts a new stream. */
QUELNIX_API int quelnix_init(DenoiserState *state, DenoiserModel *model);
/* Allocates and initialises a state; null on failure. */
QUELNIX_API DenoiserState *quelnix_create(DenoiserModel *model);
/* Releases a state from quelnix_create. */
QUELNIX_API void quelnix_destroy(DenoiserState *state);

/* Denoises one frame: reads 480 samples from `in`, writes 480 to `out` (which
 * may equal `in`). Returns the voice-activity probability in [0, 1]; 0 for a
 * frame judged silent. Never allocates, never fails. */
QUELNIX_API float quelnix_process_frame(DenoiserState *state, float *out, const float *in);

/* Model handles. None of them validates the blob: quelnix_init does.
 * from_buffer borrows the caller's bytes (kept valid by the caller);
 * from_file copies the whole of an open seekable stream (left open);
 * from_filename copies the file and keeps it open until released.
 * Each returns null on failure. */
QUELNIX_API DenoiserModel *quelnix_model_from_buffer(const void *bytes, int length);
QUELNIX_API DenoiserModel *quelnix_model_from_file(FILE *stream);
QUELNIX_API DenoiserModel *quelnix_model_from_filename(const char *path);
/* Releases a handle, after every state made from it is gone. Null is ignored. */
QUELNIX_API void quelnix_model_free(DenoiserModel *model);

/* Denoises a mono or stereo WAV file of any rate into a 16-bit PCM WAV file
 * of the same rate, channel count and length, time-aligned with the input.
 * Returns 0, or -1 with the reason in quelnix_get_error(). An existing file
 * at out_path is replaced only on success. */
QUELNIX_API int quelnix_process_file(const char *in_path, const char *out_path);
/* The calling thread's message of its last quelnix_process_file failure;
 * empty after a success or before any call. Never null. */
QUELNIX_API const char *quelnix_get_error(void);

#ifdef __cplusplus
}
#endif

#endif
