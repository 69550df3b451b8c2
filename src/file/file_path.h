// Whole-file denoising, shared by quelnix_process_file and
// quelnix_denoise_file (file_path.cpp). Internal: not installed, not
// exported.
#ifndef QUELNIX_FILE_H
#define QUELNIX_FILE_H

#include "quelnix.h"

// quelnix_denoise_file with its options (null: the defaults); with `wav16`
// the output is 16-bit PCM WAV whatever its name, as quelnix_process_file
// writes it.
int denoise_file(const char *in_path, const char *out_path, const QuelnixFileOptions *options, bool wav16,
                 QuelnixFileInfo *info);

#endif
