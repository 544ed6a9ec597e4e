// Quantizer and Huffman bit counting (ISO/IEC 11172-3, 2.4.3.4 and Annex
// C.1.5.4.4): the bits counted here are those the frame encoder writes with
// the same tables, or more (the difference becomes stuffing).
#include "quantize/quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "driver/error.h"

namespace quaver {
namespace {

// Long-block values below 9.931741 are quantized by comparison: these are the
// points where nearest_int(v^0.75 - 0.0946) steps to 1, 2, ..., 6.
constexpr std::array<double, 6> long_thresholds = {0.5,      1.862955, 3.565282,
                                                   5.506396, 7.638304, 9.931741};

// Region0/region1 band counts by the number of long bands the big-value region
// reaches (Annex C.1.5.4.4.6, subdivision of the big_values region).
struct region_counts {
    int r0;
    int r1;
};
// clang-format off
constexpr std::array<region_counts, 23> subdivision_table = {{
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1},
    {1, 2}, {2, 2}, {2, 3}, {2, 3}, {3, 4}, {3, 4}, {3, 4}, {4, 5},
    {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},
}};
// clang-format on

// Clamp for directly computed quantized values: far above anything the loops
// accept, and still an int.
constexpr double largest_direct_value = 2147483647.0;

double quarter_power(int step) { return std::pow(2.0, step / 4.0); }

int to_int(std::uint32_t v) { return static_cast<int>(v); }

std::size_t at(int i) { return static_cast<std::size_t>(i); }

int long_quantize(const quantizer_tables& t, double v) {
    for (std::size_t k = 0; k < long_thresholds.size(); ++k) {
        if (v < long_thresholds[k]) return static_cast<int>(k);
    }
    if (v < long_quant_entries) return t.long_quant[at(static_cast<int>(v))];
    const double root = std::sqrt(std::sqrt(v) * v);  // v^0.75
    return nearest_int(std::min(root - 0.0946, largest_direct_value));
}

int short_quantize(const quantizer_tables& t, double v) {
    if (v < short_quant_entries) {
        const int q = t.short_quant[at(static_cast<int>(v))];
        return v >= t.short_threshold[at(q)] ? q + 1 : q;
    }
    return static_cast<int>(std::floor(std::min(std::pow(v, 0.75) + 0.4154, largest_direct_value)));
}

// The tables 1..13 in order; the first whose xlen exceeds the largest value.
int first_table_for(int m) {
    for (int t = 1; t <= 13; ++t) {
        if (to_int(huffman_tables[at(t)].xlen) > m) return t;
    }
    return -1;
}

// The first escape table in [first, last] whose extension reaches m - 15.
int first_escape_table(int m, int first, int last) {
    for (int t = first; t <= last; ++t) {
        if (to_int(huffman_tables[at(t)].linmax) >= m - 15) return t;
    }
    return -1;
}

}  // namespace

void build_quantizer_tables(quantizer_tables& t) {
    for (int i = 0; i < pow43_entries; ++i) t.pow43[at(i)] = std::pow(i, 4.0 / 3.0);
    for (int i = 0; i < quarter_power_entries; ++i) {
        t.pow2_up[at(i)] = quarter_power(i);
        t.pow2_down[at(i)] = quarter_power(-i);
    }
    for (int i = 0; i < long_quant_entries; ++i) {
        t.long_quant[at(i)] = nearest_int(std::pow(i, 0.75) - 0.0946);
    }
    for (int n = 0; n < short_quant_entries; ++n) {
        t.short_quant[at(n)] = static_cast<std::int16_t>(std::floor(std::pow(n, 0.75) + 0.4154));
    }
    for (int k = 0; k < short_threshold_entries; ++k) {
        t.short_threshold[at(k)] = std::pow(k + 0.5846, 4.0 / 3.0);
    }
}

int nearest_int(double x) {
    return x >= 0.0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}

