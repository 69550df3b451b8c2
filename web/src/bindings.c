/* The few calls the JavaScript module needs beyond the public header: a
 * stream from plain numbers (the options record stays on this side) and the
 * allocator's figure for the leak test. */
#include <malloc.h>

#include "quelnix.h"

QuelnixStream *qx_stream_create(int sample_rate, int channels, float attenuation_limit_db, float gate_threshold,
                                float gate_hold_ms) {
    QuelnixStreamOptions options;
    quelnix_stream_options_init(&options);
    options.attenuation_limit_db = attenuation_limit_db;
    options.gate_threshold = gate_threshold;
    options.gate_hold_ms = gate_hold_ms;
    return quelnix_stream_create(sample_rate, channels, &options);
}

/* Bytes of heap in use. */
int qx_heap_in_use(void) { return (int)mallinfo().uordblks; }
