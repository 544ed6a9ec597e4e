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
    array2<double, 32, 64> matrix_coef{};  // built by filterbank_init
    // The 31 columns of matrix_coef that the folded matrixing multiplies
    // (k = 0..15, then 33..47), each as one row over the 32 outputs, so that
    // the loops run over the outputs: [column][i].
    array2<double, 31, 32> matrix_columns{};
    // matrix_coef[31 - i][k] = (-1)^k matrix_coef[i][k] to the bit, as the
    // cosines say; the folded matrixing then shares the products of rows i
    // and 31 - i.
    bool mirrored_rows = false;
    // And matrix_coef[15 - i][k] = (-1)^(k/2) matrix_coef[i][k] to the bit
    // on the even columns that the folded matrixing multiplies; the two-lane
    // matrixing then shares the products of rows i, 15 - i, 31 - i and 16 + i
    // there. It needs mirrored_rows as well.
    bool quartered_rows = false;
    // The folded columns for that matrixing, rows i0..i0+3 then 15-i0..12-i0
    // for i0 = 0 and 4: [i0 / 4][column][row].
    array3<double, 2, 31, 8> quarter_columns{};
    const transform_kernels* kernels = &transform_kernels_sse2;  // set by filterbank_init
};

// level: the instruction set of the loops (every level gives the same bits).
void filterbank_init(filterbank_state& fb, vector_level level);
// Takes the 32 samples at pos (advancing it by 32), pushes them into the
// channel's ring, windows the ring's 512 newest samples with C[i], forms the 64
// partial sums and matrixes them into the 32 subband samples out.
void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out);

}  // namespace quaver
