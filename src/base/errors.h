// The calling thread's message (errors.cpp). Internal.
#ifndef QUELNIX_ERRORS_H
#define QUELNIX_ERRORS_H

// Sets the calling thread's message (at most 511 characters kept).
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Empties the calling thread's message, as at the start of an operation.
void clear_error();
// The system's reason for the latest message (strerror, sf_strerror): it
// follows the message after a colon, in what quelnix_get_error returns, and
// replaces the reason set before; set_error clears it.
void set_error_reason(const char *reason);
const char *error_reason();  // empty when there is none; never null

#endif
