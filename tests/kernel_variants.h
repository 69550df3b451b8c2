// The tables of one kernel family that this processor runs, the portable
// reference first: supported_tables(matrix_kernel_table) and the like.
#ifndef QUELNIX_TESTS_KERNEL_VARIANTS_H
#define QUELNIX_TESTS_KERNEL_VARIANTS_H

#include <vector>

#include "base/kernel_variant.h"

template <class Table>
std::vector<const Table *> supported_tables(const Table *(*table_of)(int)) {
    std::vector<const Table *> out;
    for (int v = 0; v < KERNEL_VARIANT_COUNT; ++v)
        if (const Table *k = table_of(v)) out.push_back(k);
    return out;
}

#endif
