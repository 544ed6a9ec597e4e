// Side information records of one frame: the Layer III syntax elements of
// ISO/IEC 11172-3 (2.4.1.7) under the standard's names, plus the encoder's own
// bookkeeping that the quantization loops leave for the bit stream output.
#pragma once

#include <array>
#include <cstdint>

#include "common/arrays.h"

namespace quaver {

// mode_extension of a joint stereo frame (ISO/IEC 11172-3, 2.4.2.3): the high
// bit switches ms_stereo on, the low bit intensity_stereo (never used here).
inline constexpr std::uint32_t mode_extension_ms = 2;

struct granule_info {
    std::uint32_t part2_3_length = 0;
    std::uint32_t big_values = 0;
    std::uint32_t count1 = 0;
    std::uint32_t global_gain = 0;
    std::uint32_t scalefac_compress = 0;
    std::uint32_t window_switching_flag = 0;
    std::uint32_t block_type = 0;        // 0 normal, 1 start, 2 short, 3 stop
    std::uint32_t mixed_block_flag = 0;  // always 0
    std::array<std::uint32_t, 3> table_select{};
    std::array<std::uint32_t, 3> subblock_gain{};  // always 0
    std::uint32_t region0_count = 0;
    std::uint32_t region1_count = 0;
    std::uint32_t preflag = 0;
    std::uint32_t scalefac_scale = 0;      // always 0
    std::uint32_t count1table_select = 0;  // 0 = table A, 1 = table B
    std::uint32_t part2_bits = 0;          // bits of the scalefactors
    std::uint32_t long_sfb_count = 0;      // 21, or 0 for a short block
    std::uint32_t short_sfb_start = 0;     // 12, or 0 for a short block
    std::uint32_t region1_start = 0;       // spectral line where region 1 starts
    std::uint32_t region2_start = 0;
    std::uint32_t big_values_end = 0;
    double quant_step = 0.0;  // the quantizer divides by 2^(quant_step/4)
};

struct side_info {
    std::uint32_t main_data_begin = 0;  // bytes; below 512 (9 bits)
    std::uint32_t private_bits = 0;
    std::int32_t drain_bits = 0;            // stuffing after the frame's main data
    array2<std::uint32_t, 2, 4> scfsi{};    // [ch][scfsi band]
    array2<granule_info, 2, 2> granules{};  // [gr][ch]
    // Of a joint stereo frame: the header's mode_extension, 0 (left/right) or 2
    // (mid/side; channel 0 carries M, channel 1 S), set by the stereo decision.
    std::uint32_t mode_extension = 0;
    // [gr][ch] estimated bits of each coded channel, set by the stereo
    // decision; the loops split a mid/side pair's budget by them.
    array2<double, 2, 2> bit_demand{};
};

struct scalefactors {
    array3<std::int32_t, 2, 2, 22> l{};     // [gr][ch][long band]
    array4<std::int32_t, 2, 2, 13, 3> s{};  // [gr][ch][short band][window]
};

}  // namespace quaver
