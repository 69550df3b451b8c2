// LV2 descriptors of the denoiser plugins; the work is in plugin_stream, the
// ports are described by the bundle's TTL, which lv2_ttl writes from the
// same port list.
#include <lv2/core/lv2.h>

#include "plugin_stream.h"

namespace {

using namespace quelnix_plugin;

template <int Layout>
LV2_Handle instantiate(const LV2_Descriptor *, double sample_rate, const char *, const LV2_Feature *const *) {
    return plugin_instantiate(PLUGIN_LAYOUTS[Layout].channels, sample_rate);
}
void connect_port(LV2_Handle handle, uint32_t port, void *data) {
    plugin_connect(static_cast<PluginInstance *>(handle), port, data);
}
void activate(LV2_Handle handle) { plugin_activate(static_cast<PluginInstance *>(handle)); }
void run(LV2_Handle handle, uint32_t frames) { plugin_run(static_cast<PluginInstance *>(handle), frames); }
void cleanup(LV2_Handle handle) { plugin_cleanup(static_cast<PluginInstance *>(handle)); }
const void *extension_data(const char *) { return nullptr; }

template <int Layout>
constexpr LV2_Descriptor descriptor() {
    return {
        PLUGIN_LAYOUTS[Layout].uri, instantiate<Layout>, connect_port, activate, run, nullptr, cleanup, extension_data};
}
constexpr LV2_Descriptor DESCRIPTORS[] = {descriptor<0>(), descriptor<1>()};
static_assert(sizeof(DESCRIPTORS) / sizeof(DESCRIPTORS[0]) == PLUGIN_LAYOUT_COUNT);

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < (uint32_t)PLUGIN_LAYOUT_COUNT ? &DESCRIPTORS[index] : nullptr;
}
