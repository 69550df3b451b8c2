// quelnix-mkfeatures: makes noisy speech mixtures on the fly and writes, frame
// by frame, the features the library computes from them together with the
// training targets (band gains and voice activity).
//
// The mixture is one continuous stream built from segments of 4-12 s
// (mixture.cpp): speech utterances with gaps, one or two noises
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
//                           [--lowpass P] [--loud P] [--cut P] [--high-snr P] [--dither P]
//                           [--tones P]
// --speech-only and --noise-only set the shares of segments without noise and
// without speech (default 0.06 each);
// --min-floor-gap leaves out speech recordings whose own background lies less
// than DB below their loud frames (floor_gap_db of the manifest).
// --lowpass P low-passes the speech of a share P of the segments at a random
// edge of 4-20 kHz, and the noise, independently, with the same share;
// --loud P sets a share P of the segments loud, peaks at -6..0 dBFS
// (default 0 each); --cut P starts a share P of the utterances, and ends
// another share P, at a random point inside the clip with a hard edge
// (default 0); --high-snr P mixes a share P of the segments at 30-80 dB
// instead of -5-30 dB (default 0); --dither P rounds the noisy stream of a
// share P of the segments to 16-bit integers with one step of triangular
// dither (default 0); --tones P makes a share P of the noises synthetic
// tones: steady notes, beeps, chords and bells (default 0).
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

#include "base/owned.h"
#include "denoise/features.h"
#include "denoise/framing.h"
#include "denoise/gain.h"
#include "denoise/state.h"
#include "dsp/bands.h"
#include "dsp/tables.h"
#include "mixture.h"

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

// The command line, as given.
struct Options {
    const char *speech_path = nullptr;
    const char *noise_path = nullptr;
    const char *out_path = nullptr;
    const char *wav_prefix = nullptr;
    std::string split = "train";
    long long frames_wanted = 100000;
    int seed = 1;
    double min_floor_gap = 0;
    double speech_only_share = 0;
    double noise_only_share = 0;
    double lowpass_share = 0;
    double loud_share = 0;
    double cut_share = 0;
    double high_snr_share = 0;
    double dither_share = 0;
    double tones_share = 0;
};

// Fills opts from the command line; false when it is malformed or a value is
// out of range. The mixture shares start from the generator's defaults.
bool parse_options(int argc, char **argv, Options &opts) {
    const Generator defaults;
    opts.speech_only_share = defaults.speech_only_share;
    opts.noise_only_share = defaults.noise_only_share;
    opts.lowpass_share = defaults.lowpass_share;
    opts.loud_share = defaults.loud_share;
    opts.cut_share = defaults.cut_share;
    opts.high_snr_share = defaults.high_snr_share;
    opts.dither_share = defaults.dither_share;
    opts.tones_share = defaults.tones_share;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--speech")
            opts.speech_path = v;
        else if (a == "--noise")
            opts.noise_path = v;
        else if (a == "--out")
            opts.out_path = v;
        else if (a == "--wav")
            opts.wav_prefix = v;
        else if (a == "--split")
            opts.split = v;
        else if (a == "--frames")
            opts.frames_wanted = atoll(v);
        else if (a == "--seed")
            opts.seed = atoi(v);
        else if (a == "--speech-only")
            opts.speech_only_share = atof(v);
        else if (a == "--noise-only")
            opts.noise_only_share = atof(v);
        else if (a == "--min-floor-gap")
            opts.min_floor_gap = atof(v);
        else if (a == "--lowpass")
            opts.lowpass_share = atof(v);
        else if (a == "--loud")
            opts.loud_share = atof(v);
        else if (a == "--cut")
            opts.cut_share = atof(v);
        else if (a == "--high-snr")
            opts.high_snr_share = atof(v);
        else if (a == "--dither")
            opts.dither_share = atof(v);
        else if (a == "--tones")
            opts.tones_share = atof(v);
        else
            return false;
    }
    return opts.speech_path && opts.noise_path && opts.out_path && opts.frames_wanted > 0 &&
           opts.speech_only_share >= 0 && opts.noise_only_share >= 0 &&
           opts.speech_only_share + opts.noise_only_share <= 0.97 &&
           (opts.lowpass_share >= 0 && opts.lowpass_share <= 1) && (opts.loud_share >= 0 && opts.loud_share <= 1) &&
           (opts.cut_share >= 0 && opts.cut_share <= 1) && (opts.high_snr_share >= 0 && opts.high_snr_share <= 1) &&
           (opts.dither_share >= 0 && opts.dither_share <= 1) && (opts.tones_share >= 0 && opts.tones_share <= 1);
}

