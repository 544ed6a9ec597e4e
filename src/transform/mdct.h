// MDCT with the four Layer III window shapes and the alias-reduction
// butterflies of ISO/IEC 11172-3 (Annex C, C.1.5.3; Table B.9).
#pragma once

#include <array>

#include "common/arrays.h"
#include "common/cpu.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "transform/transform_kernels.h"

namespace quaver {

// Terms k in [first, last) of each long block type's sum, {first, last}
// by block type: its window is 0 outside (type 2, short, has its own sums).
inline constexpr array2<int, 4, 2> long_term_range = {{{0, 36}, {0, 30}, {0, 0}, {6, 36}}};

struct mdct_state {  // tables built once by mdct_init
    array2<double, 4, 36> mdct_window{};     // [block type][k]
    array2<double, 18, 36> mdct_cos_long{};  // [m][k]
    array2<double, 6, 12> mdct_cos_short{};  // [m][k]
    std::array<double, 8> alias_cs{};
    std::array<double, 8> alias_ca{};
    // The fast long transform (transform_lanes.h, long_granule): exp(-iπ(4q +
    // 1)/72) / 9 before the 9-point DFT, q = 0..8; exp(-2πip/9) inside it,
    // p = 0..4; exp(-iπk/18) after it, k = 0..8; and √3/2 of its 3-point DFTs.
    std::array<double, 9> pre_cos{}, pre_sin{};
    std::array<double, 5> twiddle9_cos{}, twiddle9_sin{};
    std::array<double, 9> post_cos{}, post_sin{};
    double half_root3 = 0.0;
    // Each short term's factor window × cosine, the very product the sums
    // multiply by the input, laid out so that the loops run over the outputs.
    // n = 6, 7 are zeros that fill the last four-lane group.
    array2<double, 12, 8> short_terms{};     // [k][n]
    const transform_kernels* kernels = &transform_kernels_sse2;  // set by mdct_init
};

// level: the instruction set of the loops (every level gives the same bits).
void mdct_init(mdct_state& m, vector_level level);
// Transforms every granule and channel of the frame and moves the frame's last
// granule into granule slot 0 for the next frame's overlap.
void mdct_transform(const mdct_state& m, const stream_params& settings,
                    subband_array& subband_samples, spectrum_array& spectrum, const side_info& si);
// The same for channel ch alone: it reads and writes only that channel's
// subband samples and spectrum, so that channels can be transformed apart.
void mdct_transform_channel(const mdct_state& m, const stream_params& settings,
                            subband_array& subband_samples, spectrum_array& spectrum,
                            const side_info& si, int ch);
// The same for channel ch of a frame whose granules the filterbank left in
// `granules` (changed in place) rather than in a subband_array: `previous`
// holds the channel's last granule of the previous frame and takes this
// frame's last.
void mdct_transform_granules(const mdct_state& m, const stream_params& settings,
                             array2<double, 18, 32>& previous, array3<double, 2, 18, 32>& granules,
                             spectrum_array& spectrum, const side_info& si, int ch);

}  // namespace quaver
