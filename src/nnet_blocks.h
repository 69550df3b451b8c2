// Helpers shared by the matrix kernels of every instruction set. Internal
// linkage only (static inline): a file compiled for a wider instruction set
// must not lend its copy of a helper to the others.
#ifndef QUELNIX_NNET_BLOCKS_H
#define QUELNIX_NNET_BLOCKS_H

#include <stdint.h>

#include "nnet.h"

// Bound of the int8 kernels' inputs (checked by the binder).
enum { QUANT_CAPACITY = 2048 };

// One output block's place in the sparse float arrays.
struct BlockRun {
    const int32_t *positions;
    const float *weights;
    int32_t count;
};

// Reads the record at *index and advances *index and *weights past it. A
// count of zero or below is an empty block.
static inline BlockRun next_block(const int32_t **index, const float **weights)
{
    BlockRun run;
    const int32_t n = load_i32(*index);
    run.count = n > 0 ? n : 0;
    run.positions = *index + 1;
    run.weights = *weights;
    *index += 1 + run.count;
    *weights += 32 * run.count;
    return run;
}

#endif
