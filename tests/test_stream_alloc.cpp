// Processing never allocates or locks: every allocation and every mutex
// lock made while a stream processes, changes its controls or reads its
// probabilities is counted. A separate program, since it replaces the
// allocator for the whole process; not built with the sanitizers, which
// replace it themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "quelnix.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void **p, size_t alignment, size_t n) {
    count();
    *p = __libc_memalign(alignment, n);
    return *p != nullptr ? 0 : ENOMEM;
}
extern "C" void *aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}

namespace {
std::atomic<long> locks{0};
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    static int (*real)(pthread_mutex_t *) = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
    if (counting.load(std::memory_order_relaxed)) locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}

namespace {

// 48 kHz, a zita ratio and a libsamplerate one; mono and stereo; a gate and
// a limit; block sizes from 1 to 5000.
TEST(StreamAllocation, ProcessingNeverAllocatesOrLocks) {
    // The counters see allocations and locks, from this program and from
    // the libraries it loads alike.
    void *(*volatile allocate)(size_t) = malloc;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    counting = true;
    free(allocate(16));
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    QuelnixStream *probe = quelnix_stream_create(44100, 1, nullptr);
    counting = false;
    ASSERT_GT(allocations.load(), 1);
    ASSERT_GT(locks.load(), 1);  // zita guards its shared filter tables at creation
    quelnix_stream_destroy(probe);
    allocations = 0;
    locks = 0;

    const int rates[] = {48000, 44100, 8000, 22051, 192000};
    for (int rate : rates) {
        for (int channels : {1, 2}) {
            QuelnixStreamOptions o;
            quelnix_stream_options_init(&o);
            o.attenuation_limit_db = 12.0f;
            o.gate_threshold = 0.4f;
            QuelnixStream *s = quelnix_stream_create(rate, channels, &o);
            ASSERT_NE(s, nullptr) << quelnix_get_error();
            std::vector<float> buf((size_t)5000 * channels);
            for (size_t i = 0; i < buf.size(); i++) buf[i] = 0.3f * sinf(0.01f * (float)i) + (i % 7 == 0 ? NAN : 0.0f);
            float vad[64];
            counting = true;
            for (int n : {1, 5000, 31, 480, 0, 1024, 7, 4096, 256, 999}) {
                ASSERT_EQ(quelnix_stream_process(s, buf.data(), buf.data(), n), 0);
                quelnix_stream_set_attenuation_limit(s, (float)(n % 40));
                quelnix_stream_set_gate(s, 0.5f, (float)n);
                quelnix_stream_set_model(s, n % 2 ? quelnix_model_builtin_int8() : nullptr);
                quelnix_stream_read_vad(s, vad, 64);
                quelnix_stream_vad(s);
                quelnix_stream_latency(s);
            }
            counting = false;
            EXPECT_EQ(allocations.load(), 0) << rate << " Hz, " << channels << " channels";
            EXPECT_EQ(locks.load(), 0) << rate << " Hz, " << channels << " channels";
            quelnix_stream_destroy(s);
        }
    }
}

}  // namespace
