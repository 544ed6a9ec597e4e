// The analysis filterbank and MDCT as plain loops in the order of operations
// the encoder is defined with: one term at a time, window and cosine factors
// multiplied per term. The fast versions must give the same bits.
#pragma once

#include <array>
#include <cstdint>

#include "transform/filterbank.h"
#include "transform/mdct.h"

namespace quaver::reference {

// The ring and offsets of one channel, as window_input keeps them.
struct plain_filter {
    std::array<double, 512> ring{};
    int offset = 0;
};

// out[i] = the sum over k < n of a[k] cos((2i + 1)kπ/(2n)) as the kernels'
// matrixing computes it: even terms and odd sums by halves, the odd half
// times fb.dct_scales (n a power of 2 up to 32).
void plain_dct3(const filterbank_state& fb, const double* a, double* out, int n);

// window_input and filter_subbands of one block of 32 samples (oldest first).
void plain_filter_block(const filterbank_state& fb, plain_filter& f, const std::int16_t* samples,
                        std::array<double, 512>& windowed, std::array<double, 32>& out);

// The MDCT of one subband: 36 inputs (previous granule, then this one), 18
// outputs, with the separate window and cosine tables of m.
void plain_mdct_block(const mdct_state& m, const double* in, double* out, int block_type);

// The same for a long block (types 0, 1, 3) computed the fast way, as the
// kernels do: the windowed inputs folded into a DCT-IV of 18, that by a
// 9-point complex DFT between two rotations (mdct_state's tables).
void plain_fast_long_block(const mdct_state& m, const double* in, double* out, int block_type);

// transform_kernels::mdct_granule: current's odd subbands inverted in the odd
// time slots, plain_fast_long_block (long) or plain_mdct_block (short) of
// every subband, and the alias-reduction
// butterflies of ISO/IEC 11172-3 C.1.5.3 for a long block.
void plain_mdct_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                        array2<double, 18, 32>& current, std::array<double, 576>& lines,
                        int block_type);

}  // namespace quaver::reference