double pow2_quarter(const quantizer_tables& t, double x) {
    const int step = static_cast<int>(4.0 * x);
    if (step >= 0 && step < quarter_power_entries) return t.pow2_up[at(step)];
    if (step < 0 && -step < quarter_power_entries) return t.pow2_down[at(-step)];
    return quarter_power(step);
}

double max_abs_spectrum(const granule_spectrum& values, int begin, int end) {
    double m = 0.0;
    for (int i = begin; i < end; ++i) m = std::max(m, std::fabs(values[at(i)]));
    return m;
}

int max_abs_quantized(const granule_quantized& values, int begin, int end) {
    int m = 0;
    for (int i = begin; i < end; ++i) m = std::max(m, std::abs(values[at(i)]));
    return m;
}

bool is_short_block(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2;
}

void quantize_granule(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
                      const granule_info& gi) {
    const bool short_block = is_short_block(gi);
    const int long_end = short_block ? 0 : granule_lines;
    if (long_end > 0) {
        const double inverse = 1.0 / pow2_quarter(t, gi.quant_step / 4.0);
        for (int i = 0; i < long_end; ++i) {
            ix[at(i)] = long_quantize(t, std::fabs(xr[at(i)]) * inverse);
        }
    }
    for (int i = long_end; i < granule_lines; ++i) ix[at(i)] = 0;
    if (!short_block) return;
    // Short blocks are stored interleaved: line k of window w at 3k + w.
    for (int w = 0; w < 3; ++w) {
        const double step = gi.quant_step + 8.0 * gi.subblock_gain[at(w)];
        const double f = pow2_quarter(t, step / 4.0);
        for (int k = 0; k < granule_lines / 3; ++k) {
            const int line = 3 * k + w;
            ix[at(line)] = short_quantize(t, std::fabs(xr[at(line)]) / f);
        }
    }
}

void split_regions(const granule_quantized& ix, granule_info& gi) {
    if (is_short_block(gi)) {
        gi.count1 = 0;
        gi.big_values = granule_lines / 2;
        return;
    }
    int i = granule_lines;
    while (i > 1 && ix[at(i - 1)] == 0 && ix[at(i - 2)] == 0) i -= 2;
    const int zero_pairs = (granule_lines - i) / 2;
    int count1 = 0;
    while (i > 3 && std::abs(ix[at(i - 1)]) <= 1 && std::abs(ix[at(i - 2)]) <= 1 &&
           std::abs(ix[at(i - 3)]) <= 1 && std::abs(ix[at(i - 4)]) <= 1) {
        ++count1;
        i -= 4;
    }
    const int big_values = i / 2;
    gi.count1 = static_cast<std::uint32_t>(count1);
    gi.big_values = static_cast<std::uint32_t>(big_values);
    if (2 * (zero_pairs + 2 * count1 + big_values) != granule_lines) fail("bladibla!=576");
}

int count1_bits(const granule_quantized& ix, granule_info& gi) {
    const huffman_table& a = huffman_tables[count1_table_a];
    const huffman_table& b = huffman_tables[count1_table_b];
    int bits_a = 0;
    int bits_b = 0;
    const int begin = 2 * to_int(gi.big_values);
    for (int q = 0; q < to_int(gi.count1); ++q) {
        const int i = begin + 4 * q;
        const int v = ix[at(i)];
        const int w = ix[at(i + 1)];
        const int x = ix[at(i + 2)];
        const int y = ix[at(i + 3)];
        const std::size_t index = at(8 * v + 4 * w + 2 * x + y);
        const int signs = (v != 0) + (w != 0) + (x != 0) + (y != 0);
        bits_a += a.lengths[index] + signs;
        bits_b += b.lengths[index] + signs;
    }
    if (bits_a < bits_b) {
        gi.count1table_select = 0;
        return bits_a;
    }
    gi.count1table_select = 1;
    return bits_b;
}

