// The voice-activity file.
#include "file/vad_csv.h"

#include <errno.h>

VadCsv::~VadCsv() {
    if (stream != nullptr) fclose(stream);
}

bool VadCsv::open(const char *path) {
    stream = target.open(path) ? stdio_stream(target) : nullptr;
    return stream != nullptr;
}

void VadCsv::add(uint64_t frame_index, float probability) {
    if (stream != nullptr && fprintf(stream, "%.2f,%.6f\n", (double)frame_index * 0.01, (double)probability) < 0 &&
        error == 0)
        error = errno;
}

bool VadCsv::finish() {
    if (stream != nullptr) {
        if ((fflush(stream) != 0 || ferror(stream)) && error == 0) error = errno != 0 ? errno : EIO;
        if (fclose(stream) != 0 && error == 0) error = errno;
        stream = nullptr;
        if (!target.finish() && error == 0) error = errno;
    }
    errno = error;
    return error == 0;
}
