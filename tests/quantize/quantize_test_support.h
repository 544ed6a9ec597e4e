// Test helpers of the quantization stage: independent bit counts in the way
// the frame encoder writes a granule, the decoder's requantization, a stand-in
// for the frame formatter's main_data_begin, and synthetic spectra.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>

#include "common/arrays.h"
#include "common/huffman_tables.h"
#include "common/side_info.h"

namespace quaver::test {

inline int pair_bits(int table, int x, int y) {
    std::uint32_t code = 0;
    std::uint32_t extension = 0;
    int code_length = 0;
    int extension_length = 0;
    return huffman_code_pair(table, x, y, code, code_length, extension, extension_length);
}

inline int quad_bits(int table, int v, int w, int x, int y) {
    const int index = 8 * std::abs(v) + 4 * std::abs(w) + 2 * std::abs(x) + std::abs(y);
    return huffman_tables[static_cast<std::size_t>(table)]
               .lengths[static_cast<std::size_t>(index)] +
           (v != 0) + (w != 0) + (x != 0) + (y != 0);
}

inline bool short_block(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2;
}

// The values in the order the Huffman data carries them, written out here
// apart from the encoder: band by band, window by window, line by line for a
// short block, as stored for every other block.
inline std::array<std::int32_t, 576> coded_order(const std::array<std::int32_t, 576>& ix,
                                                 const granule_info& gi, const sfb_table& bounds) {
    if (!short_block(gi)) return ix;
    std::array<std::int32_t, 576> coded{};
    int next = 0;
    for (int b = 0; b < 13; ++b) {
        for (int w = 0; w < 3; ++w) {
            for (int k = bounds.s[b]; k < bounds.s[b + 1]; ++k) coded[next++] = ix[3 * k + w];
        }
    }
    return coded;
}

inline int count1_region_bits(const std::array<std::int32_t, 576>& coded, const granule_info& gi) {
    const int table = gi.count1table_select == 0 ? count1_table_a : count1_table_b;
    int bits = 0;
    const int begin = 2 * static_cast<int>(gi.big_values);
    for (int i = begin; i < begin + 4 * static_cast<int>(gi.count1); i += 4) {
        bits += quad_bits(table, coded[i], coded[i + 1], coded[i + 2], coded[i + 3]);
    }
    return bits;
}

// The big-value pairs of [begin, end) with one table.
inline int pairs_bits(const std::array<std::int32_t, 576>& coded, int begin, int end, int table) {
    int bits = 0;
    for (int i = begin; i < end && table != 0; i += 2)
        bits += pair_bits(table, coded[i], coded[i + 1]);
    return bits;
}

// A short block's big values: the first 36 coded values with the first table,
// the rest up to 2 * big_values with the second.
inline int short_big_values_bits(const std::array<std::int32_t, 576>& coded,
                                 const granule_info& gi) {
    const int big = 2 * static_cast<int>(gi.big_values);
    const int end0 = std::min(big, 36);
    return pairs_bits(coded, 0, end0, static_cast<int>(gi.table_select[0])) +
           pairs_bits(coded, end0, big, static_cast<int>(gi.table_select[1]));
}

// The Huffman bits of a granule as the frame encoder writes them: big-value
// pairs up to 2 * big_values with the region starts derived from the counts,
// then the count1 quadruples.
inline int written_bits(const std::array<std::int32_t, 576>& ix, const granule_info& gi,
                        const sfb_table& bounds) {
    const std::array<std::int32_t, 576> coded = coded_order(ix, gi, bounds);
    const int big = 2 * static_cast<int>(gi.big_values);
    int bits = 0;
    if (short_block(gi)) {
        bits = short_big_values_bits(coded, gi);
    } else if (big != 0) {
        const int r1 = static_cast<int>(gi.region0_count) + 1;
        const int r2 = r1 + static_cast<int>(gi.region1_count) + 1;
        const int start1 = bounds.l[r1];
        const int start2 = bounds.l[r2];
        for (int i = 0; i < big; i += 2) {
            const int table = static_cast<int>(gi.table_select[i < start1   ? 0
                                                               : i < start2 ? 1
                                                                            : 2]);
            if (table != 0) bits += pair_bits(table, coded[i], coded[i + 1]);
        }
    }
    return bits + count1_region_bits(coded, gi);
}

// Decoder's requantization of a magnitude (ISO/IEC 11172-3, 2.4.3.4), with the
// scalefactors the decoder applies: granule 0's for bands granule 1 takes over.
inline double requantized(const side_info& si, const scalefactors& sf, int gr, int ch,
                          const sfb_table& bounds, int line, std::int32_t ix) {
    const granule_info& gi = si.granules[gr][ch];
    const double multiplier = 0.5 * (1.0 + gi.scalefac_scale);
    double steps = 0.0;
    if (short_block(gi)) {
        const int k = line / 3;
        const int w = line % 3;
        int b = 0;
        while (b < 12 && k >= bounds.s[b + 1]) ++b;
        if (b < 12) steps = multiplier * sf.s[gr][ch][b][w] + 2.0 * gi.subblock_gain[w];
    } else {
        int b = 0;
        while (b < 21 && line >= bounds.l[b + 1]) ++b;
        if (b < 21) {
            static constexpr int starts[5] = {0, 6, 11, 16, 21};
            int group = 0;
            while (b >= starts[group + 1]) ++group;
            const int source = gr == 1 && si.scfsi[ch][group] != 0 ? 0 : gr;
            steps = multiplier * (sf.l[source][ch][b] + gi.preflag * pretab[b]);
        }
    }
    return std::pow(std::abs(ix), 4.0 / 3.0) *
           std::pow(2.0, 0.25 * (static_cast<double>(gi.global_gain) - 210.0)) *
           std::pow(2.0, -steps);
}

// What the frame formatter reports: the free main-data room behind the
// frame's main data, in bits. Returns false when the frame does not fit.
struct main_data_room {
    int free_bits = 0;
    bool place(const side_info& si, int frame_bits, int channels) {
        const int side_bits = channels == 2 ? 288 : 168;
        int used = si.drain_bits;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < channels; ++ch)
                used += static_cast<int>(si.granules[gr][ch].part2_3_length);
        }
        const int room = free_bits + frame_bits - side_bits;
        if (used > room) return false;
        free_bits = room - used;
        return true;
    }
};

}  // namespace quaver::test
