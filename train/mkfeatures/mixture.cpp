#include "mixture.h"
#include "base/common.h"

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kFs = 48000.0;

// Opens clip c for reading. The first call also checks that it is a mono
// 16-bit or float WAV file and notes its length.
SndFilePtr open_clip(Clip &c) {
    if (c.sample_count == 0) return nullptr;
    SF_INFO info = {};
    SndFilePtr f(sf_open(c.path.c_str(), SFM_READ, &info));
    if (c.sample_count < 0) {
        const int major = info.format & SF_FORMAT_TYPEMASK, sub = info.format & SF_FORMAT_SUBMASK;
        const bool usable = f && info.channels == 1 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
                            (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_FLOAT) && info.frames > 0;
        c.sample_count = usable ? (int64_t)info.frames : 0;
        if (!usable) return nullptr;
    }
    return f;
}

// Reads samples start .. start+count-1 of an open clip into out, on the
// [-1, 1] scale (16-bit samples divided by 32768); samples that cannot be
// read and non-finite ones are 0.
void read_clip(SNDFILE *f, int64_t start, int64_t count, float *out) {
    int64_t got = 0;
    if (sf_seek(f, (sf_count_t)start, SEEK_SET) == (sf_count_t)start) got = sf_readf_float(f, out, count);
    got = std::max<int64_t>(got, 0);
    std::fill(out + got, out + count, 0.0f);
    for (int64_t i = 0; i < got; ++i)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
}

// -------------------------------------------------------------------- FFT
// Radix-2 complex transform in double precision for the reverberation
// convolution. The segment and the room response together need transforms of
// up to 2^20 points, far beyond the fixed frame-sized transform of the
// library, and double precision keeps the long convolution accurate.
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

double power(const std::vector<float> &x) {
    double s = 0;
    for (float v : x) s += (double)v * v;
    return x.empty() ? 0 : s / (double)x.size();
}

// Low-pass edge for a band-limited recording chain: log-uniform over 4-20 kHz.
double random_edge_hz(Rng &rng) { return std::exp(rng.uniform(std::log(4000.0), std::log(20000.0))); }

// Fourth-order Butterworth low-pass (two cascaded biquads) at edge_hz.
void lowpass(std::vector<float> &x, double edge_hz) {
    const double q[2] = {0.5411961, 1.3065630};
    double w = 6.283185307179586 * edge_hz / kFs;
    for (double qk : q) {
        double alpha = std::sin(w) / (2.0 * qk), c = std::cos(w), a0 = 1.0 + alpha;
        double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, b2 = b0;
        double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float &v : x) {
            double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = (float)y;
        }
    }
}

}  // namespace

