// The real-time margin at small host quanta: the worst and the 99.9th
// percentile wall time of one call, as shares of the quantum's period, for
// the stream and for the LADSPA plugin (loaded as a host loads it), float
// and int8 weights, at 48 and 44.1 kHz, quanta of 32, 64 and 128 frames.
// Then the cost of a stereo stream against a mono one, float and int8.
//
// The block that completes a 10-ms frame does that frame's whole work, so
// the worst call is one frame's time plus the block's own; the shares say
// how much of the period the host has left on its worst call.
//
// On a shared machine the wall-clock worst also holds the times the thread
// was preempted; the worst processor time of a call leaves them out. With
// --host the calls come as an audio host makes them: one per period at its
// start, on a thread at a real-time priority (when the system allows it).
// That run takes the audio's own time; without it the calls follow one
// another at once, at normal priority (a busy thread at a real-time
// priority would meet the kernel's real-time throttling instead).
//
// Options: --seconds=S of audio per margin case (default 120), --rounds=R
// of the stereo comparison (default 10), --host.
#include <dlfcn.h>
#include <ladspa.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quelnix.h"
#include "stream_material.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using stream_material::fill;
using stream_material::material;

QuelnixStream *make_stream(int rate, int channels, bool int8) {
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    options.model = int8 ? quelnix_model_builtin_int8() : nullptr;
    return quelnix_stream_create(rate, channels, &options);
}

// The mono LADSPA plugin, its ports in the order of plugin_stream.h: input,
// output, then the controls (the int8 switch last).
enum { PORT_IN, PORT_OUT, PORT_CONTROLS };
enum { CONTROL_COUNT = 6, CONTROL_INT8 = 5 };

const LADSPA_Descriptor *mono_plugin() {
    static void *module = dlopen(QUELNIX_LADSPA_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    auto get = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(module, "ladspa_descriptor"));
    return get == nullptr ? nullptr : get(0);
}

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct Margin {
    double worst, p999, worst_cpu;  // seconds
};

