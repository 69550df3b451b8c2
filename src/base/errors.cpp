// The per-thread message behind quelnix_get_error.
#include <stdarg.h>
#include <stdio.h>

#include "base/errors.h"
#include "quelnix.h"

namespace {

// One message per thread, zero-filled when the thread's storage is created,
// and the system's reason behind it.
thread_local char g_error[512];
thread_local char g_reason[256];

}  // namespace

void set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
    g_reason[0] = '\0';
}

void set_error_reason(const char *reason) { snprintf(g_reason, sizeof g_reason, "%s", reason); }

const char *error_reason() { return g_reason; }

void clear_error() {
    g_error[0] = '\0';
    g_reason[0] = '\0';
}

extern "C" const char *quelnix_get_error(void) { return g_error; }
