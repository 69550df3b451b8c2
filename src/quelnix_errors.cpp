// The per-thread message behind quelnix_get_error.
#include <stdarg.h>
#include <stdio.h>

#include "quelnix.h"
#include "quelnix_errors.h"

// One message per thread, zero-filled when the thread's storage is created.
static thread_local char g_error[512];

void set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
}

void clear_error() { g_error[0] = '\0'; }

extern "C" const char *quelnix_get_error(void) { return g_error; }