// Times every call over `audio_seconds` of audio in blocks of `quantum`
// frames, through the plugin or the stream.
Margin measure(bool plugin, bool int8, int rate, int quantum, double audio_seconds, bool host) {
    const size_t total = (size_t)(audio_seconds * rate);
    std::vector<float> in((size_t)quantum), out((size_t)quantum);
    std::vector<double> times;
    times.reserve(total / (size_t)quantum + 1);
    QuelnixStream *stream = nullptr;
    const LADSPA_Descriptor *d = nullptr;
    LADSPA_Handle handle = nullptr;
    float control[CONTROL_COUNT] = {100.0f, 0.0f, 300.0f, 0.0f, 0.0f, int8 ? 1.0f : 0.0f};
    if (plugin) {
        d = mono_plugin();
        if (d == nullptr || (handle = d->instantiate(d, (unsigned long)rate)) == nullptr) return {-1, -1, -1};
        d->connect_port(handle, PORT_IN, in.data());
        d->connect_port(handle, PORT_OUT, out.data());
        for (int k = 0; k < CONTROL_COUNT; k++)
            d->connect_port(handle, (unsigned long)(PORT_CONTROLS + k), &control[k]);
        if (d->activate) d->activate(handle);
    } else if ((stream = make_stream(rate, 1, int8)) == nullptr) {
        return {-1, -1, -1};
    }
    // One untimed second first: the first frames touch the state's memory.
    auto call = [&] {
        if (plugin)
            d->run(handle, (unsigned long)quantum);
        else
            quelnix_stream_process(stream, in.data(), out.data(), quantum);
    };
    for (int done = 0; done < rate; done += quantum) {
        fill(in.data(), (size_t)done, quantum, 1);
        call();
    }
    double worst_cpu = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period_ns = (long)((double)quantum * 1e9 / rate);
    for (size_t done = 0; done < total; done += (size_t)quantum) {
        if (host) {
            next.tv_nsec += period_ns;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        fill(in.data(), done, quantum, 1);
        const double c = thread_cpu_seconds();
        const Clock::time_point a = Clock::now();
        call();
        times.push_back(seconds(a, Clock::now()));
        worst_cpu = std::max(worst_cpu, thread_cpu_seconds() - c);
    }
    if (plugin) {
        if (d->deactivate) d->deactivate(handle);
        d->cleanup(handle);
    }
    quelnix_stream_destroy(stream);
    std::sort(times.begin(), times.end());
    return {times.back(), times[times.size() * 999 / 1000], worst_cpu};
}

// Seconds of processing per second of audio of a stream in 480-frame blocks.
double cost_per_audio_second(int channels, bool int8, double audio_seconds) {
    QuelnixStream *s = make_stream(48000, channels, int8);
    if (s == nullptr) return -1;
    std::vector<float> block((size_t)480 * channels);
    const size_t total = (size_t)(audio_seconds * 48000);
    double busy = 0;
    for (size_t done = 0; done < total; done += 480) {
        fill(block.data(), done, 480, channels);
        const Clock::time_point a = Clock::now();
        quelnix_stream_process(s, block.data(), block.data(), 480);
        busy += seconds(a, Clock::now());
    }
    quelnix_stream_destroy(s);
    return busy / audio_seconds;
}

void print_load(const char *when) {
    double load[3];
    if (getloadavg(load, 3) == 3) printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char **argv) {
    double audio_seconds = 120.0;
    int rounds = 10;
    bool host = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--seconds=", 10) == 0) {
            audio_seconds = atof(argv[i] + 10);
        } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = atoi(argv[i] + 9);
        } else if (strcmp(argv[i], "--host") == 0) {
            host = true;
        } else {
            fprintf(stderr, "usage: %s [--seconds=S] [--rounds=R] [--host]\n", argv[0]);
            return 2;
        }
    }
    print_load("at the start");
    if (host) {
        struct sched_param p = {};
        p.sched_priority = 70;
        printf("calls paced at the period; real-time priority (SCHED_FIFO %d): %s\n", p.sched_priority,
               sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? "on" : "refused, running at normal priority");
    }
    printf("\nReal-time margin, mono, %.0f s of audio per case: worst and 99.9th-percentile call,\n", audio_seconds);
    printf("and the worst processor time of a call, as shares of the quantum's period (in microseconds)\n");
    printf("  %-7s %-6s %6s %8s %9s %8s %8s %9s %10s %10s %10s\n", "form", "model", "rate", "quantum", "period",
           "worst", "p99.9", "worst cpu", "worst us", "p99.9 us", "cpu us");
    for (bool plugin : {false, true})
        for (bool int8 : {false, true})
            for (int rate : {48000, 44100})
                for (int quantum : {32, 64, 128}) {
                    const Margin m = measure(plugin, int8, rate, quantum, audio_seconds, host);
                    const double period = (double)quantum / rate;
                    printf("  %-7s %-6s %6d %8d %9.0f %7.1f%% %7.1f%% %8.1f%% %10.0f %10.0f %10.0f\n",
                           plugin ? "plugin" : "stream", int8 ? "int8" : "float", rate, quantum, period * 1e6,
                           100 * m.worst / period, 100 * m.p999 / period, 100 * m.worst_cpu / period, m.worst * 1e6,
                           m.p999 * 1e6, m.worst_cpu * 1e6);
                    fflush(stdout);
                }
    print_load("after the margins");
    if (host) {
        // The comparison below keeps the thread busy: back to normal priority.
        struct sched_param p = {};
        sched_setscheduler(0, SCHED_OTHER, &p);
    }

    // Rounds take the four cases in turn and keep the best of each, so that
    // a change of load on a shared machine affects them alike.
    double best[2][2];
    for (auto &row : best) row[0] = row[1] = 1e9;
    for (int r = 0; r < rounds; r++)
        for (int int8 = 0; int8 < 2; int8++)
            for (int ch = 1; ch <= 2; ch++)
                best[int8][ch - 1] = std::min(best[int8][ch - 1], cost_per_audio_second(ch, int8 != 0, 10.0));
    printf("\nStereo against mono at 48 kHz, seconds of processing per second of audio (best of %d rounds)\n", rounds);
    for (int int8 = 0; int8 < 2; int8++)
        printf("  %-6s mono %.4f  stereo %.4f  stereo / mono %.2f\n", int8 ? "int8" : "float", best[int8][0],
               best[int8][1], best[int8][1] / best[int8][0]);
    print_load("at the end");
    return 0;
}
