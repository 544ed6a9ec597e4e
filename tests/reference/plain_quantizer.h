// The quantizer's Huffman count as plain steps, one region and one pair at a
// time, in the order the standard describes them (ISO/IEC 11172-3, Annex
// C.1.5.4.4): the fused quantize_and_count must give the same values, fields
// and bits.
#pragma once

#include "quantize/quantizer.h"

namespace quaver::reference {

// Quantized magnitudes of one granule from gi.quant_step and the block fields.
void quantize_granule(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
                      const granule_info& gi);
// The counting steps below take the values in the order they are coded: as
// stored for long blocks, short_block_order of them for short blocks, whose
// big values then end at the last nonzero pair and whose count1 region is that
// of a long block (only the implicit region 1 start differs).

// Sets big_values and count1.
void split_regions(const granule_quantized& ix, granule_info& gi);
// Bits of the count1 region; sets count1table_select (a tie chooses table B, an
// empty region table A).
int count1_bits(const granule_quantized& ix, granule_info& gi);
// Sets table_select of every big-value region.
void select_tables(const granule_quantized& ix, granule_info& gi);
// Table for a region [begin, end), comparing the bits of same-sized tables.
int pick_table(const granule_quantized& ix, int begin, int end);
// Bits of the pairs in [begin, end) coded with `table`, sign and escape bits included.
int region_bits(const granule_quantized& ix, int begin, int end, int table);
// Bits of the big-value region with the tables already chosen.
int big_values_bits(const granule_quantized& ix, const granule_info& gi);
// The whole Huffman count of a granule stored as quantize_granule leaves it
// (hopeless_bits when a value exceeds 8192).
int count_granule_bits(const granule_quantized& stored, granule_info& gi, const sfb_table& bounds);

// The start step of the step search by its definition: 8 ln of the spectral
// flatness with every logarithm taken one by one, rounded, then less 70.
int plain_start_step(const granule_spectrum& xr);

// The distortion of each visited band: the mean of (|xr| - 2^(step/4) ×
// ix^(4/3))² over its lines, added in line order ([0] long bands, [1 + w]
// short bands of window w); the plain form of the kernels' band_square_sums
// (long bands) and distortion_squares (then summed by band).
void plain_distortion(const quantizer_tables& t, const granule_spectrum& xr,
                      const granule_quantized& ix, const granule_info& gi,
                      array2<double, 4, 21>& distortion, const sfb_table& bounds);

}  // namespace quaver::reference
