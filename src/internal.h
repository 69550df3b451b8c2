// The internal headers of the frame path and the engine, for the units and
// tests that use several subsystems (the whole-file units have their own:
// quelnix_errors.h, quelnix_fileio.h, quelnix_resample.h). Each declaration
// lives in the header of the unit that defines it:
//   common.h           frame constants, ComplexF, the export marker
//   network_layout.h   the network's widths, layers and arrays
//   fft.h              FFT plans and transforms
//   nnet.h             matrix layers, activations, engine layers
//   rnn.h              the network records and their evaluation
//   parse_weights.h    weight lists, blob parsing, binding, built-in list
//   pitch.h            pitch analysis and linear prediction
//   denoise.h          the state and model records, framing, bands,
//                      features, gain stage, constant tables
//   kernels.h          the processor variants of the kernels
// Not installed.
#ifndef QUELNIX_INTERNAL_H
#define QUELNIX_INTERNAL_H

#include "base/common.h"
#include "base/network_layout.h"
#include "denoise/denoise.h"
#include "dsp/fft.h"
#include "dsp/pitch.h"
#include "engine/nnet.h"
#include "engine/rnn.h"
#include "model/parse_weights.h"

#endif
