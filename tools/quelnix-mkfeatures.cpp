// quelnix-mkfeatures: makes noisy speech mixtures on the fly and writes, frame
// by frame, the features the library computes from them together with the
// training targets (band gains and voice activity).
//
// The mixture is one continuous stream built from segments of 4-12 s: speech
// utterances with gaps, one or two noises (recorded or synthetic), random
// spectral tilt, reverberation on part of the speech, some speech-only,
// noise-only and digitally silent stretches. The noisy stream is filtered and
// analysed exactly as at run time (rnn_biquad with b_hp/a_hp, then
// rnn_compute_frame_features); the clean speech runs through a state of its own
// (same filter, rnn_frame_analysis) to give its band energies.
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
// --speech-only and --noise-only set the shares of segments without noise and
// without speech (default 0.06 each);
// --min-floor-gap leaves out speech recordings whose own background lies less
// than DB below their loud frames (floor_gap_db of the manifest).
// --wav also writes the noisy and the clean stream (float WAV at 48 kHz,
// 16-bit sample scale divided by 32768) for evaluation, and two oracle
// streams: PREFIX_oracle.wav, the noisy input with the ideal band gains of
// the held frame put through the library's own gain stage (comb filter, gain
// floor, interpolation) and synthesis, the ceiling of what a network of this
// design can reach; PREFIX_oracle_gains_only.wav, the same gains through the
// interpolation alone, without comb filter and gain floor.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr int kRecordFloats = FEATURE_COUNT + BAND_COUNT + 2;
constexpr double kFs = 48000.0;

struct FeatureHeader {
    char magic[8];           // "QXFEAT1\0"
    int32_t record_floats;   // 99
    int32_t feature_count;   // 65
    int32_t band_count;      // 32
    int32_t seed;
    int64_t frame_count;
    char reserved[32];
};
static_assert(sizeof(FeatureHeader) == 64, "header is 64 bytes");

// ------------------------------------------------------------ random numbers
// A small generator of our own so that a seed gives the same stream with any
// standard library.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    int below(int n) { return (int)(uniform() * n) % n; }
    bool chance(double p) { return uniform() < p; }
    double gauss() {
        double u1 = uniform(), u2 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

// ------------------------------------------------------------------ audio
struct Clip {
    std::string path;
    std::string group;
    double weight = 1.0;
    int original_rate = 48000;
    // Mapped file; samples are read with memcpy since the data chunk may sit
    // at any offset.
    const unsigned char *data = nullptr;
    int64_t sample_count = -1;
    int format = 0;  // 3 = float32, 1 = int16
};

bool map_wav(Clip &c) {
    if (c.sample_count >= 0) return c.sample_count > 0;
    c.sample_count = 0;
    int fd = open(c.path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_size < 44) {
        close(fd);
        return false;
    }
    void *m = mmap(nullptr, (size_t)sb.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return false;
    const unsigned char *p = (const unsigned char *)m;
    size_t size = (size_t)sb.st_size;
    if (memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) return false;
    size_t pos = 12;
    int tag = 0, channels = 0, bits = 0;
    while (pos + 8 <= size) {
        uint32_t len;
        memcpy(&len, p + pos + 4, 4);
        if (memcmp(p + pos, "fmt ", 4) == 0 && len >= 16) {
            uint16_t t, ch, b;
            memcpy(&t, p + pos + 8, 2);
            memcpy(&ch, p + pos + 10, 2);
            memcpy(&b, p + pos + 22, 2);
            tag = t;
            channels = ch;
            bits = b;
            if (tag == 0xFFFE && len >= 26) {
                uint16_t sub;
                memcpy(&sub, p + pos + 32, 2);
                tag = sub;
            }
        } else if (memcmp(p + pos, "data", 4) == 0) {
            if (channels != 1 || !((tag == 3 && bits == 32) || (tag == 1 && bits == 16))) return false;
            size_t avail = std::min<size_t>(len, size - pos - 8);
            c.data = p + pos + 8;
            c.format = tag;
            c.sample_count = (int64_t)(avail / (bits / 8));
            return c.sample_count > 0;
        }
        pos += 8 + len + (len & 1);
    }
    return false;
}

float clip_sample(const Clip &c, int64_t i) {
    if (c.format == 3) {
        float v;
        memcpy(&v, c.data + 4 * i, 4);
        return std::isfinite(v) ? v : 0.0f;
    }
    int16_t v;
    memcpy(&v, c.data + 2 * i, 2);
    return (float)v / 32768.0f;
}

// Reads the rows of one split. Speech rows may carry a ninth column, how far
// the recording's own background lies below its loud frames (dB); rows below
// min_floor_gap are left out.
bool load_manifest(const char *path, const std::string &split, std::vector<Clip> &out, double min_floor_gap = 0) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\n') continue;
        std::vector<std::string> col;
        std::string cur;
        for (char *q = line; *q && *q != '\n'; ++q) {
            if (*q == '\t') {
                col.push_back(cur);
                cur.clear();
            } else {
                cur += *q;
            }
        }
        col.push_back(cur);
        if (col.size() < 8 || col[2] != split) continue;
        if (min_floor_gap > 0 && col.size() > 8 && atof(col[8].c_str()) < min_floor_gap) continue;
        Clip c;
        c.path = col[0];
        c.group = col[3];
        c.original_rate = atoi(col[4].c_str());
        if (c.original_rate <= 0) c.original_rate = 48000;
        double seconds = atof(col[5].c_str());
        // Long files (music) would otherwise dominate: their share is capped.
        c.weight = atof(col[6].c_str()) * std::min(seconds, 30.0);
        if (c.weight > 0) out.push_back(c);
    }
    fclose(f);
    return true;
}

