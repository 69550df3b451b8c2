// The network: its bound layers, its recurrent memories and its evaluation
// (network.cpp). Not installed.
#ifndef QUELNIX_ENGINE_NETWORK_H
#define QUELNIX_ENGINE_NETWORK_H

#include "base/network_layout.h"
#include "engine/layer.h"
#include "engine/layers.h"

// One record per layer of network_layout.def, in its order.
struct DenoiseNetwork {
#define QX_LAYER(name, ...) MatrixLayer name##_layer;
#include "network_layout.def"
};

struct NetworkState {
    float conv1_history[2 * FEATURE_COUNT];
    float conv2_history[2 * CONV1_OUT];
    float gru1_hidden[GRU_SIZE];
    float gru2_hidden[GRU_SIZE];
    float gru3_hidden[GRU_SIZE];
};

extern "C" {

QX_EXPORT void compute_rnn(const DenoiseNetwork *network, NetworkState *net_state, float *gains, float *vad,
                           const float *features, int impl_select);

}  // extern "C"

// compute_rnn for n networks states of the same network at once
// (n <= BATCH_CAPACITY of linear.h); vad receives n probabilities. Stream
// by stream the results are those of compute_rnn, bit for bit. The
// intermediate vectors live in the caller's scratch.
struct NetworkScratch {
    float conv1_out[BATCH_CAPACITY][CONV1_OUT];
    float joined[BATCH_CAPACITY][JOINED_SIZE];
    LayerScratch layers;
};
void compute_rnn_batch(const DenoiseNetwork *network, NetworkState *const *net_states, float *const *gains, float *vad,
                       const float *const *features, int n, NetworkScratch *scratch);

#endif
