// Records and building blocks shared by the library's units. Not installed.
//
// Every record is plain data with its fields in a fixed order; pointers in
// records never own their targets (the one owner is DenoiserModel).
// Weight pointers may be misaligned (blob arrays start at any byte), so the
// kernels read them through load helpers, never by plain dereference.
#ifndef QUELNIX_INTERNAL_H
#define QUELNIX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quelnix.h"

#define QX_EXPORT __attribute__((visibility("default")))

enum {
    SAMPLE_RATE = 48000,
    FRAME_LEN = 480,
    WINDOW_LEN = 960,
    SPECTRUM_BINS = 481,
    BAND_COUNT = 32,
    FEATURE_COUNT = 65,
    PITCH_MIN_LAG = 60,
    PITCH_MAX_LAG = 768,
    PITCH_HISTORY_LEN = 1728,
};

struct ComplexF {
    float r;
    float i;
};

// ---------------------------------------------------------------- engine

enum ActivationKind {
    Identity = 0,
    Sigmoid = 1,
    Tanh = 2,
    Relu = 3,
    Softmax = 4,
    Swish = 5,
};

// Kind codes of weight arrays.
enum {
    KIND_F32 = 0,
    KIND_I32 = 1,
    KIND_I8 = 3,
};

struct MatrixLayer {
    const float *bias_vec;
    const float *subias_vec;
    const int8_t *weights_i8;
    const float *weights_f32;
    const int32_t *block_index;
    const float *diag_vec;
    const float *scale_vec;
    int32_t input_count;
    int32_t output_count;
};

struct Conv2dWeights {
    const float *bias_vec;
    const float *weights_f32;
    int32_t channels_in;
    int32_t channels_out;
    int32_t time_taps;
    int32_t height_taps;
};

struct WeightEntry {
    const char *label;
    int32_t kind;
    int32_t byte_count;
    const void *content;
};

// Unaligned-safe loads of weight data.
static inline float load_f32(const float *p) {
    float v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline int32_t load_i32(const int32_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// --------------------------------------------------------------- network

struct DenoiseNetwork {
    MatrixLayer conv1_layer;
    MatrixLayer conv2_layer;
    MatrixLayer gru1_input_layer;
    MatrixLayer gru1_recurrent_layer;
    MatrixLayer gru2_input_layer;
    MatrixLayer gru2_recurrent_layer;
    MatrixLayer gru3_input_layer;
    MatrixLayer gru3_recurrent_layer;
    MatrixLayer dense_out_layer;
    MatrixLayer vad_dense_layer;
};

enum {
    CONV1_OUT = 128,
    CONV2_OUT = 384,
    GRU_SIZE = 384,
    JOINED_SIZE = CONV2_OUT + 3 * GRU_SIZE,
};

struct NetworkState {
    float conv1_history[2 * FEATURE_COUNT];
    float conv2_history[2 * CONV1_OUT];
    float gru1_hidden[GRU_SIZE];
    float gru2_hidden[GRU_SIZE];
    float gru3_hidden[GRU_SIZE];
};

// ------------------------------------------------------------------- FFT

struct FftPlan {
    int32_t size;
    float norm_scale;
    int32_t twiddle_shift;
    int16_t stage_table[16];
    const int32_t *reorder_table;
    const ComplexF *twiddle_table;
    const void *platform_data;
};

// ------------------------------------------------------------ the state

struct DenoiserState {
    DenoiseNetwork network;
    int32_t impl_select;
    float prev_input[FRAME_LEN];
    float overlap_tail[FRAME_LEN];
    float pitch_history[PITCH_HISTORY_LEN];
    float prev_pitch_gain;
    int32_t prev_pitch_period;
    float highpass_state[2];
    float gain_floor[BAND_COUNT];
    NetworkState net_state;
    ComplexF held_spectrum[SPECTRUM_BINS];
    ComplexF held_pitch_spectrum[SPECTRUM_BINS];
    float held_band_energy[BAND_COUNT];
    float held_pitch_energy[BAND_COUNT];
    float held_band_corr[BAND_COUNT];
};

struct DenoiserModel {
    const void *borrowed_bytes;
    void *owned_bytes;
    int32_t byte_len;
    FILE *source_file;
};

extern "C" {

// Constant tables.
QX_EXPORT extern const int32_t eband20ms[BAND_COUNT + 2];
QX_EXPORT extern const float rnn_half_window[FRAME_LEN];
QX_EXPORT extern const float rnn_dct_table[BAND_COUNT * BAND_COUNT];
QX_EXPORT extern const FftPlan rnn_kfft;
QX_EXPORT extern const WeightEntry quelnix_arrays[];

// Framing.
QX_EXPORT void rnn_biquad(float *y, float mem[2], const float *x, const float *b, const float *a, int n);
QX_EXPORT void rnn_frame_analysis(DenoiserState *st, ComplexF *X, float *Ex, const float *x);

// Features and pitch filter.
QX_EXPORT int rnn_compute_frame_features(DenoiserState *st, ComplexF *X, ComplexF *P, float *Ex, float *Ep,
                                         float *Exp, float *features, const float *x);
QX_EXPORT void rnn_pitch_filter(ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                                const float *Exp, const float *g);

// Pitch analysis and linear prediction.
QX_EXPORT void rnn_pitch_downsample(float *const *channels, float *out, int len, int channel_count);
QX_EXPORT void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch);
QX_EXPORT int rnn_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n);
QX_EXPORT void rnn_lpc(float *lpc, const float *ac, int p);
QX_EXPORT void rnn_pitch_search(const float *x, const float *y, int len, int max_pitch, int *pitch);
QX_EXPORT float rnn_remove_doubling(float *x, int maxperiod, int minperiod, int n, int *period, int prev_period,
                                    float prev_gain);

// FFT.
QX_EXPORT FftPlan *rnn_fft_alloc_twiddles(int n, void *memory, size_t *memory_length, const FftPlan *base,
                                          int arch);
QX_EXPORT FftPlan *rnn_fft_alloc(int n, void *memory, size_t *memory_length, int arch);
QX_EXPORT void rnn_fft_free(const FftPlan *plan, int arch);
QX_EXPORT int rnn_fft_alloc_arch_c(FftPlan *plan);
QX_EXPORT void rnn_fft_free_arch_c(FftPlan *plan, int arch);
QX_EXPORT void rnn_fft_impl(const FftPlan *plan, ComplexF *data);
QX_EXPORT void rnn_fft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out);
QX_EXPORT void rnn_ifft_c(const FftPlan *plan, const ComplexF *in, ComplexF *out);
// Plans in caller memory: the size query reports the bytes for the record
// and its tables (reorder table, and the twiddle table unless a base plan
// lends one), and creation places all of them in the caller's block, which
// must be aligned like a pointer. Such a plan holds no heap memory: never
// pass it to rnn_fft_free; it is given back by releasing the block, after
// every plan that borrows its twiddles. Lengths whose factorisation needs 8
// or more stages, or with a prime factor above 5, are refused (null).

