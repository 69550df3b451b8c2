// The per-thread message behind quelnix_get_error.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/errors.h"
#include "quelnix.h"

namespace {

// One message per thread, zero-filled when the thread's storage is created.
// The system's reason, when there is one, follows the library's text after
// ": ", from g_reason_at on.
thread_local char g_error[512];
thread_local size_t g_reason_at;

}  // namespace

void set_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_error, sizeof g_error, format, args);
    va_end(args);
    g_reason_at = 0;
}

void set_error_reason(const char *reason) {
    const size_t end = g_reason_at > 0 ? g_reason_at - 2 : strlen(g_error);
    g_error[end] = '\0';
    if (reason[0] == '\0' || end + 2 >= sizeof g_error) return;
    snprintf(g_error + end, sizeof g_error - end, ": %s", reason);
    g_reason_at = end + 2;
}

const char *error_reason() { return g_reason_at > 0 ? g_error + g_reason_at : ""; }

void clear_error() {
    g_error[0] = '\0';
    g_reason_at = 0;
}

extern "C" const char *quelnix_get_error(void) { return g_error; }
