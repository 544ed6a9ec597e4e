// Quantizer and Huffman bit counting (ISO/IEC 11172-3, 2.4.3.4 and Annex
// C.1.5.4.4): the bits counted here are those the frame encoder writes with
// the same tables, or more (the difference becomes stuffing).
#include "quantize/quantizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/lanes.h"
#include "common/maths.h"
#include "quantize/quantize_lanes.h"

namespace quaver {
namespace {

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

double quarter_power(int step) { return math::pow(2.0, step / 4.0); }

unsigned to_uint(int v) { return static_cast<unsigned>(v); }

// The tables of each packed group, in field order; the escape group is built
// apart.
constexpr std::array<std::array<int, 3>, table_group_count - 1> group_tables = {
    {{1, 0, 0}, {2, 3, 0}, {5, 6, 0}, {7, 8, 9}, {10, 11, 12}, {13, 15, 0}}};
// Group of the tables that compete for a region with largest value m (m > 0).
constexpr int group_for_max(int m) {
    if (m == 1) return 0;
    if (m == 2) return 1;
    if (m == 3) return 2;
    if (m <= 5) return 3;
    if (m <= 7) return 4;
    if (m <= 14) return 5;
    return escape_group;
}

int field(std::uint64_t packed, int f) { return static_cast<int>((packed >> (16 * f)) & 0xffff); }

int code_length(int table, int x, int y) {
    const huffman_table& h = huffman_tables[at(table)];
    return h.lengths[at(x * to_int(h.ylen) + y)];
}

void build_pair_bits(quantizer_tables& t) {
    for (int g = 0; g < escape_group; ++g) {
        const int size = to_int(huffman_tables[at(group_tables[at(g)][0])].xlen);
        for (int x = 0; x < size; ++x) {
            for (int y = 0; y < size; ++y) {
                const std::uint64_t signs = (x != 0) + (y != 0);
                std::uint64_t packed = 0;
                for (int f = 0; f < 3; ++f) {
                    const int table = group_tables[at(g)][at(f)];
                    if (table == 0) continue;
                    packed |= (static_cast<std::uint64_t>(code_length(table, x, y)) + signs)
                              << (16 * f);
                }
                t.pair_bits[at(g)][at(16 * x + y)] = packed;
            }
        }
    }
    for (int x = 0; x < 16; ++x) {
        for (int y = 0; y < 16; ++y) {
            const std::uint64_t signs = (x != 0) + (y != 0);
            const std::uint64_t escapes = (x == 15) + (y == 15);
            t.pair_bits[escape_group][at(16 * x + y)] =
                (code_length(16, x, y) + signs) | (code_length(24, x, y) + signs) << 16 |
                (code_length(15, x, y) + signs) << 32 | escapes << 48;
        }
    }
    const huffman_table& a = huffman_tables[count1_table_a];
    const huffman_table& b = huffman_tables[count1_table_b];
    for (int index = 0; index < 16; ++index) {
        const std::uint32_t signs = static_cast<std::uint32_t>(std::popcount(to_uint(index)));
        t.quad_bits[at(index)] = (a.lengths[at(index)] + signs) | (b.lengths[at(index)] + signs)
                                                                      << 16;
    }
    for (int mask = 0; mask < 16; ++mask) {
        int index = 0;
        for (int j = 0; j < 4; ++j) {
            const int one = (mask >> j) & 1;
            t.ones_by_mask[at(mask)][at(j)] = one;
            index = 2 * index + one;
        }
        t.quad_bits_by_mask[at(mask)] = t.quad_bits[at(index)];
    }
    for (unsigned mask = 0; mask < 256; ++mask) {
        t.quad_pair_bits_by_mask[mask] = t.quad_bits_by_mask[mask & 15] + t.quad_bits_by_mask[mask >> 4];
    }
}

// The neighbours of a positive, finite double, as std::nextafter toward
// infinity and toward 0 gives them.
double next_up(double a) {
    if (!(a > 0.0 && a < std::numeric_limits<double>::max())) {
        return std::nextafter(a, std::numeric_limits<double>::infinity());
    }
    return bit_cast<double>(bit_cast<std::uint64_t>(a) + 1);
}
double next_down(double a) {
    if (!(a > 0.0 && a <= std::numeric_limits<double>::max())) return std::nextafter(a, 0.0);
    return bit_cast<double>(bit_cast<std::uint64_t>(a) - 1);
}

// The smallest magnitude a with a × inverse >= bound. Rounded products are
// monotone in a, so every magnitude from there on reaches the bound and every
// one below does not.
double smallest_reaching(double inverse, double bound) {
    double a = bound / inverse;
    while (a * inverse < bound) a = next_up(a);
    for (;;) {
        const double below = next_down(a);
        if (below * inverse < bound) return a;
        a = below;
    }
}

// The first line from which every magnitude, scaled, falls below `bound`. The
// tail maxima never rise, so a bisection finds the first block from which all
// lines do; the line itself is one past the last line of the block before
// that still reaches the bound.
template <class Scaled>
int first_below(const granule_magnitudes& m, double bound, Scaled scaled) {
    int lo = 0;
    int hi = magnitude_blocks;  // tail_max[72] is 0
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (scaled(m.tail_max[at(mid)]) < bound) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    int line = magnitude_block * lo;
    while (line > 0 && scaled(m.abs[at(line - 1)]) < bound) --line;
    return line;
}

// pick_table and the bits of the table it picks, from one pass over the region
// whose largest value is m.
int pick_table_with_bits(const quantizer_tables& t, const granule_quantized& ix, int begin, int end,
                         int m, int& bits) {
    bits = 0;
    if (m == 0) return 0;
    const int group = group_for_max(m);
    const std::uint64_t packed = t.kernels->packed_region_bits(t, ix, begin, end, group);
    if (group != escape_group) {
        // The same tie rules as pick_table: a tie goes to the higher number.
        const std::array<int, 3>& tables = group_tables[at(group)];
        int best = 0;
        bits = field(packed, 0);
        for (int f = 1; f < 3 && tables[at(f)] != 0; ++f) {
            if (field(packed, f) <= bits) {
                best = f;
                bits = field(packed, f);
            }
        }
        return tables[at(best)];
    }
    const int escapes = field(packed, 3);
    const int a = first_escape_table(m, 15, 23);
    const int b = first_escape_table(m, 24, 31);
    if (a < 0 || b < 0) fail("Hmmmppfff...");
    const int bits_a = a == 15 ? field(packed, 2)
                               : field(packed, 0) + escapes * to_int(huffman_tables[at(a)].linbits);
    const int bits_b = field(packed, 1) + escapes * to_int(huffman_tables[at(b)].linbits);
    bits = bits_b < bits_a ? bits_b : bits_a;
    return bits_b < bits_a ? b : a;
}

// split_regions, count1_bits, subdivide_big_values, select_tables and
// big_values_bits of a short block quantized into ix, over its values in the
// order they are coded. Stops once the count passes `limit`, as
// quantize_and_count does.
int short_block_bits(const quantizer_tables& t, const granule_quantized& ix, granule_info& gi,
                     const sfb_table& bounds, int limit) {
    granule_quantized coded;
    short_block_order(ix, bounds, coded);
    int i = granule_lines;
    while (i > 1 && coded[at(i - 1)] == 0 && coded[at(i - 2)] == 0) i -= 2;
    const int zero_start = i;
    while (i > 3 && std::max(std::max(coded[at(i - 1)], coded[at(i - 2)]),
                             std::max(coded[at(i - 3)], coded[at(i - 4)])) <= 1) {
        i -= 4;
    }
    const int big_end = i;
    gi.count1 = static_cast<std::uint32_t>((zero_start - big_end) / 4);
    gi.big_values = static_cast<std::uint32_t>(big_end / 2);

    std::uint32_t quads = 0;
    for (int q = big_end; q < zero_start; q += 4) {
        quads += t.quad_bits[at(8 * coded[at(q)] + 4 * coded[at(q + 1)] + 2 * coded[at(q + 2)] +
                                coded[at(q + 3)])];
    }
    const int bits_a = static_cast<int>(quads & 0xffff);
    const int bits_b = static_cast<int>(quads >> 16);
    gi.count1table_select = count1_table_for(bits_a, bits_b, to_int(gi.count1));
    int bits = std::min(bits_a, bits_b);
    if (bits > limit) return bits;

    subdivide_big_values(gi, bounds);
    gi.table_select = {0, 0, 0};
    const std::array<int, 3> starts = {0, std::min(big_end, short_region1_start), big_end};
    for (std::size_t r = 0; r < 2; ++r) {
        const int begin = starts[r];
        const int end = starts[r + 1];
        if (end <= begin) continue;
        int region = 0;
        gi.table_select[r] = static_cast<std::uint32_t>(pick_table_with_bits(
            t, coded, begin, end, t.kernels->largest_value(coded, begin, end), region));
        bits += region;
        if (bits > limit) return bits;
    }
    return bits;
}

// The short-block part of quantize_granule from prepared magnitudes.
void quantize_short(const quantizer_tables& t, const granule_magnitudes& m, granule_quantized& ix,
                    const granule_info& gi) {
    if (equal_subblock_gains(gi)) {
        // One divisor for all three windows: the lines in storage order, and a
        // block of 8 whose largest magnitude divides below the first threshold
        // is all 0 (the quotients are monotone too).
        const double step = short_window_step(gi, 0);
        t.kernels->quantize_short_lines(t, m, ix, pow2_quarter(t, step / 4.0));
        return;
    }
    for (int w = 0; w < 3; ++w) {
        const double step = short_window_step(gi, w);
        const double f = pow2_quarter(t, step / 4.0);
        for (int k = 0; k < granule_lines / 3; ++k) {
            const int line = 3 * k + w;
            ix[at(line)] = short_quantize(t, m.abs[at(line)] / f);
        }
    }
}

void prepare_tails(granule_magnitudes& m) {
    static_assert(magnitude_blocks % 4 == 0);
    double tail = 0.0;
    m.tail_max[magnitude_blocks] = 0.0;
    for (int b = magnitude_blocks - 1; b >= 0; b -= 4) {
        for (int k = 0; k < 4; ++k) {
            tail = std::max(tail, m.block_max[at(b - k)]);
            m.tail_max[at(b - k)] = tail;
        }
    }
}

}  // namespace

void build_quantizer_tables(quantizer_tables& t) {
    for (int i = 0; i < pow43_entries; ++i) t.pow43[at(i)] = math::pow_four_thirds(i);
    for (int i = 0; i < quarter_power_entries; ++i) {
        t.pow2_up[at(i)] = quarter_power(i);
        t.pow2_down[at(i)] = quarter_power(-i);
    }
    for (int i = 0; i < long_quant_entries; ++i) {
        t.long_quant[at(i)] = nearest_int(math::pow_three_quarters(i) - 0.0946);
    }
    for (int n = 0; n < short_quant_entries; ++n) {
        t.short_quant[at(n)] = static_cast<std::int16_t>(std::floor(math::pow_three_quarters(n) + 0.4154));
    }
    for (int n = 0; n < short_quant_entries; ++n) t.short_quant32[at(n)] = t.short_quant[at(n)];
    for (int k = 0; k < short_threshold_entries; ++k) {
        t.short_threshold[at(k)] = math::pow_four_thirds(k + 0.5846);
    }
    // Below 10 each unit interval holds at most one of the comparison points,
    // and 9.931741 leads to long_quant[9] = 5 again: no step there.
    for (int n = 0; n < small_long_entries; ++n) {
        const int base = long_quantize(t, n);
        t.small_long_base[at(n)] = base;
        t.small_long_step[at(n)] = std::numeric_limits<double>::infinity();
        for (double point : long_thresholds) {
            if (point > n && point < n + 1 && long_quantize(t, point) != base) {
                t.small_long_step[at(n)] = point;
            }
        }
    }
    for (int n = 0; n < long_quant_entries; ++n) {
        t.long_base[at(n)] = n < small_long_entries ? t.small_long_base[at(n)] : t.long_quant[at(n)];
    }
    for (int n = 0; n < long_quant_entries; ++n) {
        t.long_step[at(n)] = n < small_long_entries ? t.small_long_step[at(n)]
                                                    : std::numeric_limits<double>::infinity();
    }
    build_pair_bits(t);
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
    // Magnitudes are never -0 or NaN here, so the largest does not depend on
    // the order of comparison: two lanes of pairs, then the two lanes.
    double2 lanes = splat2(0.0);
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        for (int k = 0; k < 8; k += 2) {
            const double2 a = abs2(load2(&values[at(i + k)]));
            lanes = lanes < a ? a : lanes;
        }
    }
    for (; i + 2 <= end; i += 2) {
        const double2 a = abs2(load2(&values[at(i)]));
        lanes = lanes < a ? a : lanes;
    }
    double m = std::max(lanes[0], lanes[1]);
    for (; i < end; ++i) m = std::max(m, std::fabs(values[at(i)]));
    return m;
}

