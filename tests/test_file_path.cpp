// Whole-file denoising, 16-bit conversion and the per-thread message.
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "denoise/framing.h"
#include "file/file_path.h"
#include "file/sound_io.h"
#include "stream/stream.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------- fixtures

struct Wav {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<short> pcm;  // interleaved
};

// Writes interleaved 16-bit samples in the given container/encoding; the
// values are exact in every encoding used here.
void write_wav(const std::string &path, int rate, int channels, const std::vector<short> &pcm,
               int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = (sf_count_t)pcm.size() / channels;
    if (frames > 0) {
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
            std::vector<float> v(pcm.size());
            for (size_t i = 0; i < pcm.size(); i++) v[i] = (float)pcm[i] / 32768.0f;
            ASSERT_EQ(sf_writef_float(f, v.data(), frames), frames);
        } else {
            ASSERT_EQ(sf_writef_short(f, pcm.data(), frames), frames);
        }
    }
    sf_close(f);
}

Wav read_wav(const std::string &path) {
    Wav w;
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.format = info.format;
    w.pcm.resize((size_t)(info.frames * info.channels));
    if (info.frames > 0) {
        EXPECT_EQ(sf_readf_short(f, w.pcm.data(), info.frames), info.frames);
    }
    sf_close(f);
    return w;
}

// Speech-like test signal on the 16-bit scale: a few harmonics with a slow
// envelope plus noise, loud enough that the network runs on every frame.
std::vector<short> noisy_tone(size_t frames, int rate, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 1500.0);
    std::vector<short> out(frames);
    for (size_t i = 0; i < frames; i++) {
        const double t = (double)i / rate;
        const double env = 0.5 + 0.5 * sin(2 * M_PI * 3.0 * t);
        double v = env * (4000 * sin(2 * M_PI * 180 * t) + 2500 * sin(2 * M_PI * 360 * t)) + noise(gen);
        out[i] = (short)std::max(-32768.0, std::min(32767.0, round(v)));
    }
    return out;
}

std::vector<short> duplicate_channels(const std::vector<short> &mono) {
    std::vector<short> st(2 * mono.size());
    for (size_t i = 0; i < mono.size(); i++) st[2 * i] = st[2 * i + 1] = mono[i];
    return st;
}

