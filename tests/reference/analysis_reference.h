// Slow double-precision twins of the analysis transforms, written straight from
// ISO/IEC 11172-3 (Annex C, C.1.3 and C.1.5.3) with exact cosines and no folding:
// the yardstick for the fast filterbank and MDCT.
#pragma once

#include <array>
#include <cstdint>

namespace quaver::reference {

// The standard's analysis subband filter: X holds the last 512 scaled samples,
// X[0] the newest.
struct analysis_filter {
    std::array<double, 512> x{};
};

// Shifts in 32 samples (oldest first) and computes S[0..31].
void analysis_filter_block(analysis_filter& f, const std::int16_t* samples,
                           std::array<double, 32>& out);

// The window of a block type (0..3) by its definition in the standard.
double block_window(int block_type, int i);

// 36 subband samples (previous granule, then this one) into 18 lines; short
// blocks put line m of window w at 3m + w.
void mdct_reference(const double* in, double* out, int block_type);

}  // namespace quaver::reference