struct Picker {
    std::vector<double> cumulative;
    void build(const std::vector<Clip> &clips) {
        double s = 0;
        for (const Clip &c : clips) cumulative.push_back(s += c.weight);
    }
    int pick(Rng &rng) const {
        double u = rng.uniform() * cumulative.back();
        return (int)(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin()) %
               (int)cumulative.size();
    }
};

// -------------------------------------------------------------------- FFT
// Radix-2 complex transform for the reverberation convolution.
void fft(std::vector<std::complex<double>> &a, bool inverse) {
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double ang = 6.283185307179586 / (double)len * (inverse ? 1 : -1);
        std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t j = 0; j < len / 2; ++j) {
                std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    if (inverse)
        for (auto &v : a) v /= (double)n;
}

// Convolves x with two impulse responses at once (full and early part); the
// results are cut to the length of x.
void convolve2(const std::vector<float> &x, const std::vector<float> &h1, const std::vector<float> &h2,
               std::vector<float> &y1, std::vector<float> &y2) {
    size_t n = 1;
    while (n < x.size() + h1.size()) n <<= 1;
    std::vector<std::complex<double>> X(n), H(n);
    for (size_t i = 0; i < x.size(); ++i) X[i] = x[i];
    for (size_t i = 0; i < h1.size(); ++i) H[i] = std::complex<double>(h1[i], i < h2.size() ? h2[i] : 0.0);
    fft(X, false);
    fft(H, false);
    // H holds h1 + i·h2; split the two real spectra by symmetry.
    std::vector<std::complex<double>> Y1(n), Y2(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> a = H[k], b = std::conj(H[(n - k) % n]);
        std::complex<double> A = 0.5 * (a + b), B = std::complex<double>(0, -0.5) * (a - b);
        Y1[k] = X[k] * A;
        Y2[k] = X[k] * B;
    }
    fft(Y1, true);
    fft(Y2, true);
    y1.resize(x.size());
    y2.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y1[i] = (float)Y1[i].real();
        y2[i] = (float)Y2[i].real();
    }
}

// First-order pole-zero filter (1 + a z^-1) / (1 + b z^-1): a random spectral
// tilt of a few dB across the band.
void tilt(std::vector<float> &x, Rng &rng) {
    double a = rng.uniform(-0.375, 0.375), b = rng.uniform(-0.375, 0.375);
    double x1 = 0, y1 = 0;
    for (float &v : x) {
        double y = v + a * x1 - b * y1;
        x1 = v;
        y1 = y;
        v = (float)y;
    }
}

