// Network evaluation: two 1-D convolutions, three GRUs and two dense outputs.
#include "engine/network.h"

#include "engine/layers.h"
#include "engine/linear.h"

extern "C" {

void compute_rnn(const DenoiseNetwork *network, NetworkState *net_state, float *gains, float *vad,
                 const float *features, int impl_select) {
    float conv1_out[CONV1_OUT];
    // Both output layers read the second convolution's output followed by the
    // three GRU states of this frame.
    float joined[JOINED_SIZE];

    rnn_compute_generic_conv1d(&network->conv1_layer, conv1_out, net_state->conv1_history, features, FEATURE_COUNT,
                               Tanh, impl_select);
    rnn_compute_generic_conv1d(&network->conv2_layer, joined, net_state->conv2_history, conv1_out, CONV1_OUT, Tanh,
                               impl_select);
    rnn_compute_generic_gru(&network->gru1_input_layer, &network->gru1_recurrent_layer, net_state->gru1_hidden, joined,
                            impl_select);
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

void compute_rnn_batch(const DenoiseNetwork *network, NetworkState *const *net_states, float *const *gains, float *vad,
                       const float *const *features, int n, NetworkScratch *scratch) {
    const MatrixKernels &k = matrix_kernels();
    float(*conv1_out)[CONV1_OUT] = scratch->conv1_out;
    float(*joined)[JOINED_SIZE] = scratch->joined;
    LayerScratch *layers = &scratch->layers;
    float *p_conv1[BATCH_CAPACITY] = {}, *p_joined[BATCH_CAPACITY] = {}, *p_vad[BATCH_CAPACITY] = {};
    float *h1[BATCH_CAPACITY] = {}, *h2[BATCH_CAPACITY] = {}, *h3[BATCH_CAPACITY] = {}, *hist1[BATCH_CAPACITY] = {},
          *hist2[BATCH_CAPACITY] = {};
    for (int s = 0; s < n; s++) {
        NetworkState *ns = net_states[s];
        p_conv1[s] = conv1_out[s];
        p_joined[s] = joined[s];
        p_vad[s] = &vad[s];
        h1[s] = ns->gru1_hidden;
        h2[s] = ns->gru2_hidden;
        h3[s] = ns->gru3_hidden;
        hist1[s] = ns->conv1_history;
        hist2[s] = ns->conv2_history;
    }
    compute_conv1d_batch(k, &network->conv1_layer, p_conv1, hist1, features, FEATURE_COUNT, Tanh, n, layers);
    compute_conv1d_batch(k, &network->conv2_layer, p_joined, hist2, p_conv1, CONV1_OUT, Tanh, n, layers);
    compute_gru_batch(k, &network->gru1_input_layer, &network->gru1_recurrent_layer, h1, p_joined, n, layers);
    compute_gru_batch(k, &network->gru2_input_layer, &network->gru2_recurrent_layer, h2, h1, n, layers);
    compute_gru_batch(k, &network->gru3_input_layer, &network->gru3_recurrent_layer, h3, h2, n, layers);
    for (int s = 0; s < n; s++) {
        memcpy(joined[s] + CONV2_OUT, h1[s], GRU_SIZE * sizeof(float));
        memcpy(joined[s] + CONV2_OUT + GRU_SIZE, h2[s], GRU_SIZE * sizeof(float));
        memcpy(joined[s] + CONV2_OUT + 2 * GRU_SIZE, h3[s], GRU_SIZE * sizeof(float));
    }
    compute_linear_batch(k, &network->dense_out_layer, gains, p_joined, n);
    compute_linear_batch(k, &network->vad_dense_layer, p_vad, p_joined, n);
    for (int s = 0; s < n; s++) {
        compute_activation(k, gains[s], gains[s], network->dense_out_layer.output_count, Sigmoid);
        compute_activation(k, p_vad[s], p_vad[s], network->vad_dense_layer.output_count, Sigmoid);
    }
}
