// Partition tables of psychoacoustic model 2 for Layer III (ISO/IEC 11172-3,
// Annex D) for one sampling frequency, read from the embedded table text, with
// the per-line partition maps and the spreading matrices derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/arrays.h"
#include "psy/psy_data.h"

namespace quaver {

inline constexpr int psy_long_partitions = 63;   // partitions the long tables can hold
inline constexpr int psy_short_partitions = 42;  // partitions the short tables can hold
inline constexpr int psy_long_fft_lines = 513;   // lines 0..512 of the 1024-point FFT
inline constexpr int psy_short_fft_lines = 129;  // lines 0..128 of the 256-point FFT
inline constexpr int psy_long_bands = 21;
inline constexpr int psy_short_bands = 12;

struct psy_tables {
    // Long-block partitions (section 1).
    int partition_count_l = 0;
    std::array<std::int32_t, psy_long_partitions> numlines_l{};
    std::array<double, psy_long_partitions> minval_l{};  // dB
    std::array<double, psy_long_partitions> qthr_l{};
    std::array<double, psy_long_partitions> norm_l{};
    std::array<double, psy_long_partitions> bval_l{};                 // Bark
    std::array<std::int32_t, psy_long_fft_lines> partition_l{};       // [FFT line] -> partition
    array2<double, psy_long_partitions, psy_long_partitions> s3_l{};  // [receiving][masking]

    // Short-block partitions (section 2).
    int partition_count_s = 0;
    int line_count_s = 0;  // short-FFT lines that the partitions cover
    std::array<std::int32_t, psy_short_partitions> numlines_s{};
    std::array<double, psy_short_partitions> qthr_s{};
    std::array<double, psy_short_partitions> norm_s{};
    std::array<double, psy_short_partitions> snr_s{};  // dB, negative
    std::array<double, psy_long_partitions> bval_s{};
    std::array<std::int32_t, psy_short_fft_lines> partition_s{};
    array2<double, psy_long_partitions, psy_long_partitions> s3_s{};  // first 42 x 42 used

    // Partition-to-band conversion (sections 3 and 4).
    std::array<std::int32_t, psy_long_bands> cbw_l{}, bu_l{}, bo_l{};
    std::array<double, psy_long_bands> w1_l{}, w2_l{};
    std::array<std::int32_t, psy_short_bands> cbw_s{}, bu_s{}, bo_s{};
    std::array<double, psy_short_bands> w1_s{}, w2_s{};
};

// Spreading function of psychoacoustic model 2: masking of a partition at Bark
// value bval_i by one at bval_j.
double psy_spreading(double bval_i, double bval_j);

// Reads the blocks of sample_rate (Hz) from the table text into tables, which
// must be zero-filled. Walks and checks every block of the text; a fault in it
// throws fatal_error with the message on standard output and status -1.
void read_psy_tables(psy_tables& tables, int sample_rate,
                     std::span<const char* const> lines = psy_data_lines);

}  // namespace quaver
