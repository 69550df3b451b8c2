// The calling thread's message (quelnix_errors.cpp). Internal.
#ifndef QUELNIX_ERRORS_H
#define QUELNIX_ERRORS_H

// Sets the calling thread's message (at most 511 characters kept).
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Empties the calling thread's message, as at the start of an operation.
void clear_error();
// The system's reason for the latest message (strerror, sf_strerror), kept
// apart so that the library's own texts stay as documented; set_error
// clears it. Front ends print it after the message, after a colon.
void set_error_reason(const char *reason);
const char *error_reason();  // empty when there is none; never null

#endif
