// Quantizer and Huffman bit counting of one granule and channel: the
// nonuniform quantizer of ISO/IEC 11172-3 (2.4.3.4, Annex C.1.5.4), the split
// of the 576 values into big-value, count1 and zero regions, the subdivision
// of the big-value region, the choice of the Huffman tables (Annex B, Table
// B.7) and the bits they take.
#pragma once

#include <array>
#include <cstdint>

#include "common/huffman_tables.h"
#include "common/side_info.h"
#include "quantize/quantize_kernels.h"

namespace quaver {

inline constexpr int pow43_entries = 10240;        // ix^(4/3) for ix = 0..10239
inline constexpr int quarter_power_entries = 160;  // 2^(+-i/4) for i = 0..159
inline constexpr int long_quant_entries = 5000;
inline constexpr int short_quant_entries = 10000;
inline constexpr int short_threshold_entries = 1001;

// Largest quantized magnitude that the rate loop accepts (the escape tables
// 23 and 31 code up to 15 + 8191), and the one above which the step search
// counts a granule as hopeless.
inline constexpr int rate_loop_max_value = 8205;
inline constexpr int step_search_max_value = 8192;
inline constexpr int hopeless_bits = 100000;

// Long-block values below 10 by their integer part n: the magnitude at n, and
// the point inside [n, n + 1) where it steps up by one (infinity if none).
inline constexpr int small_long_entries = 10;

// Packed bit counts of the tables that compete for a big-value region: four
// 16-bit fields per pair of values, which add up over a whole region (288
// pairs of at most 19 + 2 bits stay below 2^16).
inline constexpr int table_group_count = 7;

// Derived tables, built once by quantize_init and read-only afterwards.
struct quantizer_tables {
    std::array<double, pow43_entries> pow43{};                  // [ix] ix^(4/3)
    std::array<double, quarter_power_entries> pow2_up{};        // [i] 2^(i/4)
    std::array<double, quarter_power_entries> pow2_down{};      // [i] 2^(-i/4)
    std::array<std::int32_t, long_quant_entries> long_quant{};  // [i] nearest_int(i^0.75 - 0.0946)
    std::array<std::int16_t, short_quant_entries> short_quant{};    // [n] floor(n^0.75 + 0.4154)
    std::array<std::int32_t, short_quant_entries> short_quant32{};  // the same, for gathers
    std::array<double, short_threshold_entries> short_threshold{};  // [k] (k + 0.5846)^(4/3)
    std::array<std::int32_t, small_long_entries> small_long_base{};  // [n]
    std::array<double, small_long_entries> small_long_step{};        // [n]
    // [group][16x + y]: for x, y below 16 (escape groups: clipped to 15) the
    // code length plus sign bits of each table of the group; the escape group
    // has tables 16 and 24 (whose code lengths tables 17..23 and 25..31 share)
    // and the number of values of 15 or more in field 2.
    array2<std::uint64_t, table_group_count, 256> pair_bits{};
    // [8v + 4w + 2x + y]: count1 table A bits in the low 16, table B in the high.
    std::array<std::uint32_t, 16> quad_bits{};
    // The same by the mask of the lines that are 1 (bit j: value j of the
    // quadruple), and the four values of each mask.
    std::array<std::uint32_t, 16> quad_bits_by_mask{};
    std::array<std::uint32_t, 256> quad_pair_bits_by_mask{};  // two quadruples, mask of 8 lines
    array2<std::int32_t, 16, 4> ones_by_mask{};
    // [n] long_quantize of magnitudes in [n, n + 1) below 5000: the value at n,
    // which steps up by one at long_step[n] (infinity if it does not; from 10
    // on it never does, so long_step[min(n, 10)] is the same).
    std::array<std::int32_t, long_quant_entries> long_base{};
    std::array<double, long_quant_entries> long_step{};
    // The vector loops of the stream's level (common/cpu.h), set by
    // quantize_init; every level gives the same values and bits.
    const quantize_kernels* kernels = &quantize_kernels_sse2;
};

void build_quantizer_tables(quantizer_tables& t);

// Rounds to the nearest integer, halves away from zero.
int nearest_int(double x);

// 2^(t/4) with t = 4x truncated toward zero; steps outside +-159 are computed
// with the same formula the tables were built with.
double pow2_quarter(const quantizer_tables& t, double x);

// Largest magnitude over [begin, end); 0 for an empty range.
double max_abs_spectrum(const granule_spectrum& values, int begin, int end);
int max_abs_quantized(const granule_quantized& values, int begin, int end);

bool is_short_block(const granule_info& gi);

// The quantizer step of window w of a short block. The decoder scales the
// window by 2^(-2 subblock_gain[w]) beyond global_gain (ISO/IEC 11172-3,
// 2.4.3.4: 2^(0.25 (global_gain - 210 - 8 subblock_gain[w]))), so each unit of
// gain makes the window's step finer by 8 quarter steps.
double short_window_step(const granule_info& gi, int w);
// Whether the three windows of a short block share one step.
bool equal_subblock_gains(const granule_info& gi);

// Sets region0_count, region1_count, region1_start, region2_start,
// big_values_end from big_values and the block fields.
void subdivide_big_values(granule_info& gi, const sfb_table& bounds);

// Lines per block of the tail maxima.
inline constexpr int magnitude_block = 8;
inline constexpr int magnitude_blocks = granule_lines / magnitude_block;

// The loops quantize the same spectrum at many steps: its magnitudes, and for
// every block of 8 lines the largest magnitude from there to the end. The
// quantizer is monotone, so these maxima tell how far nonzero values (or values
// above 1) reach at any step with a look at only 8 lines. Filled by
// prepare_magnitudes. One record serves one quantized array: it also remembers
// from which line on that array is known to hold zeros, so that they need not
// be written again.
struct granule_magnitudes {
    std::array<double, granule_lines> abs;  // [line] |xr|
    // [block] largest abs from line 8 * block on; [72] 0
    std::array<double, magnitude_blocks + 1> tail_max;
    std::array<double, magnitude_blocks> block_max;  // [block] largest abs of its 8 lines
    int zero_from;  // the quantized array is 0 from here on; 576 when nothing is known
    // The last call of quantize_and_count with this record: the granule and
    // its block fields, the step, the limit and the result (steps are whole
    // numbers; a step of 0.5 never occurs). The rate loop's first step repeats
    // the step search's last one with the same limit.
    const granule_info* counted_granule;
    const sfb_table* counted_bounds;
    granule_info counted_blocks;  // window_switching_flag, block_type, subblock_gain
    double counted_step;
    int counted_limit;
    int counted_bits;
};

void prepare_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m);
// The quantized array was changed other than by quantize_and_count: nothing
// more is known about it.
void forget_quantized(granule_magnitudes& m);
// After the lines of the blocks marked in `changed` were changed in xr: their
// magnitudes and block maxima made again, and the tail maxima.
void refresh_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m, const std::array<bool, magnitude_blocks>& changed);

// The largest magnitude that quantizing gives at gi.quant_step.
int max_quantized(const quantizer_tables& t, const granule_magnitudes& m, const granule_info& gi);

// The spectrum m was made from quantized at gi.quant_step, then its Huffman
// bits, with the values and fields that the plain steps give
// (tests/reference/plain_quantizer.h). Once the count
// exceeds `limit` it stops and returns a number above `limit`: ix and the fields
// are then only partly written. A count within `limit` writes all of them.
int quantize_and_count(const quantizer_tables& t, granule_magnitudes& m, granule_quantized& ix,
                       granule_info& gi, const sfb_table& bounds, int limit);

}  // namespace quaver
