// The binding of a model handle (binding.cpp): parse, bind and check, with
// the messages quelnix_init reports. Not installed.
#ifndef QUELNIX_MODEL_BINDING_H
#define QUELNIX_MODEL_BINDING_H

#include "engine/network.h"
#include "model/handles.h"

// Clears `network` (padding included) and binds it to the layers of `model`
// (null: the built-in one). A caller's model is parsed, bound and, the first
// time the handle is used, checked for non-finite float arrays. Returns 0,
// or -1 with the reason as the thread's message. No allocation for the
// built-in model and its int8 form.
int bind_model(DenoiseNetwork *network, DenoiserModel *model);

#endif
