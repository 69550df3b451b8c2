// quelnix-mkfeatures: makes noisy speech mixtures on the fly and writes, frame
// by frame, the features the library computes from them together with the
// training targets (band gains and voice activity).
//
// The mixture is one continuous stream built from segments of 4-12 s
// (mkfeatures_mixture.cpp): speech utterances with gaps, one or two noises
// (recorded or synthetic), random spectral tilt, reverberation on part of the
// speech, some speech-only, noise-only and digitally silent stretches. The
// noisy stream is filtered and analysed exactly as at run time (rnn_biquad
// with b_hp/a_hp, then rnn_compute_frame_features); the clean speech runs
// through a state of its own (same filter, rnn_frame_analysis) to give its
// band energies.
//
// Targets belong to the held frame: the gains the network outputs at frame n
// are applied to the spectrum analysed at frame n-1, so the record of frame n
// carries sqrt(Es/Ex) of frame n-1's analysis, clamped to [0, 1], with -1 where
// the band has no energy or lies above half the speech's original sample rate.
//
// Output file: a 64-byte header ("QXFEAT1", then int32 fields, see
// FeatureHeader) followed by records of 99 float32 values per frame:
// 65 features, 32 target gains, 1 voice-activity target (1, 0 or -1 for
// "don't care"), 1 flag that is 1 when the frame is judged silent (such frames
// skip the network at run time, so training drops them).
//
// Usage: quelnix-mkfeatures --speech speech.tsv --noise noise.tsv --split train|val
//                           --frames N --seed S --out FILE [--wav PREFIX]
//                           [--speech-only P] [--noise-only P] [--min-floor-gap DB]
//                           [--lowpass P] [--loud P]
// --speech-only and --noise-only set the shares of segments without noise and
// without speech (default 0.06 each);
// --min-floor-gap leaves out speech recordings whose own background lies less
// than DB below their loud frames (floor_gap_db of the manifest).
// --lowpass P low-passes the speech of a share P of the segments at a random
// edge of 4-20 kHz, and the noise, independently, with the same share;
// --loud P sets a share P of the segments loud, peaks at -6..0 dBFS
// (default 0 each).
// --wav also writes the noisy and the clean stream (float WAV at 48 kHz,
// 16-bit sample scale divided by 32768) for evaluation, and two oracle
// streams: PREFIX_oracle.wav, the noisy input with the ideal band gains of
// the held frame put through the library's own gain stage (comb filter, gain
// floor, interpolation) and synthesis, the ceiling of what a network of this
// design can reach; PREFIX_oracle_gains_only.wav, the same gains through the
// interpolation alone, without comb filter and gain floor.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "mkfeatures_mixture.h"