int max_abs_quantized(const granule_quantized& values, int begin, int end) {
    int m = 0;
    for (int i = begin; i < end; ++i) m = std::max(m, std::abs(values[at(i)]));
    return m;
}

double short_window_step(const granule_info& gi, int w) {
    return gi.quant_step - 8.0 * gi.subblock_gain[at(w)];
}

bool equal_subblock_gains(const granule_info& gi) {
    return gi.subblock_gain[0] == gi.subblock_gain[1] && gi.subblock_gain[1] == gi.subblock_gain[2];
}

bool is_short_block(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2;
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
    // The first band boundary at or above r (the boundaries rise).
    const int n = static_cast<int>(std::lower_bound(bounds.l.begin(), bounds.l.end(), r) -
                                   bounds.l.begin());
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

void prepare_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m) {
    t.kernels->prepare_blocks(xr, m, nullptr);
    prepare_tails(m);
    forget_quantized(m);
}

void forget_quantized(granule_magnitudes& m) {
    m.zero_from = granule_lines;
    m.counted_granule = nullptr;
}

void refresh_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m, const std::array<bool, magnitude_blocks>& changed) {
    t.kernels->prepare_blocks(xr, m, &changed);
    prepare_tails(m);
    m.counted_granule = nullptr;
}

int max_quantized(const quantizer_tables& t, const granule_magnitudes& m, const granule_info& gi) {
    if (!is_short_block(gi)) {
        return long_quantize(t, m.tail_max[0] * (1.0 / pow2_quarter(t, gi.quant_step / 4.0)));
    }
    if (equal_subblock_gains(gi)) {
        // One divisor for all three windows.
        const double step = short_window_step(gi, 0);
        return short_quantize(t, m.tail_max[0] / pow2_quarter(t, step / 4.0));
    }
    int largest = 0;
    for (int w = 0; w < 3; ++w) {
        const double step = short_window_step(gi, w);
        const double f = pow2_quarter(t, step / 4.0);
        double window_max = 0.0;
        for (int k = 0; k < granule_lines / 3; ++k) {
            window_max = std::max(window_max, m.abs[at(3 * k + w)]);
        }
        largest = std::max(largest, short_quantize(t, window_max / f));
    }
    return largest;
}