// Loads the manifests into gen and seeds it; false (after saying so) when
// the split has no speech or no noise.
bool setup_generator(const Options &opts, Generator &gen) {
    gen.speech_only_share = opts.speech_only_share;
    gen.noise_only_share = opts.noise_only_share;
    gen.lowpass_share = opts.lowpass_share;
    gen.loud_share = opts.loud_share;
    gen.cut_share = opts.cut_share;
    gen.high_snr_share = opts.high_snr_share;
    gen.dither_share = opts.dither_share;
    gen.tones_share = opts.tones_share;
    gen.rng = Rng((uint64_t)opts.seed);
    if (!load_manifest(opts.speech_path, opts.split, gen.speech, opts.min_floor_gap) ||
        !load_manifest(opts.noise_path, opts.split, gen.noise) || gen.speech.empty() || gen.noise.empty()) {
        fprintf(stderr, "quelnix-mkfeatures: no %s clips in the manifests\n", opts.split.c_str());
        return false;
    }
    gen.speech_pick.build(gen.speech);
    gen.noise_pick.build(gen.noise);
    return true;
}

// The feature file and, with --wav, the four evaluation streams.
struct Outputs {
    FilePtr features;
    FeatureHeader header;
    WavOut noisy, clean, oracle, plain;
};

// Creates the feature file with a provisional header (frame count 0) and the
// WAV files; false (after saying so) when one cannot be created.
bool open_outputs(const Options &opts, Outputs &outs) {
    outs.features.reset(fopen(opts.out_path, "wb"));
    if (!outs.features) {
        fprintf(stderr, "quelnix-mkfeatures: cannot write %s\n", opts.out_path);
        return false;
    }
    FeatureHeader &hdr = outs.header;
    memset(&hdr, 0, sizeof hdr);
    memcpy(hdr.magic, "QXFEAT1", 8);
    hdr.record_floats = kRecordFloats;
    hdr.feature_count = FEATURE_COUNT;
    hdr.band_count = BAND_COUNT;
    hdr.seed = opts.seed;
    fwrite(&hdr, sizeof hdr, 1, outs.features.get());

    if (opts.wav_prefix) {
        const std::string prefix = opts.wav_prefix;
        if (!outs.noisy.open(prefix + "_noisy.wav") || !outs.clean.open(prefix + "_clean.wav") ||
            !outs.oracle.open(prefix + "_oracle.wav") || !outs.plain.open(prefix + "_oracle_gains_only.wav")) {
            fprintf(stderr, "quelnix-mkfeatures: cannot write %s_*.wav\n", opts.wav_prefix);
            return false;
        }
    }
    return true;
}

// Voice-activity target of each frame of a segment (1, 0, or -1 for "don't
// care"), from the clean speech's frame energies relative to the loudest
// frame of the segment.
std::vector<float> voice_activity_targets(const std::vector<float> &clean, int frames) {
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
    return vad_final;
}

// One frame's analysis of the noisy and the clean stream.
struct FrameAnalysis {
    ComplexF X[SPECTRUM_BINS], P[SPECTRUM_BINS], Xc[SPECTRUM_BINS];
    float Ex[BAND_COUNT], Ep[BAND_COUNT], Exp[BAND_COUNT], Ec[BAND_COUNT], features[FEATURE_COUNT];
    int silent;
};

