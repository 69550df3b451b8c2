// The gain stage after the network: comb filter, gain floor and per-bin
// gains on the held spectrum.
#include "denoise/gain.h"

#include "denoise/features.h"
#include "dsp/bands.h"

// Suppresses noise in the held spectrum with the network's band gains g
// (raised in place to the gain floor). Ex are the band energies of the frame
// now being analysed, the one the next gains will act on.
void apply_band_gains(DenoiserState *st, float *g, const float *Ex) {
    // The comb filter sees the network's own gains, before the floor.
    rnn_pitch_filter(st->held_spectrum, st->held_pitch_spectrum, st->held_band_energy, st->held_pitch_energy,
                     st->held_band_corr, g);

    for (int i = 0; i < BAND_COUNT; i++) {
        float lower = 0.6f * st->gain_floor[i];
        g[i] = g[i] > lower ? g[i] : lower;
        // Carry the gain over to the next frame rescaled by the energy ratio
        // of the frame it acts on now to the frame it will act on next.
        double t = ((double)st->held_band_energy[i] + 0.001) * (double)g[i] / ((double)Ex[i] + 0.001);
        st->gain_floor[i] = t > 1 ? 1.0f : (float)t;
    }

    float gf[SPECTRUM_BINS];
    interp_band_gain(gf, g);
    for (int k = 0; k < SPECTRUM_BINS; k++) {
        st->held_spectrum[k].r = st->held_spectrum[k].r * gf[k];
        st->held_spectrum[k].i = st->held_spectrum[k].i * gf[k];
    }
}

// The frame just analysed becomes the held one, for silent and non-silent
// frames alike.
void hold_frame(DenoiserState *st, const ComplexF *X, const ComplexF *P, const float *Ex, const float *Ep,
                const float *Exp) {
    memcpy(st->held_spectrum, X, sizeof st->held_spectrum);
    memcpy(st->held_pitch_spectrum, P, sizeof st->held_pitch_spectrum);
    memcpy(st->held_band_energy, Ex, sizeof st->held_band_energy);
    memcpy(st->held_pitch_energy, Ep, sizeof st->held_pitch_energy);
    memcpy(st->held_band_corr, Exp, sizeof st->held_band_corr);
}
