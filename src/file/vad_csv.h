// The voice-activity file (vad_csv.cpp): one line per 10 ms frame,
// "seconds,probability", written through the one writer and put in place
// with the audio output. Internal.
#ifndef QUELNIX_VAD_CSV_H
#define QUELNIX_VAD_CSV_H

#include <stdint.h>
#include <stdio.h>

#include "file/output_file.h"

struct VadCsv {
    VadCsv() = default;
    VadCsv(const VadCsv &) = delete;
    VadCsv &operator=(const VadCsv &) = delete;
    ~VadCsv();

    // Opens the target; false with errno set.
    bool open(const char *path);
    // Frame k starts at k * 0.01 s. A failed line is remembered for finish().
    void add(uint64_t frame_index, float probability);
    // Everything written and durable; false with errno set when any line
    // failed.
    bool finish();
    bool commit() { return target.commit(); }

    OutputFile target;
    FILE *stream = nullptr;
    int error = 0;  // the first failure's errno, or 0
};

#endif