std::string read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The aligned reference of a signal that the denoiser passes unchanged: the
// 16-bit input through the denoiser's high-pass filter, written back with
// the library's 16-bit rule.
std::vector<short> filtered_reference(const std::vector<short> &pcm) {
    std::vector<float> x(pcm.size()), y(pcm.size());
    for (size_t i = 0; i < pcm.size(); i++) x[i] = (float)pcm[i];
    float mem[2] = {0, 0};
    for (size_t done = 0; done < x.size(); done += FRAME_LEN) {
        const int n = (int)std::min<size_t>(FRAME_LEN, x.size() - done);
        rnn_biquad(y.data() + done, mem, x.data() + done, b_hp, a_hp, n);
    }
    for (float &v : y) v = std::max(-1.0f, std::min(1.0f, v * 3.0517578125e-05f));
    std::vector<int16_t> s(y.size());
    float_to_s16(s.data(), y.data(), y.size());
    return std::vector<short>(s.begin(), s.end());
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quelnix-wrapper-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// ------------------------------------------------- 16-bit conversion

TEST(FloatToS16, EndsOfTheRangeAndSpecialValues) {
    struct Row {
        float in;
        int16_t out;
    };
    const Row rows[] = {
        {-1.0f, -32767},
        {1.0f, 32767},
        {-2.0f, -32767},
        {7.5f, 32767},
        {INFINITY, 32767},
        {-INFINITY, -32767},
        {NAN, 0},
        {0.0f, 0},
        {-0.0f, 0},
        {1.0f / 32767.0f, 1},
        {-1.0f / 32767.0f, -1},
        {0.49f / 32767.0f, 0},
        {0.51f / 32767.0f, 1},
        {-0.51f / 32767.0f, -1},
        {32766.0f / 32767.0f, 32766},
        {nextafterf(1.0f, 0.0f), 32767},
        {0.5f, 16384},  // 16383.5 rounds away from zero
        {-0.5f, -16384},
    };
    for (const Row &r : rows) {
        int16_t got = 123;
        float_to_s16(&got, &r.in, 1);
        EXPECT_EQ(got, r.out) << "input " << r.in;
    }
}

// ------------------------------------------------------------- messages

TEST(ErrorMessage, EmptyOnAFreshThread) {
    std::string seen = "unset";
    std::thread t([&] { seen = quelnix_get_error(); });
    t.join();
    EXPECT_EQ(seen, "");
    EXPECT_NE(quelnix_get_error(), nullptr);
}

TEST(ErrorMessage, LongMessageIsCutTo511Characters) {
    const std::string in_path = "/nonexistent/" + std::string(600, 'x');
    EXPECT_EQ(quelnix_process_file(in_path.c_str(), "/tmp/unused.wav"), -1);
    const std::string msg = quelnix_get_error();
    EXPECT_EQ(msg.size(), 511u);
    EXPECT_EQ(msg, ("Failed to open input WAV: " + in_path).substr(0, 511));

    set_error("%s", std::string(511, 'a').c_str());
    EXPECT_EQ(strlen(quelnix_get_error()), 511u);
    set_error("%s", std::string(510, 'b').c_str());
    EXPECT_EQ(std::string(quelnix_get_error()), std::string(510, 'b'));
}

TEST(ErrorMessage, ThreadsFailingAtOnceKeepTheirOwnMessages) {
    const int threads = 4;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<std::string> got(threads);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; k++) {
        pool.emplace_back([&, k] {
            const std::string p = "/nonexistent/thread-" + std::to_string(k) + ".wav";
            pthread_barrier_wait(&barrier);
            quelnix_process_file(p.c_str(), "/tmp/unused.wav");
            pthread_barrier_wait(&barrier);  // every thread has failed
            got[k] = quelnix_get_error();
        });
    }
    for (auto &t : pool) t.join();
    pthread_barrier_destroy(&barrier);
    for (int k = 0; k < threads; k++)
        EXPECT_EQ(got[k], "Failed to open input WAV: /nonexistent/thread-" + std::to_string(k) +
                              ".wav: No such file or directory");
}

TEST_F(FileTest, SuccessClearsTheMessage) {
    ASSERT_EQ(quelnix_process_file(path("missing.wav").c_str(), path("out.wav").c_str()), -1);
    const std::string failed = "Failed to open input WAV: " + path("missing.wav") + ": No such file or directory";
    EXPECT_EQ(std::string(quelnix_get_error()), failed);

    write_wav(path("in.wav"), 48000, 1, noisy_tone(4800, 48000, 1));
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("out.wav").c_str()), 0);
    EXPECT_STREQ(quelnix_get_error(), "");
}

// -------------------------------------------------------- whole file

// Sparse impulses of 6 units, one in every other frame at varying offsets,
// keep every analysis window under the silence threshold, so the denoiser
// passes the filtered input through: the written file must match it sample
// for sample with no shift, which pins the alignment down exactly.
TEST_F(FileTest, SilentInputAt48kIsReproducedAlignedWithTheSameLength) {
    const size_t frames = 48000 + 123;  // not a multiple of 480
    std::vector<short> pcm(frames, 0);
    for (size_t f = 0; f * FRAME_LEN < frames; f += 2) {
        const size_t at = f * FRAME_LEN + (f * 37) % FRAME_LEN;
        if (at < frames) pcm[at] = (f / 2) % 2 ? 6 : -6;
    }
    pcm[frames - 1] = 6;  // the very last sample must reach the output too
    write_wav(path("in.wav"), 48000, 1, pcm);
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("out.wav").c_str()), 0) << quelnix_get_error();
    const Wav out = read_wav(path("out.wav"));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(out.pcm.size(), frames);
    const std::vector<short> ref = filtered_reference(pcm);
    size_t mismatches = 0;
    for (size_t i = 0; i < frames; i++) {
        if (abs(out.pcm[i] - ref[i]) > 1) mismatches++;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(out.pcm[frames - 1], ref[frames - 1]);
    EXPECT_NE(ref[frames - 1], 0);
}