namespace {
// quantize_and_count without the memory of the last count.
int count_quantized(const quantizer_tables& t, granule_magnitudes& m, granule_quantized& ix,
                    granule_info& gi, const sfb_table& bounds, int limit);
}  // namespace

int quantize_and_count(const quantizer_tables& t, granule_magnitudes& m, granule_quantized& ix,
                       granule_info& gi, const sfb_table& bounds, int limit) {
    // The same count again: ix and the fields are as that count left them.
    const granule_info& blocks = m.counted_blocks;
    if (m.counted_granule == &gi && m.counted_bounds == &bounds && gi.quant_step == m.counted_step &&
        limit == m.counted_limit &&
        gi.window_switching_flag == blocks.window_switching_flag &&
        gi.block_type == blocks.block_type && gi.subblock_gain == blocks.subblock_gain) {
        return m.counted_bits;
    }
    m.counted_granule = &gi;
    m.counted_bounds = &bounds;
    m.counted_blocks.window_switching_flag = gi.window_switching_flag;
    m.counted_blocks.block_type = gi.block_type;
    m.counted_blocks.subblock_gain = gi.subblock_gain;
    m.counted_step = gi.quant_step;
    m.counted_limit = limit;
    m.counted_bits = count_quantized(t, m, ix, gi, bounds, limit);
    return m.counted_bits;
}

