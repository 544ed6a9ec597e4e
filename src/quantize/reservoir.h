// Bit reservoir (ISO/IEC 11172-3, 2.4.3.4 and Annex C.1.5.4.2): bits that
// frames leave unused, which later frames' main data may take through
// main_data_begin.
#pragma once

#include <cstdint>

#include "common/side_info.h"

namespace quaver {

// Largest part2_3_length (12 bits).
inline constexpr int max_part2_3_length = 4095;
// Most the reservoir may hold: 511 bytes, the largest 9-bit main_data_begin.
inline constexpr int max_reservoir_bits = 4088;
// Decoder input buffer of Layer III in bits; a frame this long or longer
// leaves no room for a reservoir.
inline constexpr int decoder_buffer_bits = 7680;

// The budget rule: steady long granules of low demand leave part of their
// grant in the reservoir until it holds `save_toward` of its limit; short
// granules (attacks) draw from what it held at the start of the frame, at most
// their demand; long
// granules of high demand draw a little; start granules take the mean; and
// any granule spends what lies above 80 % of the limit. A granule's demand is
// 3.1 times its perceptual entropy less the mean.
inline constexpr double reservoir_save_share = 0.10;  // of the mean, at most
inline constexpr double reservoir_save_toward = 0.60;  // of the limit
inline constexpr double reservoir_short_draw = 0.30;  // of the fill at the frame's start
inline constexpr int reservoir_long_demand = 300;     // bits of demand above which a long granule draws
inline constexpr double reservoir_long_draw = 0.15;   // of the fill, at most

struct reservoir_state {
    std::int32_t ResvSize = 0;         // bits held now
    std::int32_t reservoir_limit = 0;  // most the reservoir may hold in this frame
    std::int32_t frame_start_size = 0;  // ResvSize when the frame began
};

// Checks the reservoir against main_data_begin and fixes this frame's limit from
// the length of the next frame: what the reservoir holds at the end of this frame
// becomes the next frame's main_data_begin, and 8 * main_data_begin plus that
// frame's bits must fit the decoder's buffer.
void reservoir_begin_frame(reservoir_state& r, const side_info& si, int granule_bits,
                           int next_frame_bits);
// Bit budget of one granule and channel, by its block type and perceptual
// entropy. What it leaves unspent stays in the reservoir. A budget above the
// mean never exceeds what the reservoir holds, so the frame's main data fits
// behind main_data_begin and the reservoir never goes below 0.
int reservoir_max_bits(const reservoir_state& r, const granule_info& gi, double perceptual_entropy,
                       int granule_bits, int channels);
// Books the bits that one granule and channel used.
void reservoir_adjust(reservoir_state& r, const granule_info& gi, const side_info& si,
                      int granule_bits, int channels);
// Turns what the reservoir may not keep into drain bits after the frame's main
// data; every part2_3_length stays as coded.
void reservoir_end_frame(reservoir_state& r, side_info& si, int granule_bits, int channels);

}  // namespace quaver
