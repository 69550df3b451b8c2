// The binding of a model handle to a network: parse, bind and check.
#include "model/binding.h"

#include "base/errors.h"
#include "base/owned.h"
#include "model/builtin.h"
#include "model/parse_weights.h"

namespace {

// Parses and binds a caller's model, checking its float arrays the first
// time the handle is used.
int bind_parsed(DenoiseNetwork *network, DenoiserModel *model) {
    const void *bytes = model->owned_bytes != nullptr ? model->owned_bytes : model->borrowed_bytes;
    char why[400] = "";
    WeightEntry *parsed = nullptr;
    const int count = parse_blob(&parsed, bytes, model->byte_len, why, sizeof why);
    MallocPtr<WeightEntry> list(parsed);
    if (count < 0 || list == nullptr) {
        set_error("Model blob does not parse: %s", why);
        return -1;
    }
    if (bind_network(network, list.get(), why, sizeof why) != 0) {
        set_error("Model does not bind: %s", why);
        return -1;
    }
    if (__atomic_load_n(&model->floats_checked, __ATOMIC_ACQUIRE) == 0) {
        int64_t at = 0;
        const char *bad = nonfinite_array(list.get(), &at);
        if (bad != nullptr) {
            set_error("Model array \"%s\" holds a non-finite value (element %lld)", bad, (long long)at);
            return -1;
        }
        __atomic_store_n(&model->floats_checked, 1, __ATOMIC_RELEASE);
    }
    return 0;
}

}  // namespace

int bind_model(DenoiseNetwork *network, DenoiserModel *model) {
    memset(network, 0, sizeof *network);
    // The built-in model and its int8 form bind by construction, and their
    // arrays are checked for non-finite values when the library is built.
    if (model == nullptr) return init_quelnix(network, quelnix_arrays) != 0 ? -1 : 0;
    if (is_builtin_int8(model)) return init_builtin_int8(network) != 0 ? -1 : 0;
    return bind_parsed(network, model);
}