// Everything carried from frame to frame: the analysis states, the targets
// of the held frame and the oracle streams' gains.
struct Mixer {
    // Only the feature fields of the states are used; the network part stays
    // unbound.
    StatePtr noisy_st, clean_st, oracle_st, plain_st;
    float oracle_gain[BAND_COUNT];
    // Band b spans bins eband[b] .. eband[b+2]; above this top frequency it
    // is out of the speech's recorded bandwidth.
    double band_top_hz[BAND_COUNT];
    float prev_gain[BAND_COUNT];
    float prev_vad = 0.0f;
    std::vector<float> record = std::vector<float>(kRecordFloats);

    // False when a state cannot be allocated.
    bool init() {
        noisy_st.reset((DenoiserState *)calloc(1, sizeof(DenoiserState)));
        clean_st.reset((DenoiserState *)calloc(1, sizeof(DenoiserState)));
        oracle_st.reset((DenoiserState *)calloc(1, sizeof(DenoiserState)));
        plain_st.reset((DenoiserState *)calloc(1, sizeof(DenoiserState)));
        if (!noisy_st || !clean_st || !oracle_st || !plain_st) return false;
        for (float &g : oracle_gain) g = 1.0f;
        for (int b = 0; b < BAND_COUNT; ++b) band_top_hz[b] = 50.0 * eband20ms[std::min(b + 2, BAND_COUNT + 1)];
        for (float &g : prev_gain) g = -1.0f;
        return true;
    }

    void analyse(FrameAnalysis &a, const float *noisy, const float *clean) {
        float xn[FRAME_LEN], xc[FRAME_LEN];
        rnn_biquad(xn, noisy_st->highpass_state, noisy, b_hp, a_hp, FRAME_LEN);
        rnn_biquad(xc, clean_st->highpass_state, clean, b_hp, a_hp, FRAME_LEN);
        a.silent = rnn_compute_frame_features(noisy_st.get(), a.X, a.P, a.Ex, a.Ep, a.Exp, a.features, xn);
        rnn_frame_analysis(clean_st.get(), a.Xc, a.Ec, xc);
    }

    // Writes the record of this frame: its features, the targets of the held
    // (previous) frame, and its silence flag.
    void write_record(const FrameAnalysis &a, FILE *out) {
        memcpy(record.data(), a.features, sizeof a.features);
        memcpy(record.data() + FEATURE_COUNT, prev_gain, sizeof prev_gain);
        record[FEATURE_COUNT + BAND_COUNT] = prev_vad;
        record[FEATURE_COUNT + BAND_COUNT + 1] = a.silent ? 1.0f : 0.0f;
        fwrite(record.data(), sizeof(float), kRecordFloats, out);
    }

    // Ideal gains of the held frame through the library's gain stage (comb
    // filter, gain floor, interpolation), and through the interpolation
    // alone; silent frames pass the held spectrum unchanged, as at run time.
    void oracle_frame(FrameAnalysis &a, WavOut &wav_oracle, WavOut &wav_plain) {
        if (!a.silent) {
            float g[BAND_COUNT];
            memcpy(g, oracle_gain, sizeof g);
            apply_band_gains(oracle_st.get(), g, a.Ex);
            float gf[SPECTRUM_BINS];
            interp_band_gain(gf, oracle_gain);
            for (int k = 0; k < SPECTRUM_BINS; ++k) {
                plain_st->held_spectrum[k].r *= gf[k];
                plain_st->held_spectrum[k].i *= gf[k];
            }
        }
        float y[FRAME_LEN];
        frame_synthesis(oracle_st.get(), y, oracle_st->held_spectrum);
        wav_oracle.write(y, FRAME_LEN);
        frame_synthesis(plain_st.get(), y, plain_st->held_spectrum);
        wav_plain.write(y, FRAME_LEN);
        hold_frame(oracle_st.get(), a.X, a.P, a.Ex, a.Ep, a.Exp);
        memcpy(plain_st->held_spectrum, a.X, sizeof a.X);
        for (int b = 0; b < BAND_COUNT; ++b)
            oracle_gain[b] =
                a.Ex[b] < 1e-2f ? 1.0f : (float)std::min(1.0, std::sqrt((double)a.Ec[b] / (double)a.Ex[b]));
    }