void subdivide_big_values(granule_info& gi, const sfb_table& bounds) {
    const int r = 2 * to_int(gi.big_values);
    if (r == 0) {
        gi.region0_count = gi.region1_count = 0;
        gi.region1_start = gi.region2_start = gi.big_values_end = 0;
        return;
    }
    if (gi.window_switching_flag != 0) {
        // Window-switched blocks have regions 0 and 1 only; the decoder places
        // region 1 by the block type (2.4.2.7, region0_count).
        if (gi.block_type == 2) {
            gi.region0_count = 8;
            gi.region1_count = 36;
            gi.region1_start = 36;
        } else {
            gi.region0_count = 7;
            gi.region1_count = 13;
            gi.region1_start = static_cast<std::uint32_t>(bounds.l[8]);
        }
        gi.region2_start = static_cast<std::uint32_t>(r);
        gi.big_values_end = 0;
        return;
    }
    int n = 0;
    while (n < 23 && bounds.l[at(n)] < r) ++n;
    if (n > 22) fail("scbf >= 23 !!");
    int r0 = subdivision_table[at(n)].r0;
    int r1 = subdivision_table[at(n)].r1;
    while (r0 > 0 && bounds.l[at(r0 + 1)] > r) --r0;
    while (r1 > 0 && bounds.l[at(r0 + r1 + 2)] > r) --r1;
    gi.region0_count = static_cast<std::uint32_t>(r0);
    gi.region1_count = static_cast<std::uint32_t>(r1);
    gi.region1_start = static_cast<std::uint32_t>(bounds.l[at(r0 + 1)]);
    gi.region2_start = static_cast<std::uint32_t>(bounds.l[at(r0 + r1 + 2)]);
    gi.big_values_end = static_cast<std::uint32_t>(r);
}

void select_tables(const granule_quantized& ix, granule_info& gi, const sfb_table& bounds) {
    gi.table_select = {0, 0, 0};
    if (is_short_block(gi)) {
        int max0 = 0;
        int max1 = 0;
        for (int b = 0; b < 13; ++b) {
            const int start = bounds.s[at(b)];
            const int end = bounds.s[at(b + 1)];
            for (int w = 0; w < 3; ++w) {
                for (int k = start; k < end; ++k) {
                    const int line = 3 * k + w;
                    if (line < 0 || line >= granule_lines) fail("Invalid line selected...");
                    int& m = start < 12 ? max0 : max1;
                    m = std::max(m, std::abs(ix[at(line)]));
                }
            }
        }
        gi.table_select[0] = static_cast<std::uint32_t>(table_for_max(max0));
        gi.table_select[1] = static_cast<std::uint32_t>(table_for_max(max1));
        return;
    }
    const int r = 2 * to_int(gi.big_values);
    const int region1 = to_int(gi.region1_start);
    const int region2 = to_int(gi.region2_start);
    if (region1 > 0) gi.table_select[0] = static_cast<std::uint32_t>(pick_table(ix, 0, region1));
    if (region2 > region1) {
        gi.table_select[1] = static_cast<std::uint32_t>(pick_table(ix, region1, region2));
    }
    if (r > region2) gi.table_select[2] = static_cast<std::uint32_t>(pick_table(ix, region2, r));
}

int pick_table(const granule_quantized& ix, int begin, int end) {
    const int m = max_abs_quantized(ix, begin, end);
    if (m == 0) return 0;
    if (m <= 14) {
        int t = first_table_for(m);
        if (t < 0) fail("Can't choose a table ....");
        const auto bits = [&](int table) { return region_bits(ix, begin, end, table); };
        // Tables of the same size compete; a tie goes to the higher number.
        switch (t) {
            case 2:
                if (bits(3) <= bits(2)) t = 3;
                break;
            case 5:
                if (bits(6) <= bits(5)) t = 6;
                break;
            case 7:
            case 10: {
                // Three tables of one size: the better of the first two, then the third.
                const int first = t;
                int best_bits = bits(first);
                if (bits(first + 1) <= best_bits) {
                    t = first + 1;
                    best_bits = bits(t);
                }
                if (bits(first + 2) <= best_bits) t = first + 2;
                break;
            }
            case 13:
                if (bits(15) <= bits(13)) t = 15;
                break;
            default:
                break;
        }
        return t;
    }
    const int a = first_escape_table(m, 15, 23);
    const int b = first_escape_table(m, 24, 31);
    if (a < 0 || b < 0) fail("Hmmmppfff...");
    return region_bits(ix, begin, end, b) < region_bits(ix, begin, end, a) ? b : a;
}

