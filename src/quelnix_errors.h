// The calling thread's message (quelnix_errors.cpp). Internal.
#ifndef QUELNIX_ERRORS_H
#define QUELNIX_ERRORS_H

// Sets the calling thread's message (at most 511 characters kept).
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Empties the calling thread's message, as at the start of an operation.
void clear_error();

#endif
