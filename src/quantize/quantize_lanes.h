// The pieces of the quantizer that its algorithm (quantizer.cpp) and its
// kernels (quantize_kernels.cpp, quantize_kernels_avx2.cpp) share: the scalar
// quantizers and the one-pair-at-a-time tail of the bit counts. Included by
// those files only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/maths.h"
#include "quantize/quantizer.h"

namespace quaver {
namespace {

inline std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Long-block values below 9.931741 are quantized by comparison: these are the
// points where nearest_int(v^0.75 - 0.0946) steps to 1, 2, ..., 6.
constexpr std::array<double, 6> long_thresholds = {0.5,      1.862955, 3.565282,
                                                   5.506396, 7.638304, 9.931741};

// Clamp for directly computed quantized values: far above anything the loops
// accept, and still an int.
constexpr double largest_direct_value = 2147483647.0;

inline int long_quantize(const quantizer_tables& t, double v) {
    for (std::size_t k = 0; k < long_thresholds.size(); ++k) {
        if (v < long_thresholds[k]) return static_cast<int>(k);
    }
    if (v < long_quant_entries) return t.long_quant[at(static_cast<int>(v))];
    const double root = math::pow_three_quarters(v);
    return nearest_int(std::min(root - 0.0946, largest_direct_value));
}
inline int short_quantize(const quantizer_tables& t, double v) {
    if (v < short_quant_entries) {
        const int q = t.short_quant[at(static_cast<int>(v))];
        return v >= t.short_threshold[at(q)] ? q + 1 : q;
    }
    return static_cast<int>(std::floor(std::min(math::pow_three_quarters(v) + 0.4154, largest_direct_value)));
}

constexpr int escape_group = table_group_count - 1;

inline int to_int(std::uint32_t v) { return static_cast<int>(v); }

// count1_table_select: table A (0) when it takes fewer bits, else B, where a tie
// goes; an empty count1 region takes A. One-bits after the coded values inside
// part2_3_length are read by a decoder as count1 code words: "1" is the zero
// quadruple of table A, so any number of them decodes as zeros, while table B
// needs whole "1111" (ISO/IEC 11172-3, Table B.7), and a part of one takes the
// next granule's bits along.
inline std::uint32_t count1_table_for(int bits_a, int bits_b, int quadruples) {
    return quadruples == 0 || bits_a < bits_b ? 0 : 1;
}

// The first escape table in [first, last] whose extension reaches m - 15.
inline int first_escape_table(int m, int first, int last) {
    for (int t = first; t <= last; ++t) {
        if (to_int(huffman_tables[at(t)].linmax) >= m - 15) return t;
    }
    return -1;
}

// long_quantize by the tables of the integer part below 5000, with the same
// result: below 10 the comparison points, from 10 on long_quant.
inline int long_quantize_fast(const quantizer_tables& t, double v) {
    if (v < long_quant_entries) {
        const int n = static_cast<int>(v);
        return t.long_base[at(n)] + (v >= t.long_step[at(std::min(n, small_long_entries))] ? 1 : 0);
    }
    return long_quantize(t, v);
}

// The packed bits of the pairs in [i, end), one pair at a time: the tail of
// the lane forms of packed_region_bits.
inline std::uint64_t pair_bits_one_by_one(const std::array<std::uint64_t, 256>& bits,
                                          const granule_quantized& ix, int i, int end, int group) {
    std::uint64_t sum = 0;
    if (group == escape_group) {
        for (; i < end; i += 2) {
            sum += bits[at(16 * std::min(ix[at(i)], 15) + std::min(ix[at(i + 1)], 15))];
        }
    } else {
        for (; i < end; i += 2) sum += bits[at(16 * ix[at(i)] + ix[at(i + 1)])];
    }
    return sum;
}

// prepare_blocks with a level's block form: every block, or the marked ones,
// eight flags at a time so that groups without a change are passed over at once.
template <class Block>
inline void prepare_blocks_with(const granule_spectrum& xr, granule_magnitudes& m,
                                const std::array<bool, magnitude_blocks>* changed, Block block) {
    if (changed == nullptr) {
        for (int b = 0; b < magnitude_blocks; ++b) block(xr, m, b);
        return;
    }
    static_assert(magnitude_blocks % 8 == 0 && sizeof(bool) == 1);
    for (int g = 0; g < magnitude_blocks; g += 8) {
        std::uint64_t flags = 0;
        std::memcpy(&flags, &(*changed)[at(g)], sizeof flags);
        if (flags == 0) continue;
        for (int b = g; b < g + 8; ++b) {
            if ((*changed)[at(b)]) block(xr, m, b);
        }
    }
}

// quantize_short_lines with a level's form for the blocks whose largest
// magnitude divides below short_quant_entries (and not below the first
// threshold).
template <class Block>
inline void quantize_short_lines_with(const quantizer_tables& t, const granule_magnitudes& m,
                                      granule_quantized& ix, double f, Block block) {
    for (int b = 0; b < magnitude_blocks; ++b) {
        const int first = magnitude_block * b;
        if (m.block_max[at(b)] / f < t.short_threshold[0]) {
            for (int i = first; i < first + magnitude_block; ++i) ix[at(i)] = 0;
        } else if (m.block_max[at(b)] / f < short_quant_entries) {
            block(t, m, ix, b, f);
        } else {
            for (int i = first; i < first + magnitude_block; ++i) {
                ix[at(i)] = short_quantize(t, m.abs[at(i)] / f);
            }
        }
    }
}

}  // namespace
}  // namespace quaver