TEST_F(FileTest, StereoAt44100HasIdenticalChannelsAndTheInputLength) {
    const size_t frames = 44100 * 2 + 17;
    std::vector<short> left = noisy_tone(frames, 44100, 2), right = noisy_tone(frames, 44100, 3);
    std::vector<short> pcm(2 * frames);
    for (size_t i = 0; i < frames; i++) {
        pcm[2 * i] = left[i];
        pcm[2 * i + 1] = right[i];
    }
    write_wav(path("in.wav"), 44100, 2, pcm);
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("out.wav").c_str()), 0) << quelnix_get_error();
    const Wav out = read_wav(path("out.wav"));
    EXPECT_EQ(out.rate, 44100);
    ASSERT_EQ(out.channels, 2);
    ASSERT_EQ(out.pcm.size(), 2 * frames);
    bool identical = true, nonzero = false;
    for (size_t i = 0; i < frames; i++) {
        identical = identical && out.pcm[2 * i] == out.pcm[2 * i + 1];
        nonzero = nonzero || out.pcm[2 * i] != 0;
    }
    EXPECT_TRUE(identical);
    EXPECT_TRUE(nonzero);
}

// Stereo is denoised as its mono mix (left + right) * 0.5: a stereo file
// with different channels gives, in both channels, exactly what a mono file
// holding that mix gives. Float files carry the mix without rounding.
TEST_F(FileTest, StereoWithDifferentChannelsIsDenoisedAsItsMonoMix) {
    const size_t frames = 44100 + 229;
    const std::vector<short> left = noisy_tone(frames, 44100, 5), right = noisy_tone(frames, 44100, 6);
    std::vector<float> stereo(2 * frames), mix(frames);
    for (size_t i = 0; i < frames; i++) {
        stereo[2 * i] = (float)left[i] / 32768.0f;
        stereo[2 * i + 1] = (float)right[i] * 0.25f / 32768.0f;  // a quieter right channel
        mix[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    }
    auto write_float = [&](const std::string &name, int channels, const std::vector<float> &v) {
        SF_INFO info = {};
        info.samplerate = 44100;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_writef_float(f, v.data(), (sf_count_t)frames), (sf_count_t)frames);
        sf_close(f);
    };
    write_float("stereo.wav", 2, stereo);
    write_float("mix.wav", 1, mix);
    ASSERT_EQ(quelnix_process_file(path("stereo.wav").c_str(), path("out2.wav").c_str()), 0) << quelnix_get_error();
    ASSERT_EQ(quelnix_process_file(path("mix.wav").c_str(), path("out1.wav").c_str()), 0) << quelnix_get_error();
    const Wav out2 = read_wav(path("out2.wav")), out1 = read_wav(path("out1.wav"));
    ASSERT_EQ(out2.channels, 2);
    ASSERT_EQ(out1.pcm.size(), frames);
    ASSERT_EQ(out2.pcm.size(), 2 * frames);
    size_t differ = 0, nonzero = 0;
    for (size_t i = 0; i < frames; i++) {
        differ += out2.pcm[2 * i] != out1.pcm[i] || out2.pcm[2 * i + 1] != out1.pcm[i];
        nonzero += out1.pcm[i] != 0;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(nonzero, frames / 2);
}

TEST_F(FileTest, EveryRateKeepsTheFrameCount) {
    const int rates[] = {8000, 11025, 16000, 22050, 22051, 32000, 44100, 48000, 96000, 768000};
    for (int rate : rates) {
        const std::vector<size_t> lengths = {1, 479, (size_t)rate / 3 + 1001};
        for (size_t frames : lengths) {
            SCOPED_TRACE("rate " + std::to_string(rate) + " frames " + std::to_string(frames));
            write_wav(path("in.wav"), rate, 1, noisy_tone(frames, rate, (unsigned)rate));
            ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("out.wav").c_str()), 0) << quelnix_get_error();
            const Wav out = read_wav(path("out.wav"));
            EXPECT_EQ(out.rate, rate);
            EXPECT_EQ(out.pcm.size(), frames);
        }
    }
    // Rates outside 8 kHz to 768 kHz are refused, and nothing is written.
    for (int rate : {7999, 768001, 7, 1}) {
        write_wav(path("odd.wav"), rate, 1, noisy_tone(100, 8000, 1));
        EXPECT_EQ(quelnix_process_file(path("odd.wav").c_str(), path("odd-out.wav").c_str()), -1);
        EXPECT_EQ(std::string(quelnix_get_error()), "Unsupported sample rate: " + std::to_string(rate));
        EXPECT_FALSE(fs::exists(path("odd-out.wav")));
    }
}

