/* The module converts rates with zita-resampler alone: its polyphase filter
 * covers every rate pair whose ratio reduces to small integers, which takes
 * in all the usual rates (8, 11.025, 16, 22.05, 24, 32, 44.1, 48, 88.2 and
 * 96 kHz and their like). libsamplerate's sinc converter, which the native
 * library adds for the other pairs, would bring about 1.4 MB of filter
 * tables into every download; here those pairs are refused with the
 * library's message. */
#include <stddef.h>

#include <samplerate.h>

SRC_STATE *src_new(int converter_type, int channels, int *error) {
    (void)converter_type;
    (void)channels;
    *error = 1;
    return NULL;
}
int src_process(SRC_STATE *state, SRC_DATA *data) {
    (void)state;
    (void)data;
    return 1;
}
SRC_STATE *src_delete(SRC_STATE *state) {
    (void)state;
    return NULL;
}
const char *src_strerror(int error) {
    (void)error;
    return "this ratio needs the sinc converter, which the WebAssembly module leaves out";
}
