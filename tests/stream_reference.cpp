// The stream API's own output for files that plugin hosts process, and the
// comparisons the host tests make against it.
//   stream_reference run IN.wav OUT.wav [LIMIT_DB THRESHOLD HOLD_MS [INT8]]
//       denoises IN (any rate, 1 or 2 channels) into a float WAV of the same
//       length, with the plugins' control values (a limit of 100 dB or more
//       is no limit; INT8 1 for the int8 weights); prints "latency N".
//   stream_reference compare A.wav B.wav MAX_STEPS
//       fails unless both have the same shape and no sample differs by more
//       than MAX_STEPS 16-bit steps; prints the largest difference.
//   stream_reference correlate REF.wav REC.wav MIN_CORRELATION
//       finds the delay of REC's first channel against REF's by
//       cross-correlation and fails unless, aligned, their normalised
//       correlation reaches MIN_CORRELATION; prints the delay and correlation.
#include <quelnix.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Audio {
    int rate = 0, channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / (size_t)channels : 0; }
};

bool read_wav(const char *path, Audio *audio) {
    SF_INFO info = {};
    SNDFILE *f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    audio->rate = info.samplerate;
    audio->channels = info.channels;
    audio->samples.resize((size_t)info.frames * (size_t)info.channels);
    const sf_count_t got = sf_readf_float(f, audio->samples.data(), info.frames);
    sf_close(f);
    audio->samples.resize((size_t)got * (size_t)info.channels);
    return true;
}

bool write_wav(const char *path, const Audio &audio) {
    SF_INFO info = {};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    const sf_count_t frames = (sf_count_t)audio.frames();
    const bool ok = sf_writef_float(f, audio.samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

int run(int argc, char **argv) {
    Audio audio;
    if (!read_wav(argv[2], &audio)) return 1;
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    if (argc >= 7) {
        const float limit = std::strtof(argv[4], nullptr);
        options.attenuation_limit_db = limit >= 100.0f ? -1.0f : limit;
        options.gate_threshold = std::strtof(argv[5], nullptr);
        options.gate_hold_ms = std::strtof(argv[6], nullptr);
        if (argc == 8 && std::strtof(argv[7], nullptr) >= 0.5f) options.model = quelnix_model_builtin_int8();
    }
    QuelnixStream *stream = quelnix_stream_create(audio.rate, audio.channels, &options);
    if (stream == nullptr) {
        std::fprintf(stderr, "stream: %s\n", quelnix_get_error());
        return 1;
    }
    const int rc = quelnix_stream_process(stream, audio.samples.data(), audio.samples.data(), (int)audio.frames());
    std::printf("latency %d\n", quelnix_stream_latency(stream));
    quelnix_stream_destroy(stream);
    if (rc != 0) {
        std::fprintf(stderr, "stream: %s\n", quelnix_get_error());
        return 1;
    }
    return write_wav(argv[3], audio) ? 0 : 1;
}

int compare(char **argv) {
    Audio a, b;
    if (!read_wav(argv[2], &a) || !read_wav(argv[3], &b)) return 1;
    if (a.rate != b.rate || a.channels != b.channels || a.frames() != b.frames()) {
        std::printf("shapes differ: %d Hz x %d x %zu frames against %d Hz x %d x %zu\n", a.rate, a.channels, a.frames(),
                    b.rate, b.channels, b.frames());
        return 1;
    }
    double worst = 0.0;
    size_t worst_at = 0;
    for (size_t i = 0; i < a.samples.size(); i++) {
        const double d = std::fabs((double)a.samples[i] - (double)b.samples[i]) * 32768.0;
        if (!(d <= worst)) {
            worst = d;
            worst_at = i;
        }
    }
    std::printf("largest difference %.3f steps at frame %zu\n", worst, worst_at / (size_t)a.channels);
    return worst <= std::atof(argv[4]) ? 0 : 1;
}

std::vector<double> first_channel(const Audio &audio) {
    std::vector<double> x(audio.frames());
    for (size_t i = 0; i < x.size(); i++) x[i] = audio.samples[i * (size_t)audio.channels];
    return x;
}

// Sum of x[i + lag] * y[i] over the overlap, at full rate.
double dot_at(const std::vector<double> &x, const std::vector<double> &y, long lag) {
    double sum = 0.0;
    for (long i = lag < 0 ? -lag : 0; i < (long)y.size() && i + lag < (long)x.size(); i++) sum += x[i + lag] * y[i];
    return sum;
}

int correlate(char **argv) {
    Audio ref_audio, rec_audio;
    if (!read_wav(argv[2], &ref_audio) || !read_wav(argv[3], &rec_audio)) return 1;
    const std::vector<double> ref = first_channel(ref_audio), rec = first_channel(rec_audio);
    // Coarse search on 1-ms energy envelopes, then sample by sample near it.
    const long step = std::max(1, ref_audio.rate / 1000);
    auto envelope = [step](const std::vector<double> &x) {
        std::vector<double> e(x.size() / (size_t)step);
        for (size_t k = 0; k < e.size(); k++) {
            for (long j = 0; j < step; j++) e[k] += x[k * (size_t)step + (size_t)j] * x[k * (size_t)step + (size_t)j];
        }
        return e;
    };
    const std::vector<double> ref_env = envelope(ref), rec_env = envelope(rec);
    long best_coarse = 0;
    double best = -INFINITY;
    for (long lag = -(long)ref_env.size() + 1; lag < (long)rec_env.size(); lag++) {
        const double c = dot_at(rec_env, ref_env, lag);
        if (c > best) {
            best = c;
            best_coarse = lag;
        }
    }
    long best_lag = best_coarse * step;
    best = -INFINITY;
    for (long lag = (best_coarse - 2) * step; lag <= (best_coarse + 2) * step; lag++) {
        const double c = dot_at(rec, ref, lag);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    double ref_energy = 0.0, rec_energy = 0.0;
    for (long i = best_lag < 0 ? -best_lag : 0; i < (long)ref.size() && i + best_lag < (long)rec.size(); i++) {
        ref_energy += ref[i] * ref[i];
        rec_energy += rec[i + best_lag] * rec[i + best_lag];
    }
    const double correlation = ref_energy > 0.0 && rec_energy > 0.0 ? best / std::sqrt(ref_energy * rec_energy) : 0.0;
    std::printf("delay %ld frames, correlation %.5f\n", best_lag, correlation);
    return correlation >= std::atof(argv[4]) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && (argc == 4 || argc == 7 || argc == 8)) return run(argc, argv);
    if (mode == "compare" && argc == 5) return compare(argv);
    if (mode == "correlate" && argc == 5) return correlate(argv);
    std::fprintf(stderr,
                 "usage: stream_reference run IN.wav OUT.wav [LIMIT_DB THRESHOLD HOLD_MS [INT8]]\n"
                 "       stream_reference compare A.wav B.wav MAX_STEPS\n"
                 "       stream_reference correlate REF.wav REC.wav MIN_CORRELATION\n");
    return 2;
}