int table_for_max(int m) {
    if (m == 0) return 0;
    if (m <= 14) {
        for (int t = 0; t <= 14; ++t) {
            if (to_int(huffman_tables[at(t)].xlen) > m) return t;
        }
    } else {
        const int t = first_escape_table(m, 15, 31);
        if (t >= 0) return t;
    }
    fail("Can't decide what table to use...");
}

int region_bits(const granule_quantized& ix, int begin, int end, int table) {
    if (table == 0 || begin >= end) return 0;
    const huffman_table& h = huffman_tables[at(table)];
    const int ylen = to_int(h.ylen);
    int bits = 0;
    if (table <= 15) {
        for (int i = begin; i < end; i += 2) {
            const int x = ix[at(i)];
            const int y = ix[at(i + 1)];
            bits += h.lengths[at(x * ylen + y)] + (x != 0) + (y != 0);
        }
        return bits;
    }
    const int linbits = to_int(h.linbits);
    for (int i = begin; i < end; i += 2) {
        const int x = ix[at(i)];
        const int y = ix[at(i + 1)];
        bits += h.lengths[at(std::min(x, 15) * ylen + std::min(y, 15))] + (x != 0) + (y != 0);
        if (x >= 15) bits += linbits;
        if (y >= 15) bits += linbits;
    }
    return bits;
}

int big_values_bits(const granule_quantized& ix, const granule_info& gi, const sfb_table& bounds) {
    int bits = 0;
    if (is_short_block(gi)) {
        for (int b = 0; b < 13; ++b) {
            const int start = bounds.s[at(b)];
            const int end = bounds.s[at(b + 1)];
            const int table = to_int(gi.table_select[start < 12 ? 0 : 1]);
            if (table > 31) fail("No valid table...");
            for (int w = 0; w < 3; ++w) {
                for (int k = start; k < end; k += 2) {
                    std::uint32_t code = 0;
                    std::uint32_t extension = 0;
                    int code_length = 0;
                    int extension_length = 0;
                    bits += huffman_code_pair(table, ix[at(3 * k + w)], ix[at(3 * k + 3 + w)], code,
                                              code_length, extension, extension_length);
                }
            }
        }
        return bits;
    }
    const int region1 = to_int(gi.region1_start);
    const int region2 = to_int(gi.region2_start);
    const int end = to_int(gi.big_values_end);
    if (gi.table_select[0] != 0) bits += region_bits(ix, 0, region1, to_int(gi.table_select[0]));
    if (gi.table_select[1] != 0) {
        bits += region_bits(ix, region1, region2, to_int(gi.table_select[1]));
    }
    if (gi.table_select[2] != 0) bits += region_bits(ix, region2, end, to_int(gi.table_select[2]));
    return bits;
}

int count_granule_bits(const granule_quantized& ix, granule_info& gi, const sfb_table& bounds) {
    split_regions(ix, gi);
    if (max_abs_quantized(ix, 0, granule_lines) > step_search_max_value) return hopeless_bits;
    const int count1 = count1_bits(ix, gi);
    subdivide_big_values(gi, bounds);
    select_tables(ix, gi, bounds);
    return count1 + big_values_bits(ix, gi, bounds);
}

}  // namespace quaver
