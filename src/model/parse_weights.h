// Model blobs, weight lists and layer binding (parse_weights.cpp). Not
// installed.
#ifndef QUELNIX_MODEL_PARSE_WEIGHTS_H
#define QUELNIX_MODEL_PARSE_WEIGHTS_H

#include "engine/layer.h"
#include "engine/network.h"

struct WeightEntry {
    const char *label;
    int32_t kind;
    int32_t byte_count;
    const void *content;
};

extern "C" {

QX_EXPORT int rnn_parse_weights(WeightEntry **list_out, const void *blob, int blob_len);
QX_EXPORT int rnn_linear_init(MatrixLayer *layer, const WeightEntry *list, const char *bias_name,
                              const char *subias_name, const char *i8_name, const char *f32_name,
                              const char *index_name, const char *diag_name, const char *scale_name, int input_count,
                              int output_count);
QX_EXPORT int rnn_conv2d_init(Conv2dWeights *conv, const WeightEntry *list, const char *bias_name, const char *f32_name,
                              int channels_in, int channels_out, int time_taps, int height_taps);
QX_EXPORT int init_quelnix(DenoiseNetwork *network, const WeightEntry *list);

}  // extern "C"

// As rnn_parse_weights and init_quelnix, and on failure `why` (null: not
// wanted) receives the reason, at most why_len bytes with the NUL: where the
// blob stops parsing, which layer's array is missing or has the wrong size.
int parse_blob(WeightEntry **list_out, const void *blob, int blob_len, char *why, size_t why_len);
int bind_network(DenoiseNetwork *network, const WeightEntry *list, char *why, size_t why_len);
// The name of the first array that the network reads as floats (biases,
// sub-biases, float weights, diagonals, scales) and that holds a NaN or an
// infinity, with the element's position in *index; null when all are finite.
const char *nonfinite_array(const WeightEntry *list, int64_t *index);
// Whether every output block of a valid block index lists the same input
// positions, in the same order, as the first (MatrixLayer::shared_positions).
bool index_positions_shared(const int32_t *index, int output_count);

#endif
