/* A client of the shared library, built twice: as it is, and with
 * QUELNIX_OVERRIDE, defining functions of its own under the names of
 * building blocks the library exports, as an unrelated application might.
 * The library must keep calling its own: both builds print the same digest
 * of the denoised output and the same voice-activity maximum, and the
 * application's functions are never reached from inside the library. */
#define _DEFAULT_SOURCE /* M_PI */
#include <math.h>
#include <quelnix.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef QUELNIX_OVERRIDE
static int foreign_calls;

void rnn_biquad(float *y, float mem[2], const float *x, const float *b, const float *a, int n) {
    (void)mem, (void)b, (void)a;
    foreign_calls++;
    for (int i = 0; i < n; i++) y[i] = 0.5f * x[i];
}

void rnn_compute_activation_c(float *out, const float *in, int value_count, int act_kind) {
    (void)in, (void)act_kind;
    foreign_calls++;
    for (int i = 0; i < value_count; i++) out[i] = 0.0f;
}

void rnn_pitch_xcorr(const float *x, const float *y, float *out, int len, int max_pitch) {
    (void)x, (void)y, (void)len;
    foreign_calls++;
    for (int i = 0; i < max_pitch; i++) out[i] = 0.0f;
}
#endif

int main(void) {
    enum { FRAMES = 300, N = 480 };
    DenoiserState *st = quelnix_create(NULL);
    if (st == NULL) return 2;
    /* Voiced syllables (harmonics of a gliding pitch, 220 ms on, 80 ms off)
     * over a little white noise: the network runs and its gains vary. */
    uint32_t seed = 1, digest = 2166136261u;
    float in[N], out[N], vad_max = 0;
    double phase = 0;
    for (int f = 0; f < FRAMES; f++) {
        for (int i = 0; i < N; i++) {
            double t = (f * N + i) / 48000.0, syllable = fmod(t, 0.3);
            double env = syllable < 0.22 ? sin(M_PI * syllable / 0.22) : 0.0, voiced = 0;
            phase += 2 * M_PI * (140.0 + 30.0 * sin(2 * M_PI * 0.7 * t)) / 48000.0;
            for (int h = 1; h <= 20; h++) voiced += sin(h * phase) / h;
            seed = seed * 1664525u + 1013904223u;
            double noise = ((double)(seed >> 8) / (1 << 23) - 1.0) * 300.0;
            in[i] = (float)(6000.0 * env * voiced + noise);
        }
        float vad = quelnix_process_frame(st, out, in);
        if (vad > vad_max) vad_max = vad;
        unsigned char bytes[sizeof out];
        memcpy(bytes, out, sizeof out);
        for (size_t k = 0; k < sizeof bytes; k++) digest = (digest ^ bytes[k]) * 16777619u;
    }
    quelnix_destroy(st);
    printf("digest %08x vad max %.9g\n", (unsigned)digest, vad_max);
#ifdef QUELNIX_OVERRIDE
    if (foreign_calls != 0) {
        fprintf(stderr, "the library called the application's functions %d times\n", foreign_calls);
        return 1;
    }
#endif
    return 0;
}
