// The kernel tables this processor runs, the portable reference first.
#ifndef QUELNIX_TESTS_KERNEL_VARIANTS_H
#define QUELNIX_TESTS_KERNEL_VARIANTS_H

#include <vector>

#include "engine/kernels.h"

inline std::vector<const KernelTable *> supported_tables() {
    std::vector<const KernelTable *> out;
    for (int v = 0; v < KERNEL_VARIANT_COUNT; ++v)
        if (const KernelTable *k = kernel_table(v)) out.push_back(k);
    return out;
}

#endif