// The converters replace linear interpolation, which at 44.1 kHz returned
// a 10 kHz tone 2.6 dB down: with the limit 0 the written tone keeps its
// level within 0.1 dB.
TEST_F(FileTest, ToneAt44100KeepsItsLevel) {
    const size_t frames = 44100;
    std::vector<short> pcm(frames);
    for (size_t i = 0; i < frames; i++) pcm[i] = (short)lrint(16000.0 * sin(2 * M_PI * 10000.0 * (double)i / 44100.0));
    write_wav(path("in.wav"), 44100, 1, pcm);
    QuelnixFileOptions opt;
    quelnix_file_options_init(&opt);
    opt.stream.attenuation_limit_db = 0.0f;
    ASSERT_EQ(quelnix_denoise_file(path("in.wav").c_str(), path("out.wav").c_str(), &opt, nullptr), 0);
    const Wav out = read_wav(path("out.wav"));
    ASSERT_EQ(out.pcm.size(), frames);
    double in_energy = 0, out_energy = 0, error = 0;
    for (size_t i = 4410; i < frames - 4410; i++) {
        in_energy += (double)pcm[i] * pcm[i];
        out_energy += (double)out.pcm[i] * out.pcm[i];
        error += ((double)out.pcm[i] - pcm[i]) * ((double)out.pcm[i] - pcm[i]);
    }
    EXPECT_LT(fabs(10 * log10(out_energy / in_energy)), 0.1);
    // Time-aligned, too: what differs is the filter's phase and rounding.
    EXPECT_LT(10 * log10(error / in_energy), -35.0);
}

