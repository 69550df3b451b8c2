// Whole-file throughput: seconds of audio denoised per second, for a
// one-minute 44.1 kHz stereo file (read, both conversions, denoising, write).
#include <benchmark/benchmark.h>
#include <math.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/common.h"
#include "quelnix.h"
#include "stream/resample.h"

namespace fs = std::filesystem;

namespace {

const int RATE = 44100;
const int SECONDS = 60;

// Speech-band tones with a syllable-rate envelope over white noise.
bool write_input(const std::string &path) {
    SF_INFO info = {};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    // The fixed seed gives the same noise, and so the same input samples, on every run.
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    // Interleaved stereo: 2 * 44100 * 60 = 5,292,000 floats, two per frame.
    std::vector<float> pcm(2 * (size_t)RATE * SECONDS);
    for (size_t i = 0; i < pcm.size() / 2; i++) {
        const double t = (double)i / RATE;
        // The envelope swings between 0 and 1 four times a second, so voice stays within 0.3 and
        // the noise, with deviation 0.03, has ample room below full scale.
        const double env = 0.5 + 0.5 * sin(2 * M_PI * 4.0 * t);
        const float voice = (float)(env * (0.2 * sin(2 * M_PI * 150 * t) + 0.1 * sin(2 * M_PI * 450 * t)));
        pcm[2 * i] = voice + noise(gen);
        pcm[2 * i + 1] = voice + noise(gen);
    }
    // sf_writef_float counts frames, not floats, hence half the vector size. The result is kept
    // rather than returned at once, so that the file is closed after a short write too.
    const bool ok = sf_writef_float(f, pcm.data(), (sf_count_t)(pcm.size() / 2)) == (sf_count_t)(pcm.size() / 2);
    return sf_close(f) == 0 && ok;
}

void BM_ProcessFile(benchmark::State &state) {
    // mkdtemp replaces the six X's in place, so tmpl must be writable and afterwards holds the
    // real directory name.
    std::string tmpl = (fs::temp_directory_path() / "quelnix-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("cannot create a temporary directory");
        return;
    }
    const std::string in = tmpl + "/in.wav", out = tmpl + "/out.wav";
    if (!write_input(in)) {
        state.SkipWithError("cannot write the input file");
        fs::remove_all(tmpl);
        return;
    }
    for (auto _ : state) {
        if (quelnix_process_file(in.c_str(), out.c_str()) != 0) {
            state.SkipWithError(quelnix_get_error());
            // SkipWithError does not leave the loop by itself; break does, and the directory is
            // still removed below.
            break;
        }
    }
    // Audio seconds per wall-clock second.
    state.counters["audio_s_per_s"] =
        benchmark::Counter((double)SECONDS * (double)state.iterations(), benchmark::Counter::kIsRate);
    fs::remove_all(tmpl);
}
// With real time selected, the rate counter divides by wall-clock time: three iterations taking 2
// s in total would give 180 / 2 = 90.
BENCHMARK(BM_ProcessFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The conversion to 48 kHz and back of one minute of mono audio, the file
// path's own arithmetic besides the denoiser, in blocks of 4096 frames.
void BM_ResampleThereAndBack(benchmark::State &state) {
    std::vector<float> src((size_t)RATE * SECONDS);
    for (size_t i = 0; i < src.size(); i++) src[i] = (float)sin(0.01 * (double)i);
    // Multiplying before dividing matters in integers: 4096 * 48000 / 44100 = 4458, whereas 48000
    // / 44100 alone would truncate to 1. The 64 extra frames are headroom.
    std::vector<float> up(4096 * 48000 / RATE + 64), back(4096 + 64);
    for (auto _ : state) {
        // Creating both resamplers inside the loop keeps filter state from carrying over between
        // iterations; their setup is therefore timed too.
        StreamResampler *to = stream_resampler_create(RATE, 48000, 1);
        StreamResampler *from = stream_resampler_create(48000, RATE, 1);
        for (size_t done = 0; done < src.size(); done += 4096) {
            // The last block is shorter: 645 full blocks cover 2,641,920 samples and leave 4080.
            const int n = (int)std::min<size_t>(4096, src.size() - done);
            const int m = stream_resampler_process(to, src.data() + done, n, up.data(), (int)up.size());
            benchmark::DoNotOptimize(stream_resampler_process(from, up.data(), m, back.data(), (int)back.size()));
        }
        stream_resampler_destroy(to);
        stream_resampler_destroy(from);
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter((double)SECONDS * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleThereAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