// --------------------------------------------------------------- generator
struct Generator {
    std::vector<Clip> speech, noise;
    Picker speech_pick, noise_pick;
    Rng rng{1};
    double speech_only_share = 0.06;  // share of segments without noise
    double noise_only_share = 0.06;   // share of segments without speech

    // Copies clip c looped from a random offset into out[0..n-1] (added with gain g).
    void add_looped(Clip &c, float *out, int64_t n, float g) {
        if (!map_wav(c)) return;
        int64_t len = c.sample_count;
        int64_t pos = (int64_t)(rng.uniform() * (double)len);
        for (int64_t i = 0; i < n; ++i) {
            out[i] += g * clip_sample(c, pos);
            if (++pos >= len) pos = 0;
        }
    }

    // One synthetic noise of n samples, unit-ish level.
    void synth_noise(std::vector<float> &x, int kind) {
        int64_t n = (int64_t)x.size();
        switch (kind) {
            case 0:  // white
                for (auto &v : x) v = (float)rng.gauss();
                break;
            case 1: {  // pink: sum of first-order sections with spread poles
                double b[6] = {0, 0, 0, 0, 0, 0};
                const double p[6] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
                const double g[6] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
                for (auto &v : x) {
                    double w = rng.gauss(), s = 0;
                    for (int k = 0; k < 6; ++k) {
                        b[k] = p[k] * b[k] + g[k] * w;
                        s += b[k];
                    }
                    v = (float)(s + 0.5362 * w);
                }
                break;
            }
            case 2: {  // brown: leaky integration
                double y = 0;
                for (auto &v : x) {
                    y = 0.995 * y + 0.1 * rng.gauss();
                    v = (float)y;
                }
                break;
            }
            case 3: {  // mains hum with harmonics and a little hiss
                double f0 = (rng.chance(0.5) ? 50.0 : 60.0) * rng.uniform(0.99, 1.01);
                double amp[12], ph[12];
                for (int h = 0; h < 12; ++h) {
                    amp[h] = std::pow(rng.uniform(0.05, 1.0), 1.0 + 0.3 * h);
                    ph[h] = rng.uniform(0, 6.283185307179586);
                }
                double hiss = rng.uniform(0.0, 0.05);
                for (int64_t i = 0; i < n; ++i) {
                    double s = 0;
                    for (int h = 0; h < 12; ++h) s += amp[h] * std::sin(6.283185307179586 * f0 * (h + 1) * i / kFs + ph[h]);
                    x[i] = (float)(s + hiss * rng.gauss());
                }
                break;
            }
            case 4: {  // ventilation: low-passed noise, two one-pole stages
                double fc = rng.uniform(100.0, 2000.0);
                double a = std::exp(-6.283185307179586 * fc / kFs);
                double y1 = 0, y2 = 0;
                for (auto &v : x) {
                    y1 = a * y1 + (1 - a) * rng.gauss();
                    y2 = a * y2 + (1 - a) * y1;
                    v = (float)y2;
                }
                break;
            }
            default: {  // babble: 4-8 training utterances on top of each other
                std::fill(x.begin(), x.end(), 0.0f);
                int talkers = 4 + rng.below(5);
                for (int t = 0; t < talkers; ++t) add_looped(speech[speech_pick.pick(rng)], x.data(), n, 1.0f);
                break;
            }
        }
    }

    static double power(const std::vector<float> &x) {
        double s = 0;
        for (float v : x) s += (double)v * v;
        return x.empty() ? 0 : s / (double)x.size();
    }