// With separate channels each channel of a stereo file comes out as the
// same channel alone in a mono file does (the mono mix, the default, is
// checked above); a left-only file stays silent on the right.
TEST_F(FileTest, SeparateStereoChannelsAreEachTheirMonoFile) {
    const size_t frames = 16000 + 77;
    const std::vector<short> left = noisy_tone(frames, 16000, 21), right = noisy_tone(frames, 16000, 22);
    std::vector<short> pcm(2 * frames), silent_right(2 * frames, 0);
    for (size_t i = 0; i < frames; i++) {
        pcm[2 * i] = silent_right[2 * i] = left[i];
        pcm[2 * i + 1] = right[i];
    }
    write_wav(path("st.wav"), 16000, 2, pcm);
    write_wav(path("left.wav"), 16000, 1, left);
    write_wav(path("right.wav"), 16000, 1, right);

    // Separate channels are the default of the options.
    ASSERT_EQ(quelnix_denoise_file(path("st.wav").c_str(), path("st-sep.wav").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(quelnix_process_file(path("left.wav").c_str(), path("l-out.wav").c_str()), 0);
    ASSERT_EQ(quelnix_process_file(path("right.wav").c_str(), path("r-out.wav").c_str()), 0);
    const Wav sep = read_wav(path("st-sep.wav"));
    const Wav l = read_wav(path("l-out.wav")), r = read_wav(path("r-out.wav"));
    ASSERT_EQ(sep.pcm.size(), 2 * frames);
    for (size_t i = 0; i < frames; i++) {
        ASSERT_EQ(sep.pcm[2 * i], l.pcm[i]) << i;
        ASSERT_EQ(sep.pcm[2 * i + 1], r.pcm[i]) << i;
    }
    write_wav(path("lonly.wav"), 16000, 2, silent_right);
    ASSERT_EQ(quelnix_denoise_file(path("lonly.wav").c_str(), path("lonly-out.wav").c_str(), nullptr, nullptr), 0);
    const Wav lonly = read_wav(path("lonly-out.wav"));
    for (size_t i = 0; i < frames; i++) {
        ASSERT_EQ(lonly.pcm[2 * i], l.pcm[i]) << i;
        ASSERT_EQ(lonly.pcm[2 * i + 1], 0) << i;
    }
}

// The same 16-bit values stored as 24-bit, 32-bit float or stereo with equal
// channels reach the denoiser as the same samples, so the outputs agree
// exactly with that of the 16-bit mono file.
TEST_F(FileTest, EncodingsAndChannelLayoutsOfTheSameSignalAgree) {
    const std::vector<short> pcm = noisy_tone(22050 + 311, 22050, 4);
    write_wav(path("s16.wav"), 22050, 1, pcm);
    ASSERT_EQ(quelnix_process_file(path("s16.wav").c_str(), path("ref.wav").c_str()), 0) << quelnix_get_error();
    const Wav ref = read_wav(path("ref.wav"));

    struct Row {
        const char *name;
        int channels;
        int format;
    };
    const Row rows[] = {
        {"pcm24", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"float", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"pcm32", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"stereo", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string in = path(std::string(r.name) + ".wav");
        write_wav(in, 22050, r.channels, r.channels == 2 ? duplicate_channels(pcm) : pcm, r.format);
        ASSERT_EQ(quelnix_process_file(in.c_str(), path("out.wav").c_str()), 0) << quelnix_get_error();
        const Wav out = read_wav(path("out.wav"));
        EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(out.pcm, r.channels == 2 ? duplicate_channels(ref.pcm) : ref.pcm);
    }
}

TEST_F(FileTest, EmptyInputGivesAnEmptyValidFile) {
    for (int rate : {48000, 44100}) {
        write_wav(path("empty.wav"), rate, 2, {});
        ASSERT_EQ(quelnix_process_file(path("empty.wav").c_str(), path("out.wav").c_str()), 0) << quelnix_get_error();
        const Wav out = read_wav(path("out.wav"));
        EXPECT_EQ(out.rate, rate);
        EXPECT_EQ(out.channels, 2);
        EXPECT_TRUE(out.pcm.empty());
    }
}

TEST_F(FileTest, SamePathForInputAndOutput) {
    const std::vector<short> pcm = noisy_tone(16000 + 5, 16000, 5);
    write_wav(path("a.wav"), 16000, 1, pcm);
    write_wav(path("b.wav"), 16000, 1, pcm);
    ASSERT_EQ(quelnix_process_file(path("a.wav").c_str(), path("a.wav").c_str()), 0) << quelnix_get_error();
    ASSERT_EQ(quelnix_process_file(path("b.wav").c_str(), path("b-out.wav").c_str()), 0);
    EXPECT_EQ(read_bytes(path("a.wav")), read_bytes(path("b-out.wav")));
    EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"a.wav", "b-out.wav", "b.wav"}));
}

