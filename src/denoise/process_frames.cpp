// One frame for each of several states in one call: the frames' analysis
// and synthesis state by state, the network for all non-silent frames of
// one model in one pass over its weights (compute_rnn_batch).
#include "denoise/process_frames.h"

#include "denoise/frame.h"
#include "denoise/state.h"
#include "engine/linear.h"
#include "engine/network.h"

namespace {

// At most BATCH_CAPACITY distinct states: every state's frame is analysed
// before any output is written, the networks run, then every frame is
// finished. A silent frame skips the network and the gain stage for its own
// state only.
void process_pass(DenoiserState *const *states, int n, float *const *out, const float *const *in, float *vad,
                  BatchScratch *scratch) {
    FrameData *frames = scratch->frames;
    float(*gains)[BAND_COUNT] = scratch->gains;
    bool voiced[BATCH_CAPACITY], pending[BATCH_CAPACITY];
    for (int s = 0; s < n; s++) {
        voiced[s] = pending[s] = analyse_frame(states[s], &frames[s], in[s]) == 0;
        vad[s] = 0;
    }
    // States bound to the same layers (those of one model) share a pass.
    for (int s = 0; s < n; s++) {
        if (!pending[s]) continue;
        const DenoiseNetwork *network = &states[s]->network;
        NetworkState *net_states[BATCH_CAPACITY];
        float *group_gains[BATCH_CAPACITY];
        const float *features[BATCH_CAPACITY];
        float group_vad[BATCH_CAPACITY];
        int members[BATCH_CAPACITY];
        int m = 0;
        for (int t = s; t < n; t++) {
            if (!pending[t] || memcmp(&states[t]->network, network, sizeof *network) != 0) continue;
            members[m] = t;
            net_states[m] = &states[t]->net_state;
            group_gains[m] = gains[t];
            features[m] = frames[t].features;
            ++m;
        }
        compute_rnn_batch(network, net_states, group_gains, group_vad, features, m, &scratch->network);
        for (int i = 0; i < m; i++) {
            vad[members[i]] = group_vad[i];
            pending[members[i]] = false;
        }
    }
    for (int s = 0; s < n; s++) finish_frame(states[s], out[s], &frames[s], voiced[s] ? gains[s] : nullptr);
}

}  // namespace

int process_frames(DenoiserState *const *states, int count, float *const *out, const float *const *in, float *vad,
                   BatchScratch *scratch) {
    if (states == nullptr || out == nullptr || in == nullptr || vad == nullptr || count < 0) return -1;
    for (int i = 0; i < count; i++)
        if (states[i] == nullptr || out[i] == nullptr || in[i] == nullptr) return -1;
    // Passes of at most BATCH_CAPACITY states; a state met again starts a new
    // pass, so its frames follow one another as in separate calls.
    for (int first = 0; first < count;) {
        int n = 0;
        while (first + n < count && n < BATCH_CAPACITY) {
            bool again = false;
            for (int j = 0; j < n; j++) again = again || states[first + j] == states[first + n];
            if (again) break;
            ++n;
        }
        process_pass(states + first, n, out + first, in + first, vad + first, scratch);
        first += n;
    }
    return 0;
}

extern "C" int quelnix_process_frames(DenoiserState *const *states, int count, float *const *out,
                                      const float *const *in, float *vad) {
    BatchScratch scratch;
    return process_frames(states, count, out, in, vad, &scratch);
}