// Reads the rows of one split. Speech rows may carry a ninth column, how far
// the recording's own background lies below its loud frames (dB); rows below
// min_floor_gap are left out.
bool load_manifest(const char *path, const std::string &split, std::vector<Clip> &out, double min_floor_gap) {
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

void Generator::add_looped(Clip &c, float *out, int64_t n, float g) {
    SndFilePtr f = open_clip(c);
    if (!f) return;
    int64_t len = c.sample_count;
    int64_t pos = (int64_t)(rng.uniform() * (double)len);
    // A clip shorter than the segment is read whole and looped in memory; a
    // longer one needs at most two pieces, from pos to its end and from its
    // start.
    std::vector<float> buf((size_t)std::min(n, len));
    if (len <= n) {
        read_clip(f.get(), 0, len, buf.data());
        for (int64_t i = 0; i < n; ++i) {
            out[i] += g * buf[(size_t)pos];
            if (++pos >= len) pos = 0;
        }
        return;
    }
    int64_t first = std::min(n, len - pos);
    read_clip(f.get(), pos, first, buf.data());
    if (first < n) read_clip(f.get(), 0, n - first, buf.data() + first);
    for (int64_t i = 0; i < n; ++i) out[i] += g * buf[(size_t)i];
}

void Generator::synth_noise(std::vector<float> &x, int kind) {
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

void Generator::synth_tones(std::vector<float> &x) {
    const double two_pi = 6.283185307179586;
    const int64_t n = (int64_t)x.size();
    std::fill(x.begin(), x.end(), 0.0f);
    // One to four simultaneous lines (chords); each keeps one timbre: up to
    // 24 partials, harmonic (all or odd only, as reeds and square waves) or
    // inharmonic (stiff strings, bells), with a random roll-off. Each note
    // holds its pitch: no vibrato, jitter or glide, which a voice's pitch
    // has (a gliding harmonic note is a falling or rising intonation).
    int lines = rng.chance(0.3) ? 2 + rng.below(3) : 1;
    for (int l = 0; l < lines; ++l) {
        const int partials = 1 + rng.below(24);
        const double rolloff = rng.uniform(0.3, 2.5);
        const int kind = rng.below(10);  // 0-5 harmonic, 6-7 odd only, 8 stiff string, 9 bell
        const double stiffness = rng.uniform(1e-4, 1e-2);
        double ratio[24], amp[24], phase[24];
        for (int h = 0; h < partials; ++h) {
            double k = kind == 6 || kind == 7 ? 2 * h + 1 : h + 1;
            ratio[h] = kind == 8   ? k * std::sqrt(1 + stiffness * k * k)
                       : kind == 9 ? std::pow(k, rng.uniform(1.1, 1.6)) * rng.uniform(0.97, 1.03)
                                   : k;
            amp[h] = std::pow(k, -rolloff) * rng.uniform(0.3, 1.0);
            phase[h] = rng.uniform(0, two_pi);
        }
        // A repeating line (beeps, alarms, indicators) keeps one note and one
        // rhythm; otherwise notes wander within an octave of the base pitch.
        const bool repeat = rng.chance(0.4);
        const double base = std::exp(rng.uniform(std::log(80.0), std::log(2000.0)));
        const double fixed_dur = std::exp(rng.uniform(std::log(0.05), std::log(1.5)));
        const double fixed_gap = rng.uniform(0.02, 1.0);
        int64_t pos = (int64_t)(rng.uniform(0.0, 0.5) * kFs);
        while (pos < n) {
            double dur = repeat ? fixed_dur : std::exp(rng.uniform(std::log(0.05), std::log(3.0)));
            double f0 = repeat ? base : base * std::pow(2.0, rng.uniform(-1.0, 1.0));
            double attack = std::exp(rng.uniform(std::log(0.001), std::log(0.05)));
            bool sustained = rng.chance(0.5);
            double tau = rng.uniform(0.05, 1.5), release = rng.uniform(0.01, 0.2);
            double level = rng.uniform(0.3, 1.0);
            int64_t len = std::min<int64_t>((int64_t)((dur + (sustained ? release : 3 * tau)) * kFs), n - pos);
            double ph = 0;
            for (int64_t i = 0; i < len; ++i) {
                double t = (double)i / kFs;
                double env = std::min(1.0, t / attack);
                if (sustained)
                    env *= t < dur ? 1.0 : std::exp(-(t - dur) / release * 4.6);
                else
                    env *= std::exp(-t / tau);
                ph += two_pi * f0 / kFs;
                double s = 0;
                for (int h = 0; h < partials && ratio[h] * f0 < 20000.0; ++h)
                    s += amp[h] * std::sin(ratio[h] * ph + phase[h]);
                x[pos + i] += (float)(level * env * s);
            }
            pos += (int64_t)((dur + (repeat ? fixed_gap : rng.uniform(0.0, 0.8))) * kFs);
        }
    }
}

void Generator::segment(std::vector<float> &noisy, std::vector<float> &clean, std::vector<int> &frame_rate) {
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
            SndFilePtr f = open_clip(c);
            if (!f) continue;
            int64_t from = 0, len = c.sample_count;
            if (cut_share > 0 && rng.chance(cut_share)) from = (int64_t)(rng.uniform(0.0, 0.5) * (double)len);
            if (cut_share > 0 && rng.chance(cut_share)) len = (int64_t)(rng.uniform(0.5, 1.0) * (double)len);
            len = std::min<int64_t>(len - from, n - pos);
            read_clip(f.get(), from, len, &sp[pos]);
            std::fill(&active[pos], &active[pos] + len, 1);
            for (int64_t f = pos / FRAME_LEN; f <= (pos + len - 1) / FRAME_LEN && f < frames; ++f)
                frame_rate[f] = std::min(frame_rate[f], c.original_rate);
            pos += len + (int64_t)(rng.uniform(0.0, 1.5) * kFs);
        }
        tilt(sp, rng);
        if (lowpass_share > 0 && rng.chance(lowpass_share)) lowpass(sp, random_edge_hz(rng));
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
            if (tones_share > 0 && rng.chance(tones_share)) {
                synth_tones(part);
            } else if (rng.chance(0.25)) {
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
        if (lowpass_share > 0 && rng.chance(lowpass_share)) lowpass(nz, random_edge_hz(rng));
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
        double snr =
            high_snr_share > 0 && rng.chance(high_snr_share) ? rng.uniform(30.0, 80.0) : rng.uniform(-5.0, 30.0);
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
    if (loud_share > 0 && rng.chance(loud_share) && peak > 0)
        scale *= std::pow(10.0, rng.uniform(-6.0, 0.0) / 20.0) * 32767.0 / peak;
    else if (peak > 32000.0)
        scale *= 32000.0 / peak;
    for (int64_t i = 0; i < n; ++i) {
        clean[i] = (float)(scale * gs * target[i]);
        noisy[i] = (float)(scale * (gs * sp[i] + gn * nz[i]));
    }
    if (dither_share > 0 && rng.chance(dither_share))
        for (auto &v : noisy) {
            double d = rng.uniform();
            d -= rng.uniform();
            v = (float)std::nearbyint((double)v + d);
        }
}
