// quelnix-denoise: the progress line and the summary.
#include "progress.h"

#include <stdio.h>
#include <time.h>

#include <string>

namespace {

// Shown only for inputs longer than this many 10 ms frames (5 s); for an
// input of unknown length, once that much has been processed.
const uint64_t PROGRESS_MIN_FRAMES = 500;

// "m:ss" (or "h:mm:ss") of a duration in seconds.
std::string clock_text(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) seconds = 0;
    const long t = (long)(seconds + 0.5);
    char text[32];
    if (t >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", t / 60, t % 60);
    return text;
}

}  // namespace

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// One line, redrawn in place: the bar, the share done, the time taken and
// the time left estimated from the pace so far. Without a known total: the
// audio done and the time taken.
void draw_progress(Progress *p, uint64_t done, uint64_t total) {
    if (!p->enabled) return;
    const double now = now_seconds();
    const double elapsed = now - p->start;
    if (total == 0) {
        if (done <= PROGRESS_MIN_FRAMES || now - p->last_drawn < 0.1) return;
        fprintf(stderr, "\r%.1f s of audio, %s elapsed   ", (double)done * 0.01, clock_text(elapsed).c_str());
    } else {
        if (total <= PROGRESS_MIN_FRAMES) return;
        const int percent = (int)(done * 100 / total);
        if (percent == p->last_percent && now - p->last_drawn < 0.5) return;
        p->last_percent = percent;
        const int width = 30;
        const int filled = percent * width / 100;
        char bar[width + 1];
        for (int i = 0; i < width; i++) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        const double left = done > 0 ? elapsed * (double)(total - done) / (double)done : 0.0;
        fprintf(stderr, "\r[%s] %3d%%  %s elapsed, %s left   ", bar, percent, clock_text(elapsed).c_str(),
                clock_text(left).c_str());
    }
    p->last_drawn = now;
    fflush(stderr);
    p->drawn = true;
}

void clear_progress(Progress *p) {
    if (p->drawn) fprintf(stderr, "\r%*s\r", 72, "");
    p->drawn = false;
}

void print_summary(const char *what, double audio_seconds, double elapsed) {
    const double rtf = audio_seconds > 0 ? elapsed / audio_seconds : 0.0;
    fprintf(stderr, "%s: %.2f s of audio in %.3f s, real-time factor %.4f", what, audio_seconds, elapsed, rtf);
    if (elapsed > 0 && audio_seconds > 0) fprintf(stderr, " (%.1fx real time)", audio_seconds / elapsed);
    fputc('\n', stderr);
}
