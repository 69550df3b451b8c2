// The runs of lags the fine pitch search correlates, shared by the pitch
// correlation of every instruction set. Internal linkage only (static
// inline): a file compiled for a wider instruction set must not lend its
// copy to the others.
#ifndef QUELNIX_PITCH_RUNS_H
#define QUELNIX_PITCH_RUNS_H

// Whether 24 kHz lag i lies within 2 of either coarse candidate (12 kHz).
static inline bool near_candidate(int i, const int *best) {
    const int d0 = i - 2 * best[0];
    const int d1 = i - 2 * best[1];
    return (d0 <= 2 && d0 >= -2) || (d1 <= 2 && d1 >= -2);
}

// The end (exclusive, at most n) of the run of consecutive lags near a
// candidate that starts at lag i.
static inline int end_of_run(int i, int n, const int *best) {
    int end = i + 1;
    while (end < n && near_candidate(end, best)) end++;
    return end;
}

// Fine correlations (len samples) only within 2 lags of the two coarse
// candidates best[0..1], run by run of consecutive lags with `xcorr_fn`,
// floored at -1; the other lags of 0 .. n - 1 are 0.
static inline void fine_correlations_by_runs(void (*xcorr_fn)(const float *, const float *, float *, int, int),
                                             const float *x, const float *y, float *xcorr, int len, int n,
                                             const int *best) {
    int i = 0;
    while (i < n) {
        if (!near_candidate(i, best)) {
            xcorr[i++] = 0;
            continue;
        }
        const int end = end_of_run(i, n, best);
        xcorr_fn(x, y + i, xcorr + i, len, end - i);
        for (; i < end; i++) xcorr[i] = -1 > xcorr[i] ? -1 : xcorr[i];
    }
}

#endif
