// Joint stereo decision (ISO/IEC 11172-3, 2.4.3.4.9.2, ms_stereo): between the
// MDCT and the iteration loops, decides per frame whether the two channels are
// coded as left/right or as mid/side, M = (L + R)/sqrt(2), S = (L - R)/sqrt(2)
// on the spectral lines; the decoder's 1/sqrt(2) restores the levels.
#pragma once

#include <cstdint>

#include "common/arrays.h"
#include "common/huffman_tables.h"
#include "common/side_info.h"

namespace quaver {

// The rule's constants. Mid/side is chosen when its estimated bit demand is
// below `margin` times the left/right demand; `margin_unequal` applies where
// mid and side energies differ by more than `unequal_energy` times (the side
// noise of a left/right coded correlated pair is not masked as the model
// assumes, so a clearly unequal pair gains more than its demand says).
// `hysteresis` widens the margin toward the mode of the previous frame.
// Mid/side spreads the coding noise evenly over both channels: at high
// bitrates, where left/right already codes each channel well under its mask,
// the quieter of two channels that differ by more than `level_difference_db`
// loses more than the bits saved give, so there the margin is multiplied by
// `level_margin` (from `level_from_kbps` per channel on).
struct stereo_rule {
    double margin_equal = 1.0;
    double margin_unequal = 1.2;
    double unequal_energy = 2.0;
    double hysteresis = 0.1;
    double level_difference_db = 1.0;
    double level_margin = 0.8;
    int level_from_kbps = 96;
    bool level_rule = false;  // set by stereo_init from the stream's bitrate
};

// What the decision found for one frame, kept for the benchmark and the tests.
struct stereo_record {
    double demand_lr = 0.0;  // estimated bits of both granules, left/right
    double demand_ms = 0.0;  // the same, mid/side
    bool eligible = false;   // same block types, no granule with one silent channel
};

struct stereo_state {
    stereo_rule rule;
    bool previous_ms = false;
    std::int64_t frames = 0;     // frames decided
    std::int64_t ms_frames = 0;  // of them coded mid/side
    std::int64_t switches = 0;   // frames whose mode differs from the frame before
    stereo_record record;
};

// The state of a stream of `bitrate_kbps` over both channels.
void stereo_init(stereo_state& st, int bitrate_kbps);

// Decides the frame's mode_extension (both granules share it) and, for a
// mid/side frame, turns `spectrum` into M and S lines and `ratio` into ratios
// that give each of M and S the smaller of the two channels' allowed noise per
// band. Sets si.bit_demand[gr][ch], the estimated bits of each granule and
// coded channel, which split the pair's budget in the loops. A frame is coded
// mid/side only when both channels have the same block type in each granule
// and no granule has one channel silent (all lines zero) and the other not.
void decide_stereo(stereo_state& st, const sfb_table& bounds, spectrum_array& spectrum,
                   masking_ratio& ratio, side_info& si);

}  // namespace quaver