// An output path that is a symbolic link is written through: the file it
// points to receives the output and the link stays a link.
TEST_F(FileTest, OutputThroughASymbolicLink) {
    write_wav(path("in.wav"), 16000, 1, noisy_tone(1600, 16000, 9));
    fs::create_directory(path("real"));
    std::ofstream(path("real/target.wav"), std::ios::binary) << "old";
    fs::create_symlink("real/target.wav", path("link.wav"));
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("link.wav").c_str()), 0) << quelnix_get_error();
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("direct.wav").c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(path("link.wav")));
    EXPECT_EQ(read_bytes(path("real/target.wav")), read_bytes(path("direct.wav")));
    EXPECT_EQ(dir_entries(path("real")), (std::vector<std::string>{"target.wav"}));
    EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"direct.wav", "in.wav", "link.wav", "real"}));
}

// Writes a canonical 44-byte PCM header with the given fields.
void write_header(const std::string &path, uint16_t channels, uint32_t rate, uint32_t data_bytes,
                  size_t actual_data_bytes) {
    auto le16 = [](std::string &s, uint16_t v) { s.push_back((char)(v & 0xff)), s.push_back((char)(v >> 8)); };
    auto le32 = [&](std::string &s, uint32_t v) { le16(s, (uint16_t)(v & 0xffff)), le16(s, (uint16_t)(v >> 16)); };
    std::string h = "RIFF";
    le32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    le32(h, 16);
    le16(h, 1);
    le16(h, channels);
    le32(h, rate);
    le32(h, rate * channels * 2);
    le16(h, (uint16_t)(channels * 2));
    le16(h, 16);
    h += "data";
    le32(h, data_bytes);
    std::string data(actual_data_bytes, '\0');
    for (size_t i = 0; i < actual_data_bytes; i++) data[i] = (char)(i * 7);
    std::ofstream(path, std::ios::binary) << h << data;
}

// Each message is followed by the system's (or the sound library's) reason.
TEST_F(FileTest, FailuresReportTheirMessageAndWriteNothing) {
    const std::string kNotSound = "not a sound file in a format the WAV library reads";
    std::vector<short> three(3 * 1000, 100);
    write_wav(path("three.wav"), 48000, 3, three);
    write_header(path("rate0.wav"), 1, 0, 2000, 2000);
    write_header(path("none.wav"), 0, 8000, 2000, 2000);
    std::ofstream(path("garbage.wav"), std::ios::binary) << "RIFF\x10\0\0\0WAVEjunkjunkjunk";
    std::ofstream(path("tiny.wav"), std::ios::binary) << "RIF";
    write_wav(path("good.wav"), 48000, 1, noisy_tone(960, 48000, 6));
    const std::string out = path("out.wav");

    struct Row {
        std::string in, out, message;
    };
    const Row rows[] = {
        {path("three.wav"), out, "Unsupported channel count: 3 (need 1 or 2)"},
        {path("missing.wav"), out, "Failed to open input WAV: " + path("missing.wav") + ": No such file or directory"},
        {path("garbage.wav"), out, "Failed to open input WAV: " + path("garbage.wav") + ": " + kNotSound},
        {path("tiny.wav"), out, "Failed to open input WAV: " + path("tiny.wav") + ": " + kNotSound},
        {dir_, out, "Failed to open input WAV: " + dir_ + ": Is a directory"},
        {path("rate0.wav"), out, "Unsupported sample rate: 0"},
        {path("none.wav"), out, "Unsupported channel count: 0 (need 1 or 2)"},
        {path("good.wav"), path("no-such-dir/out.wav"),
         "Failed to open output WAV: " + path("no-such-dir/out.wav") + ": No such file or directory"},
    };
    const std::vector<std::string> before = dir_entries(dir_);
    EXPECT_EQ(quelnix_process_file(nullptr, out.c_str()), -1);
    EXPECT_STREQ(quelnix_get_error(), "Failed to open input WAV: (null)");
    EXPECT_EQ(quelnix_process_file(path("good.wav").c_str(), nullptr), -1);
    EXPECT_STREQ(quelnix_get_error(), "Failed to open output WAV: (null)");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in + " -> " + r.out);
        EXPECT_EQ(quelnix_process_file(r.in.c_str(), r.out.c_str()), -1);
        EXPECT_EQ(std::string(quelnix_get_error()), r.message);
        EXPECT_EQ(dir_entries(dir_), before);
    }
}

