// Model blobs and layer binding.
//
// A blob is a run of blocks, each a 64-byte header followed by a data area.
// Parsing builds a weight list whose labels and contents point into the blob;
// binding points the layer records at the list's arrays after checking every
// size. Nothing is copied, so the blob must outlive every bound layer. The
// exported calls only succeed or fail; the hidden variants beside them also
// say why, for the messages of quelnix_init and the model tool.
//
// Headers and index values may sit at any byte offset, so they are read with
// memcpy. Size checks multiply in 64 bits: a product of 32-bit shapes that
// would wrap around in 32-bit arithmetic can then never equal a 32-bit
// byte_count, so a hostile blob cannot slip past a check by overflow.
#include <stdarg.h>
#include <stdlib.h>

#include "base/owned.h"
#include "engine/layer.h"
#include "engine/network.h"
#include "model/parse_weights.h"

namespace {

constexpr int32_t kHeaderBytes = 64;
constexpr int32_t kLabelOffset = 20;
constexpr int32_t kInitialCapacity = 20;

int32_t read_i32(const unsigned char *p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// First entry whose label equals `name`, or null. The walk stops at the
// terminator (null label).
const WeightEntry *find_array(const WeightEntry *list, const char *name) {
    if (list == nullptr) return nullptr;
    for (; list->label != nullptr; ++list) {
        if (strcmp(list->label, name) == 0) return list;
    }
    return nullptr;
}

// Looks up a required array of exactly `bytes` bytes with content.
const void *required_array(const WeightEntry *list, const char *name, int64_t bytes) {
    const WeightEntry *e = find_array(list, name);
    if (e == nullptr || e->content == nullptr || bytes < 0 || (int64_t)e->byte_count != bytes) return nullptr;
    return e->content;
}

// Walks a sparse block index of `value_count` int32 values: groups of a count
// n followed by n input positions, one group per 8 outputs. Returns the total
// number of blocks, or -1 when the index is malformed.
int64_t walk_block_index(const unsigned char *values, int32_t value_count, int32_t input_count, int32_t output_count) {
    int64_t values_left = value_count;
    int64_t outputs_left = output_count;
    int64_t blocks = 0;
    const unsigned char *p = values;
    while (values_left > 0) {
        int32_t n = read_i32(p);
        p += 4;
        if (n < 0 || (int64_t)n > values_left - 1) return -1;
        // A position must be a multiple of 4 in [0, input_count - 4]. The
        // checks are folded into one flag so the loop has no early exit and
        // vectorises; the outcome (refusal) is the same as stopping at the
        // first bad position.
        if (n > 0) {
            // With fewer than 4 inputs no position is valid; past this check
            // input_count - 4 cannot underflow.
            if (input_count < 4) return -1;
            const int32_t last = input_count - 4;
            int32_t bad = 0;
            for (int32_t k = 0; k < n; ++k) {
                int32_t pos = read_i32(p + 4 * (size_t)k);
                bad |= (pos & 3) | (int32_t)(pos < 0) | (int32_t)(pos > last);
            }
            if (bad != 0) return -1;
        }
        p += 4 * (size_t)n;
        values_left -= (int64_t)n + 1;
        outputs_left -= 8;
        blocks += n;
    }
    return outputs_left == 0 ? blocks : -1;
}

}  // namespace

bool index_positions_shared(const int32_t *index, int output_count) {
    const int32_t *first = index;
    for (int b = 0; b < (output_count + 7) / 8; b++) {
        const int32_t n = load_i32(index);
        if (n != load_i32(first) || memcmp(index + 1, first + 1, (size_t)n * sizeof(int32_t)) != 0) return false;
        index += 1 + n;
    }
    return true;
}

namespace {

// Writes a formatted reason into `why` when the caller asked for one.
__attribute__((format(printf, 3, 4))) void say(char *why, size_t why_len, const char *format, ...) {
    if (why == nullptr || why_len == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(why, why_len, format, args);
    va_end(args);
}

// The reason for a required array that is missing or has the wrong size.
void say_array(char *why, size_t why_len, const WeightEntry *list, const char *name, int64_t needed) {
    const WeightEntry *e = find_array(list, name);
    if (e == nullptr || e->content == nullptr)
        say(why, why_len, "array \"%s\" is missing", name);
    else if (needed < 0)
        say(why, why_len, "array \"%s\" has %d bytes, a size the layer's shape cannot have", name, (int)e->byte_count);
    else
        say(why, why_len, "array \"%s\" has %d bytes, the layer needs %lld", name, (int)e->byte_count,
            (long long)needed);
}

// The arrays and shape of each layer of network_layout.def, in its order;
// an array that a layer's flags leave out is null (not looked up).
struct LayerNames {
    const char *layer;
    const char *bias, *subias, *i8, *f32, *index, *diag, *scale;
    int input_count, output_count;
};

const LayerNames kLayers[] = {
#define QX_LAYER(name, inputs, outputs, int8, sparse, diag) \
    {#name,                                                 \
     #name "_bias",                                         \
     (int8) ? #name "_subias" : nullptr,                    \
     (int8) ? #name "_weights_int8" : nullptr,              \
     #name "_weights_float",                                \
     (sparse) ? #name "_weights_idx" : nullptr,             \
     (diag) ? #name "_weights_diag" : nullptr,              \
     (int8) ? #name "_scale" : nullptr,                     \
     (inputs),                                              \
     (outputs)},
#include "network_layout.def"
};
static_assert(sizeof kLayers / sizeof kLayers[0] == kLayerCount);

// The network's layers in the order of kLayers.
MatrixLayer *network_layer(DenoiseNetwork *network, int i) {
    MatrixLayer *const layers[] = {
#define QX_LAYER(name, inputs, outputs, int8, sparse, diag) &network->name##_layer,
#include "network_layout.def"
    };
    static_assert(sizeof layers / sizeof layers[0] == kLayerCount);
    return layers[i];
}

// rnn_linear_init with the reason of a refusal in `why` (when not null).
int linear_init(MatrixLayer *layer, const WeightEntry *list, const char *bias_name, const char *subias_name,
                const char *i8_name, const char *f32_name, const char *index_name, const char *diag_name,
                const char *scale_name, int input_count, int output_count, char *why, size_t why_len) {
    layer->bias_vec = nullptr;
    layer->subias_vec = nullptr;
    layer->weights_i8 = nullptr;
    layer->weights_f32 = nullptr;
    layer->block_index = nullptr;
    layer->shared_positions = 0;
    layer->diag_vec = nullptr;
    layer->scale_vec = nullptr;

    const int64_t vector_bytes = output_count < 0 ? -1 : 4 * (int64_t)output_count;
    // No array holds more than INT32_MAX bytes, so a larger element count
    // (like a negative shape) becomes -1, a size that matches no array; this
    // keeps 4 * dense_count below far from overflow.
    int64_t dense_count = input_count < 0 || output_count < 0 ? -1 : (int64_t)input_count * output_count;
    if (dense_count > INT32_MAX) dense_count = -1;
    int64_t blocks = 0;

    if (bias_name != nullptr) {
        layer->bias_vec = (const float *)required_array(list, bias_name, vector_bytes);
        if (layer->bias_vec == nullptr) {
            say_array(why, why_len, list, bias_name, vector_bytes);
            return 1;
        }
    }
    if (subias_name != nullptr) {
        layer->subias_vec = (const float *)required_array(list, subias_name, vector_bytes);
        if (layer->subias_vec == nullptr) {
            say_array(why, why_len, list, subias_name, vector_bytes);
            return 1;
        }
    }
    if (index_name != nullptr) {
        const WeightEntry *e = find_array(list, index_name);
        if (e == nullptr || e->content == nullptr || e->byte_count < 0) {
            say_array(why, why_len, list, index_name, -1);
            return 1;
        }
        blocks = walk_block_index((const unsigned char *)e->content, e->byte_count / 4, input_count, output_count);
        if (blocks < 0) {
            say(why, why_len, "array \"%s\" is not a valid block index for %d inputs and %d outputs", index_name,
                input_count, output_count);
            return 1;
        }
        layer->block_index = (const int32_t *)e->content;
        layer->shared_positions = index_positions_shared(layer->block_index, output_count) ? 1 : 0;
    }
    if (i8_name != nullptr) {
        // The int8 kernels quantise the input into a 2048-byte buffer, work on
        // whole 8-output blocks and, in dense form, whole 4-input groups.
        if (input_count > 2048 || output_count % 8 != 0 || (index_name == nullptr && input_count % 4 != 0)) {
            say(why, why_len, "%d inputs and %d outputs are a shape the int8 kernels cannot run", input_count,
                output_count);
            return 1;
        }
        int64_t bytes = index_name != nullptr ? 32 * blocks : dense_count;
        layer->weights_i8 = (const int8_t *)required_array(list, i8_name, bytes);
        if (layer->weights_i8 == nullptr) {
            say_array(why, why_len, list, i8_name, bytes);
            return 1;
        }
    }
    if (f32_name != nullptr) {
        // Float weights are optional; when present their size must be right.
        const WeightEntry *e = find_array(list, f32_name);
        if (e != nullptr) {
            int64_t bytes = index_name != nullptr ? 128 * blocks : 4 * dense_count;
            if (bytes < 0 || (int64_t)e->byte_count != bytes) {
                say_array(why, why_len, list, f32_name, bytes);
                return 1;
            }
            layer->weights_f32 = (const float *)e->content;
        }
    }
    if (diag_name != nullptr) {
        // The diagonal term adds to the first 3 * input_count outputs.
        if (3 * (int64_t)input_count > output_count) {
            say(why, why_len, "a diagonal term needs at least 3 outputs per input (%d inputs, %d outputs)", input_count,
                output_count);
            return 1;
        }
        layer->diag_vec = (const float *)required_array(list, diag_name, vector_bytes);
        if (layer->diag_vec == nullptr) {
            say_array(why, why_len, list, diag_name, vector_bytes);
            return 1;
        }
    }
    if (i8_name != nullptr) {
        if (scale_name == nullptr) {
            say(why, why_len, "int8 weights need a scale array");
            return 1;
        }
        layer->scale_vec = (const float *)required_array(list, scale_name, vector_bytes);
        if (layer->scale_vec == nullptr) {
            say_array(why, why_len, list, scale_name, vector_bytes);
            return 1;
        }
    }
    layer->input_count = input_count;
    layer->output_count = output_count;
    return 0;
}

// Whether the block at p, the block-th of the blob at the given offset with
// `remaining` bytes from p to the end, has a whole header, a positive size,
// a data area that holds its array and fits in the blob, and a terminated
// name. On failure `why` says which.
bool check_block(const unsigned char *p, int64_t remaining, int64_t block_index, int64_t block_offset, char *why,
                 size_t why_len) {
    const long long block = (long long)block_index;
    const long long offset = (long long)block_offset;
    if (remaining < kHeaderBytes) {
        say(why, why_len, "block %lld at offset %lld: %lld bytes left, too few for a 64-byte header", block, offset,
            (long long)remaining);
        return false;
    }
    const int32_t byte_count = read_i32(p + 12);
    const int32_t area_bytes = read_i32(p + 16);
    if (byte_count <= 0) {
        say(why, why_len, "block %lld at offset %lld: array size %d is not positive", block, offset, (int)byte_count);
        return false;
    }
    if (area_bytes < byte_count) {
        say(why, why_len, "block %lld at offset %lld: data area of %d bytes is shorter than its array of %d", block,
            offset, (int)area_bytes, (int)byte_count);
        return false;
    }
    if ((int64_t)area_bytes > remaining - kHeaderBytes) {
        say(why, why_len, "block %lld at offset %lld: data area of %d bytes runs past the end of the blob", block,
            offset, (int)area_bytes);
        return false;
    }
    if (p[63] != 0) {
        say(why, why_len, "block %lld at offset %lld: name fills its whole 44-byte field (no terminating NUL)", block,
            offset);
        return false;
    }
    return true;
}

}  // namespace

int parse_blob(WeightEntry **list_out, const void *blob, int blob_len, char *why, size_t why_len) {
    if (list_out == nullptr) return -1;
    int64_t capacity = kInitialCapacity;
    *list_out = nullptr;
    MallocPtr<WeightEntry> list((WeightEntry *)calloc((size_t)capacity, sizeof(WeightEntry)));
    if (list == nullptr) {
        say(why, why_len, "out of memory");
        return -1;
    }
    if (blob_len <= 0) {
        *list_out = list.release();  // the zero-filled list is a lone terminator
        return 0;
    }
    if (blob == nullptr) {
        say(why, why_len, "no bytes");
        return -1;
    }
    const unsigned char *p = (const unsigned char *)blob;
    int64_t remaining = blob_len;
    int64_t count = 0;
    for (;;) {
        if (!check_block(p, remaining, count, blob_len - remaining, why, why_len)) return -1;
        const int32_t kind = read_i32(p + 8);
        const int32_t byte_count = read_i32(p + 12);
        const int32_t area_bytes = read_i32(p + 16);

        // Growing as soon as count reaches capacity keeps a free slot for
        // the terminator after the last entry.
        ++count;
        if (count == capacity) {
            int64_t grown = capacity * 3 / 2;
            WeightEntry *bigger = (WeightEntry *)realloc(list.get(), (size_t)grown * sizeof(WeightEntry));
            if (bigger == nullptr) {
                say(why, why_len, "out of memory");
                return -1;
            }
            memset(bigger + capacity, 0, (size_t)(grown - capacity) * sizeof(WeightEntry));
            (void)list.release();  // realloc has moved or kept the block
            list.reset(bigger);
            capacity = grown;
        }
        WeightEntry *e = &list.get()[count - 1];
        e->label = (const char *)(p + kLabelOffset);
        e->kind = kind;
        e->byte_count = byte_count;
        e->content = p + kHeaderBytes;

        p += kHeaderBytes + (int64_t)area_bytes;
        remaining -= kHeaderBytes + (int64_t)area_bytes;
        if (remaining == 0) {
            list.get()[count] = WeightEntry{nullptr, 0, 0, nullptr};
            *list_out = list.release();
            return (int)count;
        }
    }
}

int bind_network(DenoiseNetwork *network, const WeightEntry *list, char *why, size_t why_len) {
    for (int i = 0; i < kLayerCount; i++) {
        const LayerNames &b = kLayers[i];
        char reason[200] = "";
        if (linear_init(network_layer(network, i), list, b.bias, b.subias, b.i8, b.f32, b.index, b.diag, b.scale,
                        b.input_count, b.output_count, why != nullptr ? reason : nullptr, sizeof reason) != 0) {
            say(why, why_len, "layer %s: %s", b.layer, reason);
            return 1;
        }
    }
    return 0;
}

const char *nonfinite_array(const WeightEntry *list, int64_t *index) {
    for (const LayerNames &b : kLayers) {
        const char *const float_arrays[] = {b.bias, b.subias, b.f32, b.diag, b.scale};
        for (const char *name : float_arrays) {
            if (name == nullptr) continue;
            const WeightEntry *e = find_array(list, name);
            if (e == nullptr || e->content == nullptr) continue;
            const unsigned char *bytes = (const unsigned char *)e->content;
            const int64_t count = e->byte_count / 4;
            // One pass without an early exit: an OR of "is not finite" flags,
            // which the compiler can vectorise; the position is looked up
            // only for a refused array.
            int bad = 0;
            for (int64_t k = 0; k < count; k++) {
                uint32_t bits;
                memcpy(&bits, bytes + 4 * k, 4);
                bad |= (int)((bits & 0x7f800000u) == 0x7f800000u);
            }
            if (bad == 0) continue;
            for (int64_t k = 0; k < count; k++) {
                uint32_t bits;
                memcpy(&bits, bytes + 4 * k, 4);
                if ((bits & 0x7f800000u) == 0x7f800000u) {
                    if (index != nullptr) *index = k;
                    return name;
                }
            }
        }
    }
    return nullptr;
}

extern "C" {

int rnn_parse_weights(WeightEntry **list_out, const void *blob, int blob_len) {
    return parse_blob(list_out, blob, blob_len, nullptr, 0);
}

int rnn_linear_init(MatrixLayer *layer, const WeightEntry *list, const char *bias_name, const char *subias_name,
                    const char *i8_name, const char *f32_name, const char *index_name, const char *diag_name,
                    const char *scale_name, int input_count, int output_count) {
    return linear_init(layer, list, bias_name, subias_name, i8_name, f32_name, index_name, diag_name, scale_name,
                       input_count, output_count, nullptr, 0);
}

int rnn_conv2d_init(Conv2dWeights *conv, const WeightEntry *list, const char *bias_name, const char *f32_name,
                    int channels_in, int channels_out, int time_taps, int height_taps) {
    conv->bias_vec = nullptr;
    conv->weights_f32 = nullptr;
    if (bias_name != nullptr) {
        conv->bias_vec = (const float *)required_array(list, bias_name, 4 * (int64_t)channels_out);
        if (conv->bias_vec == nullptr) return 1;
    }
    if (f32_name != nullptr) {
        const WeightEntry *e = find_array(list, f32_name);
        if (e != nullptr) {
            // Five factors of up to 2^31 each: every step multiplies a
            // value already known to lie in [0, 2^31) by one 32-bit factor,
            // so no intermediate product leaves the 64-bit range.
            const int32_t factors[4] = {channels_in, channels_out, time_taps, height_taps};
            int64_t bytes = 4;
            bool fits = true;
            for (int32_t f : factors) {
                bytes *= f;
                fits = bytes >= 0 && bytes <= INT32_MAX;
                if (!fits) break;
            }
            if (!fits || (int64_t)e->byte_count != bytes) return 1;
            conv->weights_f32 = (const float *)e->content;
        }
    }
    conv->channels_in = channels_in;
    conv->channels_out = channels_out;
    conv->time_taps = time_taps;
    conv->height_taps = height_taps;
    return 0;
}

int init_quelnix(DenoiseNetwork *network, const WeightEntry *list) { return bind_network(network, list, nullptr, 0); }

}  // extern "C"