    // Builds one segment: noisy input and clean target on the 16-bit scale,
    // plus the lowest original sample rate of the speech in each frame.
    void segment(std::vector<float> &noisy, std::vector<float> &clean, std::vector<int> &frame_rate) {
        int frames = 400 + rng.below(801);
        int64_t n = (int64_t)frames * FRAME_LEN;
        noisy.assign(n, 0.0f);
        clean.assign(n, 0.0f);
        frame_rate.assign(frames, 48000);
        std::vector<float> sp(n, 0.0f), nz(n, 0.0f);

        double mode = rng.uniform();
        const double silent_share = 0.03;  // digital silence
        bool silent_segment = mode < silent_share;
        bool noise_only = !silent_segment && mode < silent_share + noise_only_share;
        bool speech_only = !silent_segment && !noise_only && mode < silent_share + noise_only_share + speech_only_share;
        if (silent_segment) {
            frames = 50 + rng.below(250);
            n = (int64_t)frames * FRAME_LEN;
            noisy.assign(n, 0.0f);
            clean.assign(n, 0.0f);
            frame_rate.assign(frames, 48000);
            return;
        }
        std::vector<char> active(n, 0);
        if (!noise_only) {
            int64_t pos = (int64_t)(rng.uniform(0.0, 1.0) * kFs);
            while (pos < n) {
                Clip &c = speech[speech_pick.pick(rng)];
                if (!map_wav(c)) continue;
                int64_t len = std::min<int64_t>(c.sample_count, n - pos);
                for (int64_t i = 0; i < len; ++i) {
                    sp[pos + i] = clip_sample(c, i);
                    active[pos + i] = 1;
                }
                for (int64_t f = pos / FRAME_LEN; f <= (pos + len - 1) / FRAME_LEN && f < frames; ++f)
                    frame_rate[f] = std::min(frame_rate[f], c.original_rate);
                pos += len + (int64_t)(rng.uniform(0.0, 1.5) * kFs);
            }
            tilt(sp, rng);
        }
        std::vector<float> target = sp;
        if (!noise_only && rng.chance(0.25)) {
            // Exponentially decaying noise as a room response; the target
            // keeps the direct sound and the first 50 ms.
            double rt60 = rng.uniform(0.15, 0.8);
            int64_t hl = (int64_t)(rt60 * kFs);
            std::vector<float> h(hl), he((int64_t)(0.05 * kFs));
            double e = 0;
            for (int64_t i = 0; i < hl; ++i) {
                h[i] = (float)(rng.gauss() * std::exp(-6.9 * (double)i / (rt60 * kFs)));
                e += (double)h[i] * h[i];
            }
            int64_t pre = (int64_t)(rng.uniform(0.001, 0.01) * kFs);  // delay before reflections
            for (int64_t i = 0; i < pre && i < hl; ++i) h[i] = 0;
            h[0] = (float)std::sqrt(e * rng.uniform(0.3, 2.0));
            for (size_t i = 0; i < he.size() && i < h.size(); ++i) he[i] = h[i];
            std::vector<float> rev, early;
            convolve2(sp, h, he, rev, early);
            double norm = std::sqrt(power(sp) / std::max(power(rev), 1e-20));
            for (int64_t i = 0; i < n; ++i) {
                sp[i] = (float)(rev[i] * norm);
                target[i] = (float)(early[i] * norm);
            }
        }
        if (!speech_only) {
            int parts = rng.chance(0.3) ? 2 : 1;
            for (int k = 0; k < parts; ++k) {
                std::vector<float> part(n, 0.0f);
                if (rng.chance(0.25)) {
                    synth_noise(part, rng.below(6));
                } else {
                    add_looped(noise[noise_pick.pick(rng)], part.data(), n, 1.0f);
                }
                tilt(part, rng);
                double p = power(part);
                if (p <= 0) continue;
                double g = std::pow(10.0, rng.uniform(-10.0, 0.0) / 20.0) / std::sqrt(p);
                for (int64_t i = 0; i < n; ++i) nz[i] += (float)(g * part[i]);
            }
        }
        double ps = 0;
        int64_t na = 0;
        for (int64_t i = 0; i < n; ++i)
            if (active[i]) {
                ps += (double)sp[i] * sp[i];
                ++na;
            }
        ps = na ? ps / (double)na : 0;
        double pn = power(nz);
        double gs = 1.0, gn = 1.0;
        if (ps > 0 && pn > 0) {
            double snr = rng.uniform(-5.0, 30.0);
            gn = std::sqrt(ps / (pn * std::pow(10.0, snr / 10.0)));
        }
        double level = std::pow(10.0, rng.uniform(-45.0, -3.0) / 20.0) * 32768.0;
        double ref = ps > 0 ? ps + gn * gn * pn : gn * gn * pn;
        if (ref <= 0) return;
        double scale = level / std::sqrt(ref);
        double peak = 0;
        for (int64_t i = 0; i < n; ++i) {
            double v = scale * (gs * sp[i] + gn * nz[i]);
            peak = std::max(peak, std::fabs(v));
        }
        if (peak > 32000.0) scale *= 32000.0 / peak;
        for (int64_t i = 0; i < n; ++i) {
            clean[i] = (float)(scale * gs * target[i]);
            noisy[i] = (float)(scale * (gs * sp[i] + gn * nz[i]));
        }
    }
};

