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

// window_input and filter_subbands of one block of 32 samples (oldest first).
void plain_filter_block(const filterbank_state& fb, plain_filter& f, const std::int16_t* samples,
                        std::array<double, 512>& windowed, std::array<double, 32>& out);

// mdct_block with the separate window and cosine tables of m.
void plain_mdct_block(const mdct_state& m, const double* in, double* out, int block_type);

}  // namespace quaver::reference