// Failures (unsupported input, an output path naming a directory) leave an
// existing output as it was, with no temporary file behind. A directory
// cannot be opened as the output file, so it is reported as such.
TEST_F(FileTest, ExistingOutputIsUntouchedOnFailure) {
    write_wav(path("three.wav"), 8000, 3, std::vector<short>(300, 1));
    write_wav(path("good.wav"), 8000, 1, noisy_tone(4000, 8000, 7));
    std::ofstream(path("keep.wav"), std::ios::binary) << "precious";
    fs::create_directory(path("adir"));
    const std::vector<std::string> before = dir_entries(dir_);

    EXPECT_EQ(quelnix_process_file(path("three.wav").c_str(), path("keep.wav").c_str()), -1);
    EXPECT_EQ(read_bytes(path("keep.wav")), "precious");
    for (const std::string &dir : {path("adir"), path("adir") + "/", dir_ + "/", std::string()}) {
        EXPECT_EQ(quelnix_process_file(path("good.wav").c_str(), dir.c_str()), -1);
        const std::string reason = dir.empty() ? "No such file or directory" : "Is a directory";
        EXPECT_EQ(std::string(quelnix_get_error()), "Failed to open output WAV: " + dir + ": " + reason);
    }
    EXPECT_TRUE(fs::is_directory(path("adir")));
    EXPECT_TRUE(fs::is_empty(path("adir")));
    EXPECT_EQ(dir_entries(dir_), before);

    // And a success replaces it.
    ASSERT_EQ(quelnix_process_file(path("good.wav").c_str(), path("keep.wav").c_str()), 0);
    EXPECT_EQ(read_wav(path("keep.wav")).pcm.size(), 4000u);
    EXPECT_EQ(dir_entries(dir_), before);
}

// A write that fails part way (here: a file-size limit) reports how far it
// got; the old file stays and the partial temporary file is removed.
TEST_F(FileTest, FailedWriteKeepsTheOldFile) {
    write_wav(path("in.wav"), 48000, 1, noisy_tone(48000, 48000, 11));
    std::ofstream(path("keep.wav"), std::ios::binary) << "precious";
    const std::vector<std::string> before = dir_entries(dir_);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = quelnix_process_file(path("in.wav").c_str(), path("keep.wav").c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, -1);
    const std::string msg = quelnix_get_error();
    // With the system's reason, as on a full disk.
    EXPECT_TRUE(msg.rfind("Wrote only ", 0) == 0 && msg.find(" of 48000 frames: File too large") != std::string::npos)
        << msg;
    EXPECT_EQ(read_bytes(path("keep.wav")), "precious");
    EXPECT_EQ(dir_entries(dir_), before);
}