DenoiserState *new_state() {
    // Only the feature fields are used; the network part stays unbound.
    return (DenoiserState *)calloc(1, sizeof(DenoiserState));
}

struct WavOut {
    FILE *f = nullptr;
    uint32_t samples = 0;
    bool open(const std::string &path) {
        f = fopen(path.c_str(), "wb");
        if (!f) return false;
        unsigned char h[44] = {};
        fwrite(h, 1, 44, f);
        return true;
    }
    void write(const float *x, int n) {
        for (int i = 0; i < n; ++i) {
            float v = x[i] / 32768.0f;
            fwrite(&v, 4, 1, f);
        }
        samples += (uint32_t)n;
    }
    void close() {
        if (!f) return;
        auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
        auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
        fseek(f, 0, SEEK_SET);
        fwrite("RIFF", 1, 4, f);
        put32(36 + samples * 4);
        fwrite("WAVEfmt ", 1, 8, f);
        put32(16);
        put16(3);
        put16(1);
        put32(48000);
        put32(48000 * 4);
        put16(4);
        put16(32);
        fwrite("data", 1, 4, f);
        put32(samples * 4);
        fclose(f);
        f = nullptr;
    }
};

int usage() {
    fprintf(stderr,
            "usage: quelnix-mkfeatures --speech speech.tsv --noise noise.tsv --split train|val\n"
            "                          --frames N --seed S --out FILE [--wav PREFIX]\n"
            "                          [--speech-only P] [--noise-only P] [--min-floor-gap DB]\n");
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
        if (a == "--speech") speech_path = argv[++i];
        else if (a == "--noise") noise_path = argv[++i];
        else if (a == "--out") out_path = argv[++i];
        else if (a == "--wav") wav_prefix = argv[++i];
        else if (a == "--split") split = argv[++i];
        else if (a == "--frames") frames_wanted = atoll(argv[++i]);
        else if (a == "--seed") seed = atoi(argv[++i]);
        else if (a == "--speech-only") gen.speech_only_share = atof(argv[++i]);
        else if (a == "--noise-only") gen.noise_only_share = atof(argv[++i]);
        else if (a == "--min-floor-gap") min_floor_gap = atof(argv[++i]);
        else return usage();
    }
    if (!speech_path || !noise_path || !out_path || frames_wanted <= 0 || !(gen.speech_only_share >= 0) ||
        !(gen.noise_only_share >= 0) || gen.speech_only_share + gen.noise_only_share > 0.97)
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

    DenoiserState *noisy_st = new_state(), *clean_st = new_state(), *oracle_st = new_state(),
                  *plain_st = new_state();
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
                    oracle_gain[b] = Ex[b] < 1e-2f ? 1.0f
                                                   : (float)std::min(1.0, std::sqrt((double)Ec[b] / (double)Ex[b]));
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
    if (fclose(out) != 0) return 1;
    wav_noisy.close();
    wav_clean.close();
    wav_oracle.close();
    wav_plain.close();
    free(noisy_st);
    free(clean_st);
    free(oracle_st);
    free(plain_st);
    return 0;
}