namespace {

constexpr int kRecordFloats = FEATURE_COUNT + BAND_COUNT + 2;

struct FeatureHeader {
    char magic[8];          // "QXFEAT1\0"
    int32_t record_floats;  // 99
    int32_t feature_count;  // 65
    int32_t band_count;     // 32
    int32_t seed;
    int64_t frame_count;
    char reserved[32];
};
static_assert(sizeof(FeatureHeader) == 64, "header is 64 bytes");

DenoiserState *new_state() {
    // Only the feature fields are used; the network part stays unbound.
    return (DenoiserState *)calloc(1, sizeof(DenoiserState));
}

// One output stream: float WAV, mono, 48 kHz, samples on the 16-bit scale
// divided by 32768.
struct WavOut {
    SndFilePtr file;
    std::vector<float> scaled;
    bool failed = false;
    bool open(const std::string &path) {
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file.reset(sf_open(path.c_str(), SFM_WRITE, &info));
        return file != nullptr;
    }
    void write(const float *x, int n) {
        scaled.resize((size_t)n);
        for (int i = 0; i < n; ++i) scaled[(size_t)i] = x[i] / 32768.0f;
        if (sf_writef_float(file.get(), scaled.data(), n) != n) failed = true;
    }
    // Finishes the file; false when a write or the close failed.
    bool close() {
        if (!file) return true;
        return sf_close(file.release()) == 0 && !failed;
    }
};

int usage() {
    fprintf(stderr,
            "usage: quelnix-mkfeatures --speech speech.tsv --noise noise.tsv --split train|val\n"
            "                          --frames N --seed S --out FILE [--wav PREFIX]\n"
            "                          [--speech-only P] [--noise-only P] [--min-floor-gap DB]\n"
            "                          [--lowpass P] [--loud P]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *speech_path = nullptr, *noise_path = nullptr, *out_path = nullptr, *wav_prefix = nullptr;
    std::string split = "train";
    long long frames_wanted = 100000;
    int seed = 1;
    double min_floor_gap = 0;
    Generator gen;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--speech")
            speech_path = argv[++i];
        else if (a == "--noise")
            noise_path = argv[++i];
        else if (a == "--out")
            out_path = argv[++i];
        else if (a == "--wav")
            wav_prefix = argv[++i];
        else if (a == "--split")
            split = argv[++i];
        else if (a == "--frames")
            frames_wanted = atoll(argv[++i]);
        else if (a == "--seed")
            seed = atoi(argv[++i]);
        else if (a == "--speech-only")
            gen.speech_only_share = atof(argv[++i]);
        else if (a == "--noise-only")
            gen.noise_only_share = atof(argv[++i]);
        else if (a == "--min-floor-gap")
            min_floor_gap = atof(argv[++i]);
        else if (a == "--lowpass")
            gen.lowpass_share = atof(argv[++i]);
        else if (a == "--loud")
            gen.loud_share = atof(argv[++i]);
        else
            return usage();
    }
    if (!speech_path || !noise_path || !out_path || frames_wanted <= 0 || !(gen.speech_only_share >= 0) ||
        !(gen.noise_only_share >= 0) || gen.speech_only_share + gen.noise_only_share > 0.97 ||
        !(gen.lowpass_share >= 0 && gen.lowpass_share <= 1) || !(gen.loud_share >= 0 && gen.loud_share <= 1))
        return usage();

    gen.rng = Rng((uint64_t)seed);
    if (!load_manifest(speech_path, split, gen.speech, min_floor_gap) || !load_manifest(noise_path, split, gen.noise) ||
        gen.speech.empty() || gen.noise.empty()) {
        fprintf(stderr, "quelnix-mkfeatures: no %s clips in the manifests\n", split.c_str());
        return 1;
    }
    gen.speech_pick.build(gen.speech);
    gen.noise_pick.build(gen.noise);

    FILE *out = fopen(out_path, "wb");
    if (!out) {
        fprintf(stderr, "quelnix-mkfeatures: cannot write %s\n", out_path);
        return 1;
    }
    FeatureHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    memcpy(hdr.magic, "QXFEAT1", 8);
    hdr.record_floats = kRecordFloats;
    hdr.feature_count = FEATURE_COUNT;
    hdr.band_count = BAND_COUNT;
    hdr.seed = seed;
    fwrite(&hdr, sizeof hdr, 1, out);

    WavOut wav_noisy, wav_clean, wav_oracle, wav_plain;
    if (wav_prefix) {
        if (!wav_noisy.open(std::string(wav_prefix) + "_noisy.wav") ||
            !wav_clean.open(std::string(wav_prefix) + "_clean.wav") ||
            !wav_oracle.open(std::string(wav_prefix) + "_oracle.wav") ||
            !wav_plain.open(std::string(wav_prefix) + "_oracle_gains_only.wav")) {
            fprintf(stderr, "quelnix-mkfeatures: cannot write %s_*.wav\n", wav_prefix);
            return 1;
        }
    }

    DenoiserState *noisy_st = new_state(), *clean_st = new_state(), *oracle_st = new_state(), *plain_st = new_state();
    if (!noisy_st || !clean_st || !oracle_st || !plain_st) return 1;
    float oracle_gain[BAND_COUNT];
    for (float &g : oracle_gain) g = 1.0f;

    // Band b spans bins eband[b] .. eband[b+2]; above this top frequency it
    // is out of the speech's recorded bandwidth.
    double band_top_hz[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) band_top_hz[b] = 50.0 * eband20ms[std::min(b + 2, BAND_COUNT + 1)];

    float prev_gain[BAND_COUNT];
    float prev_vad = 0.0f;
    for (float &g : prev_gain) g = -1.0f;
    std::vector<float> noisy, clean;
    std::vector<int> frame_rate;
    std::vector<float> record(kRecordFloats);
    long long written = 0;
    // Frame-energy history for the voice-activity target.
    while (written < frames_wanted) {
        gen.segment(noisy, clean, frame_rate);
        int frames = (int)frame_rate.size();
        // Clean-speech frame energies, to decide voice activity relative to the
        // loudest frame of the segment.
        std::vector<double> fe(frames, 0.0);
        double fmax = 0;
        for (int f = 0; f < frames; ++f) {
            double s = 0;
            for (int i = 0; i < FRAME_LEN; ++i) s += (double)clean[f * FRAME_LEN + i] * clean[f * FRAME_LEN + i];
            fe[f] = s / (double)FRAME_LEN;
            fmax = std::max(fmax, fe[f]);
        }
        std::vector<float> vad(frames, 0.0f);
        for (int f = 0; f < frames; ++f) {
            double rel = fe[f] > 0 ? 10.0 * std::log10(fe[f] / fmax) : -200.0;
            vad[f] = rel > -30.0 && fe[f] > 1.0 ? 1.0f : (rel < -40.0 || fe[f] < 0.1 ? 0.0f : -1.0f);
        }
        // Transitions are uncertain: mark two frames on each side "don't care".
        std::vector<float> vad_final = vad;
        for (int f = 1; f < frames; ++f) {
            if ((vad[f] == 1.0f) != (vad[f - 1] == 1.0f)) {
                for (int k = std::max(0, f - 2); k < std::min(frames, f + 2); ++k) vad_final[k] = -1.0f;
            }
        }
        for (int f = 0; f < frames && written < frames_wanted; ++f) {
            float xn[FRAME_LEN], xc[FRAME_LEN];
            rnn_biquad(xn, noisy_st->highpass_state, &noisy[(size_t)f * FRAME_LEN], b_hp, a_hp, FRAME_LEN);
            rnn_biquad(xc, clean_st->highpass_state, &clean[(size_t)f * FRAME_LEN], b_hp, a_hp, FRAME_LEN);
            ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS], Xc[SPECTRUM_BINS];
            float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], Ec[BAND_COUNT], features[FEATURE_COUNT];
            int silent = rnn_compute_frame_features(noisy_st, X, P, Ex, Ep, Exp, features, xn);
            rnn_frame_analysis(clean_st, Xc, Ec, xc);

            // The record of this frame: its features, the targets of the held
            // (previous) frame, and its silence flag.
            memcpy(record.data(), features, sizeof features);
            memcpy(record.data() + FEATURE_COUNT, prev_gain, sizeof prev_gain);
            record[FEATURE_COUNT + BAND_COUNT] = prev_vad;
            record[FEATURE_COUNT + BAND_COUNT + 1] = silent ? 1.0f : 0.0f;
            fwrite(record.data(), sizeof(float), kRecordFloats, out);
            ++written;

            if (wav_prefix) {
                // Ideal gains of the held frame through the library's gain
                // stage (comb filter, gain floor, interpolation), and through
                // the interpolation alone; silent frames pass the held
                // spectrum unchanged, as at run time.
                if (!silent) {
                    float g[BAND_COUNT];
                    memcpy(g, oracle_gain, sizeof g);
                    apply_band_gains(oracle_st, g, Ex);
                    float gf[SPECTRUM_BINS];
                    interp_band_gain(gf, oracle_gain);
                    for (int k = 0; k < SPECTRUM_BINS; ++k) {
                        plain_st->held_spectrum[k].r *= gf[k];
                        plain_st->held_spectrum[k].i *= gf[k];
                    }
                }
                float y[FRAME_LEN];
                frame_synthesis(oracle_st, y, oracle_st->held_spectrum);
                wav_oracle.write(y, FRAME_LEN);
                frame_synthesis(plain_st, y, plain_st->held_spectrum);
                wav_plain.write(y, FRAME_LEN);
                hold_frame(oracle_st, X, P, Ex, Ep, Exp);
                memcpy(plain_st->held_spectrum, X, sizeof X);
                for (int b = 0; b < BAND_COUNT; ++b)
                    oracle_gain[b] =
                        Ex[b] < 1e-2f ? 1.0f : (float)std::min(1.0, std::sqrt((double)Ec[b] / (double)Ex[b]));
            }

            // Targets of this frame's analysis, used with the next record.
            int rate = frame_rate[f];
            if (f > 0) rate = std::min(rate, frame_rate[f - 1]);
            for (int b = 0; b < BAND_COUNT; ++b) {
                float g;
                if (Ex[b] < 1e-2f || band_top_hz[b] > 0.5 * rate) {
                    g = -1.0f;
                } else {
                    g = (float)std::sqrt((double)Ec[b] / (double)Ex[b]);
                    g = std::min(1.0f, std::max(0.0f, g));
                }
                prev_gain[b] = g;
            }
            prev_vad = vad_final[f];
        }
        if (wav_prefix) {
            wav_noisy.write(noisy.data(), (int)noisy.size());
            wav_clean.write(clean.data(), (int)clean.size());
        }
    }
    hdr.frame_count = written;
    fseek(out, 0, SEEK_SET);
    fwrite(&hdr, sizeof hdr, 1, out);
    bool ok = fclose(out) == 0;
    if (!ok) fprintf(stderr, "quelnix-mkfeatures: cannot write %s\n", out_path);
    bool wav_ok = wav_noisy.close() & wav_clean.close() & wav_oracle.close() & wav_plain.close();
    if (!wav_ok) fprintf(stderr, "quelnix-mkfeatures: cannot write %s_*.wav\n", wav_prefix);
    free(noisy_st);
    free(clean_st);
    free(oracle_st);
    free(plain_st);
    return ok && wav_ok ? 0 : 1;
}