TEST_F(FileTest, NewOutputPermissionsFollowTheUmask) {
    write_wav(path("in.wav"), 16000, 1, noisy_tone(1600, 16000, 8));
    for (mode_t mask : {(mode_t)022, (mode_t)077, (mode_t)002}) {
        // A new file: an existing one keeps its own mode.
        unlink(path("out.wav").c_str());
        const mode_t old = umask(mask);
        const int result = quelnix_process_file(path("in.wav").c_str(), path("out.wav").c_str());
        umask(old);
        ASSERT_EQ(result, 0);
        struct stat sb;
        ASSERT_EQ(stat(path("out.wav").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
    }
}

// A file whose header promises more data than it holds: the reader reports
// the frames that are there, and they are all written.
TEST_F(FileTest, TruncatedDataIsProcessedAsFarAsItGoes) {
    write_header(path("short.wav"), 1, 16000, 32000, 10001);  // odd byte count
    const int result = quelnix_process_file(path("short.wav").c_str(), path("out.wav").c_str());
    ASSERT_EQ(result, 0) << quelnix_get_error();
    EXPECT_EQ(read_wav(path("out.wav")).pcm.size(), 5000u);
}

// ------------------------------------------------- options of the tool

struct Recorder {
    std::vector<uint64_t> vad_frames;
    std::vector<float> vad_values;
    uint64_t progress_calls = 0, last_done = 0, total = 0;
};

TEST_F(FileTest, CallbacksReportEveryInputFrameAndTheProgress) {
    const size_t frames = 48000 / 2 + 250;  // 50.52 frames of 480
    write_wav(path("in.wav"), 48000, 1, noisy_tone(frames, 48000, 9));
    Recorder rec;
    QuelnixFileOptions opt;
    quelnix_file_options_init(&opt);
    opt.user = &rec;
    opt.on_vad = [](void *u, uint64_t k, float p) {
        ((Recorder *)u)->vad_frames.push_back(k);
        ((Recorder *)u)->vad_values.push_back(p);
    };
    opt.on_progress = [](void *u, uint64_t done, uint64_t total) {
        Recorder *r = (Recorder *)u;
        EXPECT_EQ(done, r->last_done + 1);
        r->progress_calls++, r->last_done = done, r->total = total;
    };
    QuelnixFileInfo info = {};
    ASSERT_EQ(quelnix_denoise_file(path("in.wav").c_str(), path("out.wav").c_str(), &opt, &info), 0);
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 1);
    ASSERT_EQ(rec.vad_frames.size(), 51u);
    for (size_t k = 0; k < rec.vad_frames.size(); k++) {
        EXPECT_EQ(rec.vad_frames[k], k);
        EXPECT_GE(rec.vad_values[k], 0.0f);
        EXPECT_LE(rec.vad_values[k], 1.0f);
    }
    EXPECT_EQ(rec.last_done, rec.total);
    EXPECT_EQ(rec.total, 51u);  // the frames that hold input
}

// A limit of 0 dB keeps everything: the output is the filtered input, aligned,
// whatever the denoiser did. A very large limit is the plain denoiser.
TEST_F(FileTest, AttenuationLimitMixesTheAlignedFilteredInput) {
    const std::vector<short> pcm = noisy_tone(48000 / 4 + 99, 48000, 10);
    write_wav(path("in.wav"), 48000, 1, pcm);
    QuelnixFileOptions opt;
    quelnix_file_options_init(&opt);
    opt.mix_channels = 1;
    opt.stream.attenuation_limit_db = 0.0f;
    ASSERT_EQ(quelnix_denoise_file(path("in.wav").c_str(), path("zero.wav").c_str(), &opt, nullptr), 0);
    const Wav zero = read_wav(path("zero.wav"));
    const std::vector<short> ref = filtered_reference(pcm);
    ASSERT_EQ(zero.pcm.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i++) ASSERT_EQ(zero.pcm[i], ref[i]) << "sample " << i;

    opt.stream.attenuation_limit_db = 400.0f;  // a = 1e-20: below any sample's precision
    ASSERT_EQ(quelnix_denoise_file(path("in.wav").c_str(), path("big.wav").c_str(), &opt, nullptr), 0);
    ASSERT_EQ(quelnix_process_file(path("in.wav").c_str(), path("plain.wav").c_str()), 0);
    EXPECT_EQ(read_wav(path("big.wav")).pcm, read_wav(path("plain.wav")).pcm);

    // 6 dB: every output sample lies between the plain and the unfiltered
    // result, as the mix is convex.
    opt.stream.attenuation_limit_db = 6.0f;
    ASSERT_EQ(quelnix_denoise_file(path("in.wav").c_str(), path("six.wav").c_str(), &opt, nullptr), 0);
    const Wav six = read_wav(path("six.wav")), plain = read_wav(path("plain.wav"));
    for (size_t i = 0; i < ref.size(); i++) {
        const int lo = std::min(plain.pcm[i], ref[i]) - 1, hi = std::max(plain.pcm[i], ref[i]) + 1;
        ASSERT_TRUE(six.pcm[i] >= lo && six.pcm[i] <= hi) << "sample " << i;
    }
}

}  // namespace
