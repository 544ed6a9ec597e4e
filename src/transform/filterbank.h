// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): 32 new
// samples in, one new sample in each of 32 subbands out.
#pragma once

#include <array>
#include <cstdint>

#include "common/arrays.h"
#include "common/cpu.h"
#include "transform/transform_kernels.h"

namespace quaver {

inline constexpr int analysis_window_length = 512;

// The analysis window C[0..511] of ISO/IEC 11172-3 Table C.1 (nine decimals);
// its definition is aligned to 64 bytes.
extern const std::array<double, 512> analysis_window;

struct filterbank_state {  // one per stream, for the whole run
    array2<double, 2, 512> filter_fifo{};  // [ch][ring position]
    std::array<int, 2> fifo_offset{};      // [ch]; multiple of 32 in 0..480
    // 1/(2 cos((2i + 1)π/(2n))) for i < n/2 at [n/2 - 1 + i], n = 2, 4, .., 32:
    // the factors of the fast matrixing's odd halves.
    std::array<double, 32> dct_scales{};
    const transform_kernels* kernels = &transform_kernels_sse2;  // set by filterbank_init
};

// level: the instruction set of the loops (every level gives the same bits).
void filterbank_init(filterbank_state& fb, vector_level level);
// Takes the 32 samples at pos (advancing it by 32), pushes them into the
// channel's ring, windows the ring's 512 newest samples with C[i], forms the 64
// partial sums and matrixes them into the 32 subband samples out (the matrix
// cos((2i + 1)(k - 16)π/64) as a fast 32-point cosine transform).
void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out);

}  // namespace quaver