// Engine.
QX_EXPORT void rnn_compute_linear_c(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind);
QX_EXPORT void rnn_compute_generic_dense(const MatrixLayer *matrix, float *out, const float *in, int act_kind,
                                         int arch);
QX_EXPORT void rnn_compute_generic_gru(const MatrixLayer *input_matrix, const MatrixLayer *recurrent_matrix,
                                       float *hidden, const float *in, int arch);
QX_EXPORT void rnn_compute_glu(const MatrixLayer *matrix, float *out, const float *in);
QX_EXPORT void rnn_compute_generic_conv1d(const MatrixLayer *matrix, float *out, float *history, const float *in,
                                          int frame_size, int act_kind, int arch);
QX_EXPORT void rnn_compute_conv2d_c(const Conv2dWeights *filter, float *out, float *history, const float *in,
                                    int out_height, int channel_stride, int act_kind);
QX_EXPORT int rnn_conv2d_init(Conv2dWeights *conv, const WeightEntry *list, const char *bias_name,
                              const char *f32_name, int channels_in, int channels_out, int time_taps,
                              int height_taps);

// Model container, binding, evaluation.
QX_EXPORT int rnn_parse_weights(WeightEntry **list_out, const void *blob, int blob_len);
QX_EXPORT int rnn_linear_init(MatrixLayer *layer, const WeightEntry *list, const char *bias_name,
                              const char *subias_name, const char *i8_name, const char *f32_name,
                              const char *index_name, const char *diag_name, const char *scale_name,
                              int input_count, int output_count);
QX_EXPORT int init_quelnix(DenoiseNetwork *network, const WeightEntry *list);
QX_EXPORT void compute_rnn(const DenoiseNetwork *network, NetworkState *net_state, float *gains, float *vad,
                           const float *features, int impl_select);

}  // extern "C"

// ------------------------------------------------- hidden helpers (C++)

// Band layout (bands.cpp).
void compute_band_energy(float *bandE, const ComplexF *X);
void band_cross_energy(float *bandC, const ComplexF *X, const ComplexF *P);
void interp_band_gain(float *g, const float *bandE);

// Framing (framing.cpp): high-pass coefficients and the synthesis step.
extern const float b_hp[2];
extern const float a_hp[2];
void frame_synthesis(DenoiserState *st, float *out, const ComplexF *spectrum);

// Gain stage after the network (denoise.cpp): pitch filter, gain floor and
// per-bin gains applied to the held spectrum; g is raised in place.
void apply_band_gains(DenoiserState *st, float *g, const float *Ex);
// The current frame's spectra and band values become the held ones.
void hold_frame(DenoiserState *st, const ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                const float *Exp);

// Matrix-product variants (nnet_default.cpp): LINEAR_AVX2 runs the AVX2
// kernels (float and int8) when the processor has AVX2, else the SSE2 ones; the results
// are bit-identical. rnn_compute_linear_c uses the widest available.
enum { LINEAR_SSE2 = 0, LINEAR_AVX2 = 1 };
void rnn_compute_linear_variant(const MatrixLayer *matrix, float *out, const float *in, int variant);

#endif
