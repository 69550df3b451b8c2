// The built-in weight list (builtin.cpp), over the model file embedded in
// the library. Not installed.
#ifndef QUELNIX_MODEL_BUILTIN_H
#define QUELNIX_MODEL_BUILTIN_H

#include "model/parse_weights.h"

extern "C" {

QX_EXPORT extern const WeightEntry quelnix_arrays[];

}  // extern "C"

#endif
