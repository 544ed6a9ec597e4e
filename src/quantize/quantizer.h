// Quantizer and Huffman bit counting of one granule and channel: the
// nonuniform quantizer of ISO/IEC 11172-3 (2.4.3.4, Annex C.1.5.4), the split
// of the 576 values into big-value, count1 and zero regions, the subdivision
// of the big-value region, the choice of the Huffman tables (Annex B, Table
// B.7) and the bits they take.
#pragma once

#include <array>
#include <cstdint>

#include "bitstream/huffman_tables.h"
#include "quantize/side_info.h"

namespace quaver {

using granule_spectrum = std::array<double, granule_lines>;         // [line]
using granule_quantized = std::array<std::int32_t, granule_lines>;  // [line]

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

// Derived tables, built once by quantize_init and read-only afterwards.
struct quantizer_tables {
    std::array<double, pow43_entries> pow43{};                  // [ix] ix^(4/3)
    std::array<double, quarter_power_entries> pow2_up{};        // [i] 2^(i/4)
    std::array<double, quarter_power_entries> pow2_down{};      // [i] 2^(-i/4)
    std::array<std::int32_t, long_quant_entries> long_quant{};  // [i] nearest_int(i^0.75 - 0.0946)
    std::array<std::int16_t, short_quant_entries> short_quant{};    // [n] floor(n^0.75 + 0.4154)
    std::array<double, short_threshold_entries> short_threshold{};  // [k] (k + 0.5846)^(4/3)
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

// Quantized magnitudes of one granule from gi.quant_step and the block fields.
void quantize_granule(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
                      const granule_info& gi);

// Sets big_values and count1.
void split_regions(const granule_quantized& ix, granule_info& gi);
// Bits of the count1 region; sets count1table_select (a tie chooses table B).
int count1_bits(const granule_quantized& ix, granule_info& gi);
// Sets region0_count, region1_count, region1_start, region2_start, big_values_end.
void subdivide_big_values(granule_info& gi, const sfb_table& bounds);
// Sets table_select of every big-value region.
void select_tables(const granule_quantized& ix, granule_info& gi, const sfb_table& bounds);
// Table for a long-block region [begin, end), comparing the bits of same-sized tables.
int pick_table(const granule_quantized& ix, int begin, int end);
// Table for a short-block region with largest magnitude m; no bit comparison.
int table_for_max(int m);
// Bits of the pairs in [begin, end) coded with `table`, sign and escape bits included.
int region_bits(const granule_quantized& ix, int begin, int end, int table);
// Bits of the big-value region with the tables already chosen.
int big_values_bits(const granule_quantized& ix, const granule_info& gi, const sfb_table& bounds);
// The whole Huffman count of a granule (hopeless_bits when a value exceeds 8192).
int count_granule_bits(const granule_quantized& ix, granule_info& gi, const sfb_table& bounds);

}  // namespace quaver
