// Framing around the spectrum: the input high-pass filter, the windowed
// 960-sample analysis and the synthesis by inverse transform, window and
// overlap-add. Window, transform and overlap-add together reproduce the
// filtered input one frame later because the window is power-complementary.
#include "denoise/framing.h"
#include "denoise/state.h"
#include "dsp/bands.h"
#include "dsp/fft.h"
#include "dsp/tables.h"

// z^-1 and z^-2 coefficients of (1 - 2 z^-1 + z^-2) / (1 - 1.99599 z^-1 + 0.996 z^-2):
// a DC-blocking high-pass, within 0.2 dB of unity from 40 Hz up.
extern const float b_hp[2] = {-2.0f, 1.0f};
extern const float a_hp[2] = {-1.99599f, 0.996f};

extern "C" void rnn_biquad(float *y, float mem[2], const float *x, const float *b, const float *a, int n) {
    // Transposed direct form II. The memory updates are evaluated in double
    // and rounded once, which keeps the pole pair near z = 1 well behaved.
    for (int i = 0; i < n; ++i) {
        const float xi = x[i];  // y may alias x
        const float yi = xi + mem[0];
        mem[0] = (float)(((double)b[0] * xi - (double)a[0] * yi) + (double)mem[1]);
        mem[1] = (float)((double)b[1] * xi - (double)a[1] * yi);
        y[i] = yi;
    }
}

namespace {

// Applies the full 960-sample window W[i] = W[959 - i] = rnn_half_window[i].
inline void apply_window(float *t) {
    for (int i = 0; i < FRAME_LEN; ++i) {
        t[i] = t[i] * rnn_half_window[i];
        t[WINDOW_LEN - 1 - i] = t[WINDOW_LEN - 1 - i] * rnn_half_window[i];
    }
}

}  // namespace

extern "C" void rnn_frame_analysis(DenoiserState *st, ComplexF *X, float *Ex, const float *x) {
    float frame[WINDOW_LEN];
    memcpy(frame, st->prev_input, sizeof st->prev_input);
    memcpy(frame + FRAME_LEN, x, FRAME_LEN * sizeof(float));
    memcpy(st->prev_input, x, FRAME_LEN * sizeof(float));
    apply_window(frame);

    ComplexF in[WINDOW_LEN];
    ComplexF out[WINDOW_LEN];
    for (int i = 0; i < WINDOW_LEN; ++i) in[i] = ComplexF{frame[i], 0.0f};
    rnn_fft_c(&rnn_kfft, in, out);
    memcpy(X, out, SPECTRUM_BINS * sizeof(ComplexF));
    compute_band_energy(Ex, X);
}

void frame_synthesis(DenoiserState *st, float *out, const ComplexF *spectrum) {
    // Hermitian extension: the inverse of E is real.
    ComplexF ext[WINDOW_LEN];
    memcpy(ext, spectrum, SPECTRUM_BINS * sizeof(ComplexF));
    for (int k = 1; k < FRAME_LEN; ++k) ext[WINDOW_LEN - k] = ComplexF{spectrum[k].r, -spectrum[k].i};

    // The forward transform read backwards (index n -> 960 - n) and scaled
    // by 960 is the inverse transform.
    ComplexF y[WINDOW_LEN];
    rnn_fft_c(&rnn_kfft, ext, y);
    float t[WINDOW_LEN];
    t[0] = (float)WINDOW_LEN * y[0].r;
    for (int n = 1; n < WINDOW_LEN; ++n) t[n] = (float)WINDOW_LEN * y[WINDOW_LEN - n].r;

    apply_window(t);
    for (int n = 0; n < FRAME_LEN; ++n) out[n] = st->overlap_tail[n] + t[n];
    memcpy(st->overlap_tail, t + FRAME_LEN, FRAME_LEN * sizeof(float));
}
