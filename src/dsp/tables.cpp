// Constant tables: the 960-point FFT plan with its twiddle and digit-reversal
// tables, the analysis/synthesis half window and the DCT table. The numbers
// come from quelnix_tables.inc, which the build generates with gen_tables
// from the same plan-creation code as dynamic plans, so rnn_kfft equals a
// plan created for 960 bit for bit.
#include "dsp/tables.h"

#include "quelnix_tables.inc"

namespace {

// Processor-specific data of the constant plan; the portable transform never
// reads it.
struct ArchFft {
    int32_t reserved[4];
};
static_assert(sizeof(ArchFft) == 16);

const ArchFft arch_fft = {};

}  // namespace

extern "C" const FftPlan rnn_kfft = {
    WINDOW_LEN, 1.0f / (float)WINDOW_LEN,
    -1,         {5, 192, 3, 64, 4, 16, 4, 4, 4, 1, 0, 0, 0, 0, 0, 0},
    fft_bitrev, fft_twiddles,
    &arch_fft,
};
