// MDCT with the four Layer III window shapes and the alias-reduction
// butterflies of ISO/IEC 11172-3 (Annex C, C.1.5.3; Table B.9).
#pragma once

#include <array>

#include "common/arrays.h"
#include "common/side_info.h"
#include "common/stream_params.h"

namespace quaver {

struct mdct_state {  // tables built once by mdct_init
    array2<double, 4, 36> mdct_window{};     // [block type][k]
    array2<double, 18, 36> mdct_cos_long{};  // [m][k]
    array2<double, 6, 12> mdct_cos_short{};  // [m][k]
    std::array<double, 8> alias_cs{};
    std::array<double, 8> alias_ca{};
    // Each term's factor window × cosine, the very product the sums multiply
    // by the input, laid out so that the loops run over the outputs.
    // n = 18, 19 and 6, 7 are zeros that fill the last four-lane group.
    array3<double, 4, 36, 20> long_terms{};  // [block type][k][n]; type 2 unused
    array2<double, 12, 8> short_terms{};     // [k][n]
    // Terms k in [first, last) of a long block type; the window is 0 outside.
    std::array<int, 4> first_term{};
    std::array<int, 4> last_term{};
    bool wide_vectors = false;  // the four-lane loops (common/cpu.h)
};

// wide_vectors: stream_params::wide_vectors; the four-lane loops give the
// same bits as the two-lane ones.
void mdct_init(mdct_state& m, bool wide_vectors);
// Transforms every granule and channel of the frame and moves the frame's last
// granule into granule slot 0 for the next frame's overlap.
void mdct_transform(const mdct_state& m, const stream_params& settings,
                    subband_array& subband_samples, spectrum_array& spectrum, const side_info& si);
// One subband of one granule: 36 inputs (previous granule, then this one), 18 outputs.
void mdct_block(const mdct_state& m, const double* in, double* out, int block_type);

}  // namespace quaver
