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

struct reservoir_state {
    std::int32_t ResvSize = 0;         // bits held now
    std::int32_t reservoir_limit = 0;  // most the reservoir may hold in this frame
};

// Checks the reservoir against main_data_begin and fixes this frame's limit from
// the length of the next frame: what the reservoir holds at the end of this frame
// becomes the next frame's main_data_begin, and 8 * main_data_begin plus that
// frame's bits must fit the decoder's buffer.
void reservoir_begin_frame(reservoir_state& r, const side_info& si, int granule_bits,
                           int next_frame_bits);
// Bit budget of one granule and channel.
int reservoir_max_bits(const reservoir_state& r, const side_info& si, double perceptual_entropy,
                       int granule_bits, int channels);
// Books the bits that one granule and channel used.
void reservoir_adjust(reservoir_state& r, const granule_info& gi, const side_info& si,
                      int granule_bits, int channels);
// Turns what the reservoir may not keep into drain bits after the frame's main
// data; every part2_3_length stays as coded.
void reservoir_end_frame(reservoir_state& r, side_info& si, int granule_bits, int channels);

}  // namespace quaver
