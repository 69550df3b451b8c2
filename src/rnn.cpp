// Network evaluation: two 1-D convolutions, three GRUs and two dense outputs.
#include "rnn.h"

extern "C" {

void compute_rnn(const DenoiseNetwork *network, NetworkState *net_state, float *gains, float *vad,
                 const float *features, int impl_select) {
    float conv1_out[CONV1_OUT];
    // Both output layers read the second convolution's output followed by the
    // three GRU states of this frame.
    float joined[JOINED_SIZE];

    rnn_compute_generic_conv1d(&network->conv1_layer, conv1_out, net_state->conv1_history, features,
                               FEATURE_COUNT, Tanh, impl_select);
    rnn_compute_generic_conv1d(&network->conv2_layer, joined, net_state->conv2_history, conv1_out, CONV1_OUT,
                               Tanh, impl_select);
    rnn_compute_generic_gru(&network->gru1_input_layer, &network->gru1_recurrent_layer, net_state->gru1_hidden,
                            joined, impl_select);
    rnn_compute_generic_gru(&network->gru2_input_layer, &network->gru2_recurrent_layer, net_state->gru2_hidden,
                            net_state->gru1_hidden, impl_select);
    rnn_compute_generic_gru(&network->gru3_input_layer, &network->gru3_recurrent_layer, net_state->gru3_hidden,
                            net_state->gru2_hidden, impl_select);
    memcpy(joined + CONV2_OUT, net_state->gru1_hidden, sizeof net_state->gru1_hidden);
    memcpy(joined + CONV2_OUT + GRU_SIZE, net_state->gru2_hidden, sizeof net_state->gru2_hidden);
    memcpy(joined + CONV2_OUT + 2 * GRU_SIZE, net_state->gru3_hidden, sizeof net_state->gru3_hidden);
    rnn_compute_generic_dense(&network->dense_out_layer, gains, joined, Sigmoid, impl_select);
    rnn_compute_generic_dense(&network->vad_dense_layer, vad, joined, Sigmoid, impl_select);
}

}  // extern "C"
