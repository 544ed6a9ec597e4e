// The vector loops of the transform stage, one table per instruction set
// (common/cpu.h). filterbank_init and mdct_init pick the table once; the
// stage's code calls through it. Every table gives the same bits.
#pragma once

#include <array>
#include <cstdint>

#include "common/arrays.h"
#include "common/cpu.h"

namespace quaver {

struct filterbank_state;
struct mdct_state;

struct transform_kernels {
    // Pushes the 32 samples at pos into channel ch's ring and filters the
    // ring's 512 newest samples into the 32 subband samples out
    // (reference::plain_filter_block).
    void (*filter_block)(filterbank_state& fb, const std::int16_t* pos, int ch,
                         std::array<double, 32>& out);
    // One granule of one channel: the odd subbands of the odd time slots of
    // current inverted in place, the MDCT of each subband over previous and
    // current into lines, and the alias-reduction butterflies for a long block
    // (reference::plain_mdct_granule).
    void (*mdct_granule)(const mdct_state& m, const array2<double, 18, 32>& previous,
                         array2<double, 18, 32>& current, std::array<double, 576>& lines,
                         int block_type);
};

extern const transform_kernels transform_kernels_sse2;  // transform_kernels.cpp
extern const transform_kernels transform_kernels_avx2;  // transform_kernels_avx2.cpp

const transform_kernels& transform_kernels_for(vector_level level);

}  // namespace quaver
