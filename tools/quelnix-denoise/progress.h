// quelnix-denoise: the progress line and the summary on standard error.
#ifndef QUELNIX_DENOISE_PROGRESS_H
#define QUELNIX_DENOISE_PROGRESS_H

#include <stdint.h>

// Seconds on a monotonic clock.
double now_seconds();

struct Progress {
    bool enabled = false;
    bool drawn = false;
    double start = 0;       // now_seconds() when processing began
    double last_drawn = 0;  // when the line was last drawn
    int last_percent = -1;
};

// Redraws the line for `done` of `total` 10 ms frames (total 0: not known
// yet). Shown only for inputs longer than 5 s.
void draw_progress(Progress *p, uint64_t done, uint64_t total);
// Removes the line, if one is shown.
void clear_progress(Progress *p);
// "WHAT: 3.00 s of audio in 0.120 s, real-time factor 0.0400 (25.0x real time)".
void print_summary(const char *what, double audio_seconds, double elapsed);

#endif