namespace {

int count_quantized(const quantizer_tables& t, granule_magnitudes& m, granule_quantized& ix,
                    granule_info& gi, const sfb_table& bounds, int limit) {
    if (is_short_block(gi)) {
        quantize_short(t, m, ix, gi);
        m.zero_from = granule_lines;
        return short_block_bits(t, ix, gi, bounds, limit);
    }
    // The quantizer and the rounded products are monotone: from nonzero_end on
    // every line scales below 0.5 and is 0, from above_one_end on below
    // 1.862955 and is at most 1.
    const double inverse = 1.0 / pow2_quarter(t, gi.quant_step / 4.0);
    const auto scaled = [inverse](double a) { return a * inverse; };
    const int nonzero_end = first_below(m, long_thresholds[0], scaled);
    const int above_one_end = first_below(m, long_thresholds[1], scaled);

    // split_regions: the zero pairs start where the nonzero values end, rounded
    // up to a pair; the quadruples of values up to 1 run down to the last value
    // above 1.
    const int zero_start = (nonzero_end + 1) & ~1;
    const int count1 = (zero_start - above_one_end) / 4;
    const int big_end = zero_start - 4 * count1;
    gi.count1 = static_cast<std::uint32_t>(count1);
    gi.big_values = static_cast<std::uint32_t>(big_end / 2);
    t.kernels->write_zeros(ix, zero_start, m.zero_from);
    m.zero_from = zero_start;

    // count1_bits of the quadruples, each value 0 or 1.
    const double one_from = smallest_reaching(inverse, long_thresholds[0]);
    const std::uint32_t quads =
        t.kernels->quad_region_bits(t, m, ix, big_end, zero_start, one_from);
    const int bits_a = static_cast<int>(quads & 0xffff);
    const int bits_b = static_cast<int>(quads >> 16);
    gi.count1table_select = count1_table_for(bits_a, bits_b, to_int(gi.count1));
    int bits = bits_a < bits_b ? bits_a : bits_b;
    if (bits > limit) return bits;

    // The big-value regions, each quantized just before it is counted.
    subdivide_big_values(gi, bounds);
    gi.table_select = {0, 0, 0};
    // Regions end with the big values, as select_tables takes them.
    const std::array<int, 4> starts = {0, std::min(static_cast<int>(gi.region1_start), big_end),
                                       std::min(static_cast<int>(gi.region2_start), big_end),
                                       big_end};
    for (std::size_t r = 0; r < 3; ++r) {
        const int begin = starts[r];
        const int end = starts[r + 1];
        if (end <= begin) continue;
        const int largest =
            t.kernels->quantize_long_lines(t, m, ix, begin, end, inverse, one_from);
        int region = 0;
        gi.table_select[r] =
            static_cast<std::uint32_t>(pick_table_with_bits(t, ix, begin, end, largest, region));
        bits += region;
        if (bits > limit) return bits;
    }
    return bits;
}

}  // namespace

}  // namespace quaver
