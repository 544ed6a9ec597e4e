// Fixed-size array aliases shared by every stage: the frame geometry of an
// MPEG-1 Layer III stream (ISO/IEC 11172-3): 2 granules, up to 2 channels,
// 576 spectral lines and 32 subbands of 18 samples per granule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quaver {

template <class T, std::size_t A, std::size_t B>
using array2 = std::array<std::array<T, B>, A>;
template <class T, std::size_t A, std::size_t B, std::size_t C>
using array3 = std::array<array2<T, B, C>, A>;
template <class T, std::size_t A, std::size_t B, std::size_t C, std::size_t D>
using array4 = std::array<array3<T, B, C, D>, A>;

inline constexpr int max_channels = 2;
inline constexpr int granules_per_frame_mpeg1 = 2;
inline constexpr int frame_samples_count = 1152;  // samples per channel and frame
inline constexpr int granule_lines = 576;         // spectral lines per granule and channel
inline constexpr int subband_count = 32;
inline constexpr int subband_time_slots = 18;     // subband samples per granule
inline constexpr int psy_history_length = 1344;   // samples of history the model keeps
// Samples by which the filterbank's input lags the model's: the model looks one
// granule ahead, so that the granule before an attack can become a start block
// (a short block must follow one, ISO/IEC 11172-3, 2.4.2.7) and the attack
// itself is coded in short blocks.
inline constexpr int model_lookahead_samples = 576;

using frame_sample_array = array2<std::int16_t, 2, 1152>;        // [ch][time]
using psy_history_array = array2<std::int16_t, 2, 1344>;         // [ch][time]
// The look-ahead's samples of the previous frame, then the frame's.
using filterbank_input_array = array2<std::int16_t, 2, 576 + 1152>;  // [ch][time]
using subband_array = array4<double, 2, 3, 18, 32>;              // [ch][granule slot][time][subband]
using spectrum_array = array3<double, 2, 2, 576>;                // [gr][ch][line]
using quantized_array = array3<std::int32_t, 2, 2, 576>;         // [gr][ch][line]
using entropy_array = array2<double, 2, 2>;                      // [gr][ch]

// Masking ratios per scalefactor band: threshold energy over signal energy.
struct masking_ratio {
    array3<double, 2, 2, 21> l{};     // [gr][ch][long band]
    array4<double, 2, 2, 12, 3> s{};  // [gr][ch][short band][window]
};

}  // namespace quaver
