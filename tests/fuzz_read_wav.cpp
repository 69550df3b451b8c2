// Fuzz target for sound-file input: the bytes become a file that WavInput
// opens and reads to its end, as the file path does. Built with clang++
// -fsanitize=fuzzer,address,undefined together with src/file/sound_io.cpp
// and src/base/errors.cpp (see scripts/test.sh); tests/fuzz_wav.dict
// names the RIFF chunks.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "file/sound_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("fuzz-input", 0);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    WavInput input;
    if (!input.open(path)) return 0;
    const int ch = input.info.channels;
    if ((ch != 1 && ch != 2) || input.info.samplerate < FILE_MIN_RATE || input.info.samplerate > FILE_MAX_RATE) abort();
    if (!input.frames_known && input.info.frames != 0) abort();
    // Read in the file path's blocks, to the end or to a bound on the work
    // per input (a tiny file may claim hours of audio).
    static float block[2 * 4096];
    uint64_t total = 0;
    while (total < (uint64_t)1 << 22) {
        const uint64_t got = input.read(block, 4096);
        if (got > 4096) abort();
        total += got;
        if (got < 4096) break;
    }
    if (input.frames_known && total > (uint64_t)input.info.frames) abort();
    return 0;
}
