// The stack depth of a piece of work, for the tests of the stack the calls
// need.
#ifndef QUELNIX_TESTS_STACK_DEPTH_H
#define QUELNIX_TESTS_STACK_DEPTH_H

#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <vector>

// The bytes of stack `work` uses: it runs on a thread whose stack is
// filled with a pattern first, and the deepest byte no longer holding it
// marks the depth.
inline size_t stack_used(const std::function<void()> &work) {
    constexpr size_t kStack = 2 << 20;
    std::vector<unsigned char> stack(kStack, 0xa5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&work)) != 0) return SIZE_MAX;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    size_t untouched = 0;
    while (untouched < kStack && stack[untouched] == 0xa5) ++untouched;
    return kStack - untouched;
}

#endif