    // Targets of this frame's analysis, used with the next record; rate is
    // the lowest original speech rate of this frame and the one before.
    void hold_targets(const FrameAnalysis &a, int rate, float vad) {
        for (int b = 0; b < BAND_COUNT; ++b) {
            float g;
            if (a.Ex[b] < 1e-2f || band_top_hz[b] > 0.5 * rate) {
                g = -1.0f;
            } else {
                g = (float)std::sqrt((double)a.Ec[b] / (double)a.Ex[b]);
                g = std::min(1.0f, std::max(0.0f, g));
            }
            prev_gain[b] = g;
        }
        prev_vad = vad;
    }
};

// Generates segments until frames_wanted records are written; returns the
// number written.
long long run_frames(const Options &opts, Generator &gen, Mixer &mix, Outputs &outs) {
    std::vector<float> noisy, clean;
    std::vector<int> frame_rate;
    long long written = 0;
    while (written < opts.frames_wanted) {
        gen.segment(noisy, clean, frame_rate);
        int frames = (int)frame_rate.size();
        std::vector<float> vad = voice_activity_targets(clean, frames);
        for (int f = 0; f < frames && written < opts.frames_wanted; ++f) {
            FrameAnalysis a;
            mix.analyse(a, &noisy[(size_t)f * FRAME_LEN], &clean[(size_t)f * FRAME_LEN]);
            mix.write_record(a, outs.features.get());
            ++written;
            if (opts.wav_prefix) mix.oracle_frame(a, outs.oracle, outs.plain);
            int rate = frame_rate[f];
            if (f > 0) rate = std::min(rate, frame_rate[f - 1]);
            mix.hold_targets(a, rate, vad[f]);
        }
        if (opts.wav_prefix) {
            outs.noisy.write(noisy.data(), (int)noisy.size());
            outs.clean.write(clean.data(), (int)clean.size());
        }
    }
    return written;
}

// Puts the frame count into the header and closes every output; the exit
// status: 0, or 1 when a write or a close failed.
int finish(const Options &opts, Outputs &outs, long long written) {
    outs.header.frame_count = written;
    FILE *out = outs.features.release();
    fseek(out, 0, SEEK_SET);
    fwrite(&outs.header, sizeof outs.header, 1, out);
    bool ok = fclose(out) == 0;
    if (!ok) fprintf(stderr, "quelnix-mkfeatures: cannot write %s\n", opts.out_path);
    bool wav_ok = outs.noisy.close() & outs.clean.close() & outs.oracle.close() & outs.plain.close();
    if (!wav_ok) fprintf(stderr, "quelnix-mkfeatures: cannot write %s_*.wav\n", opts.wav_prefix);
    return ok && wav_ok ? 0 : 1;
}

int usage() {
    fprintf(stderr,
            "usage: quelnix-mkfeatures --speech speech.tsv --noise noise.tsv --split train|val\n"
            "                          --frames N --seed S --out FILE [--wav PREFIX]\n"
            "                          [--speech-only P] [--noise-only P] [--min-floor-gap DB]\n"
            "                          [--lowpass P] [--loud P] [--cut P] [--high-snr P] [--dither P]\n"
            "                          [--tones P]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options opts;
    if (!parse_options(argc, argv, opts)) return usage();
    Generator gen;
    if (!setup_generator(opts, gen)) return 1;
    Outputs outs;
    if (!open_outputs(opts, outs)) return 1;
    Mixer mix;
    if (!mix.init()) return 1;
    long long written = run_frames(opts, gen, mix, outs);
    return finish(opts, outs, written);
}
