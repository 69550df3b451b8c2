// The denoiser core: the state and model records and the units of the
// frame path (denoise.cpp, framing.cpp, bands.cpp, features.cpp,
// model_handles.cpp), with the constant tables they read
// (quelnix_tables.cpp). Not installed.
#ifndef QUELNIX_DENOISE_H
#define QUELNIX_DENOISE_H

#include "dsp/fft.h"
#include "engine/rnn.h"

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
    // 1 once a quelnix_init has found every float array the network reads
    // finite; a handle's bytes never change, so later states skip the scan.
    // Read and written atomically: states may be made from one handle on
    // several threads at once.
    int32_t floats_checked;
};

extern "C" {

// quelnix_tables.cpp.
QX_EXPORT extern const int32_t eband20ms[BAND_COUNT + 2];
QX_EXPORT extern const float rnn_half_window[FRAME_LEN];
QX_EXPORT extern const float rnn_dct_table[BAND_COUNT * BAND_COUNT];
QX_EXPORT extern const FftPlan rnn_kfft;

// framing.cpp.
QX_EXPORT void rnn_biquad(float *y, float mem[2], const float *x, const float *b, const float *a, int n);
QX_EXPORT void rnn_frame_analysis(DenoiserState *st, ComplexF *X, float *Ex, const float *x);

// features.cpp: frame features and the pitch filter.
QX_EXPORT int rnn_compute_frame_features(DenoiserState *st, ComplexF *X, ComplexF *P, float *Ex, float *Ep, float *Exp,
                                         float *features, const float *x);
QX_EXPORT void rnn_pitch_filter(ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep, const float *Exp,
                                const float *g);

}  // extern "C"

// bands.cpp: band layout.
void compute_band_energy(float *bandE, const ComplexF *X);
void band_cross_energy(float *bandC, const ComplexF *X, const ComplexF *P);
void interp_band_gain(float *g, const float *bandE);

// framing.cpp: high-pass coefficients and the synthesis step.
extern const float b_hp[2];
extern const float a_hp[2];
void frame_synthesis(DenoiserState *st, float *out, const ComplexF *spectrum);

// denoise.cpp: the gain stage after the network: pitch filter, gain floor
// and per-bin gains applied to the held spectrum; g is raised in place.
void apply_band_gains(DenoiserState *st, float *g, const float *Ex);
// The current frame's spectra and band values become the held ones.
void hold_frame(DenoiserState *st, const ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                const float *Exp);

// denoise.cpp: a frame in two halves around the network, for the single and
// the many-state calls. The analysis reads the 480 input samples (before any
// output is written, so out may alias in), filters them and computes the
// frame's spectra, band values and features; it returns whether the frame is
// silent. The finish applies the network's gains g (null for a silent
// frame, which skips the gain stage), writes the 480 output samples and
// holds the frame.
struct FrameData {
    ComplexF X[SPECTRUM_BINS];
    ComplexF P[SPECTRUM_BINS];
    float Ex[BAND_COUNT];
    float Ep[BAND_COUNT];
    float Exp[BAND_COUNT];
    float features[FEATURE_COUNT];
};
int analyse_frame(DenoiserState *st, FrameData *frame, const float *in);
// Binds the network of `st` to the layers of `model` (null: the built-in
// one), leaving the rest of the state, its recurrent memory included, as it
// is. Returns 0, or -1 with the reason as the thread's message and `st`
// unchanged. No allocation for the built-in model and its int8 form.
int bind_state_network(DenoiserState *st, DenoiserModel *model);
void finish_frame(DenoiserState *st, float *out, const FrameData *frame, float *g);

// model_handles.cpp: the handle of quelnix_model_builtin_int8, and the
// binding of the built-in arrays without the float weights of the layers
// that carry int8 ones (0, or 1 when the list does not bind).
bool is_builtin_int8(const DenoiserModel *model);
int init_builtin_int8(DenoiseNetwork *network);

#endif
