#include "internal.h"

extern "C" const WeightEntry quelnix_arrays[] = {{nullptr, 0, 0, nullptr}};
