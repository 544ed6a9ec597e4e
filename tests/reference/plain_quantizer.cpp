// Plain-step twins of the quantizer's fused count.
#include "reference/plain_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/error.h"
#include "common/maths.h"
#include "quantize/quantize_lanes.h"
#include "quantize/scalefactor_bits.h"

namespace quaver::reference {
namespace {

// The tables 1..13 in order; the first whose xlen exceeds the largest value.
int first_table_for(int m) {
    for (int t = 1; t <= 13; ++t) {
        if (to_int(huffman_tables[at(t)].xlen) > m) return t;
    }
    return -1;
}

}  // namespace

void quantize_granule(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
                      const granule_info& gi) {
    const bool short_block = is_short_block(gi);
    const int long_end = short_block ? 0 : granule_lines;
    if (long_end > 0) {
        // Long lines are multiplied by the inverse step while short lines are divided by the step.
        // The two can round differently, so neither form can replace the other without moving
        // values near a rounding threshold.
        const double inverse = 1.0 / pow2_quarter(t, gi.quant_step / 4.0);
        for (int i = 0; i < long_end; ++i) {
            ix[at(i)] = long_quantize(t, std::fabs(xr[at(i)]) * inverse);
        }
    }
    // For a long block long_end is 576 and this loop does nothing; for a short block it clears the
    // whole granule before the windows are filled in.
    for (int i = long_end; i < granule_lines; ++i) ix[at(i)] = 0;
    if (!short_block) return;
    // Short blocks are stored interleaved: line k of window w at 3k + w.
    for (int w = 0; w < 3; ++w) {
        // The decoder scales window w by 2^(0.25 (global_gain - 210 - 8 subblock_gain[w]))
        // (ISO/IEC 11172-3, 2.4.3.4): a gain makes the window's step finer.
        const double step = gi.quant_step - 8.0 * gi.subblock_gain[at(w)];
        // Each unit of subblock gain takes 8 from the step and so 2 from this exponent.
        // plain_distortion must use the same step to rebuild the values.
        const double f = pow2_quarter(t, step / 4.0);
        for (int k = 0; k < granule_lines / 3; ++k) {
            const int line = 3 * k + w;
            ix[at(line)] = short_quantize(t, std::fabs(xr[at(line)]) / f);
        }
    }
}

void split_regions(const granule_quantized& ix, granule_info& gi) {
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
    // The three parts must cover the granule exactly; in the example above, 2 · (283 + 4 + 1) =
    // 576.
    if (2 * (zero_pairs + 2 * count1 + big_values) != granule_lines) fail("bladibla!=576");
}

// Prices every group of four with both count1 tables in one pass, stores the choice in gi and
// returns the smaller total. It relies on split_regions having set big_values and count1 for this
// same ix.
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
        // The four values form a 4-bit index, so they must be magnitudes of 0 or 1: 1, 0, 1, 1
        // gives 11, with three sign bits on top of the code length.
        const std::size_t index = at(8 * v + 4 * w + 2 * x + y);
        const int signs = (v != 0) + (w != 0) + (x != 0) + (y != 0);
        bits_a += a.lengths[index] + signs;
        bits_b += b.lengths[index] + signs;
    }
    gi.count1table_select = count1_table_for(bits_a, bits_b, to_int(gi.count1));
    return std::min(bits_a, bits_b);
}

void select_tables(const granule_quantized& ix, granule_info& gi) {
    // Table 0 stands for a region without bits, so regions that turn out empty below need no
    // further handling.
    gi.table_select = {0, 0, 0};
    if (is_short_block(gi)) {
        // Region 0 ends at the big values' end when they end before line 36.
        const int r = 2 * to_int(gi.big_values);
        const int end0 = std::min(r, short_region1_start);
        gi.table_select[0] = static_cast<std::uint32_t>(pick_table(ix, 0, end0));
        if (r > end0) gi.table_select[1] = static_cast<std::uint32_t>(pick_table(ix, end0, r));
        return;
    }
    const int r = 2 * to_int(gi.big_values);
    // Regions end with the big values: a region boundary can lie past them (region
    // 1 of a window-switched block starts at line 36, a short big-value region
    // keeps the first band boundaries).
    const int region1 = std::min(to_int(gi.region1_start), r);
    const int region2 = std::min(to_int(gi.region2_start), r);
    if (region1 > 0) gi.table_select[0] = static_cast<std::uint32_t>(pick_table(ix, 0, region1));
    if (region2 > region1) {
        gi.table_select[1] = static_cast<std::uint32_t>(pick_table(ix, region1, region2));
    }
    if (r > region2) gi.table_select[2] = static_cast<std::uint32_t>(pick_table(ix, region2, r));
}

// Finds the cheapest table for the pairs in [begin, end) from their largest value. Up to 14,
// first_table_for gives the smallest table that fits and its rivals of equal size are priced
// against it; above that, one table from each of the two escape ranges is compared.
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
                // Measured against the winner of the first two: bit counts of 40, 41 and 40 for
                // tables 7, 8 and 9 end at 9.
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
    // Here a tie stays with the lower range, unlike the ties among the small tables.
    return region_bits(ix, begin, end, b) < region_bits(ix, begin, end, a) ? b : a;
}

// Values are read in pairs, so the region must have an even length, and they index the tables
// directly, so they must be magnitudes.
int region_bits(const granule_quantized& ix, int begin, int end, int table) {
    if (table == 0 || begin >= end) return 0;
    const huffman_table& h = huffman_tables[at(table)];
    const int ylen = to_int(h.ylen);
    int bits = 0;
    if (table <= 15) {
        for (int i = begin; i < end; i += 2) {
            const int x = ix[at(i)];
            const int y = ix[at(i + 1)];
            // With ylen = 3, the pair (2, 1) uses entry 7 and adds two sign bits, one for each
            // nonzero value.
            bits += h.lengths[at(x * ylen + y)] + (x != 0) + (y != 0);
        }
        return bits;
    }
    const int linbits = to_int(h.linbits);
    for (int i = begin; i < end; i += 2) {
        const int x = ix[at(i)];
        const int y = ix[at(i + 1)];
        // Values from 15 up share the entry for 15 and add linbits each: (20, 3) uses entry 15 ·
        // ylen + 3, two sign bits and linbits once. A value of exactly 15 pays linbits too.
        bits += h.lengths[at(std::min(x, 15) * ylen + std::min(y, 15))] + (x != 0) + (y != 0);
        if (x >= 15) bits += linbits;
        if (y >= 15) bits += linbits;
    }
    return bits;
}

int big_values_bits(const granule_quantized& ix, const granule_info& gi) {
    int bits = 0;
    if (is_short_block(gi)) {
        const int r = 2 * to_int(gi.big_values);
        const int end0 = std::min(r, short_region1_start);
        for (const std::uint32_t table : {gi.table_select[0], gi.table_select[1]}) {
            if (table > 31) fail("No valid table...");
        }
        return region_bits(ix, 0, end0, to_int(gi.table_select[0])) +
               region_bits(ix, end0, r, to_int(gi.table_select[1]));
    }
    // Regions end with the big values, as select_tables takes them: no pair after
    // the big values is coded.
    const int r = 2 * to_int(gi.big_values);
    const int region1 = std::min(to_int(gi.region1_start), r);
    const int region2 = std::min(to_int(gi.region2_start), r);
    const int end = to_int(gi.big_values_end);
    if (gi.table_select[0] != 0) bits += region_bits(ix, 0, region1, to_int(gi.table_select[0]));
    if (gi.table_select[1] != 0) {
        bits += region_bits(ix, region1, region2, to_int(gi.table_select[1]));
    }
    if (gi.table_select[2] != 0) bits += region_bits(ix, region2, end, to_int(gi.table_select[2]));
    return bits;
}

// Runs the steps in the order their results depend on: split_regions sets the counts,
// subdivide_big_values places the region boundaries within them, select_tables picks a table for
// each region, and only then can the bits be summed. Short blocks are first copied into coding
// order, since the stored lines interleave the three windows.
int count_granule_bits(const granule_quantized& stored, granule_info& gi, const sfb_table& bounds) {
    granule_quantized coded;
    const granule_quantized& ix = is_short_block(gi) ? coded : stored;
    if (is_short_block(gi)) short_block_order(stored, bounds, coded);
    split_regions(ix, gi);
    // On this early return gi already has the new big_values and count1, but its table choices are
    // still those from before the call.
    if (max_abs_quantized(ix, 0, granule_lines) > step_search_max_value) return hopeless_bits;
    const int count1 = count1_bits(ix, gi);
    subdivide_big_values(gi, bounds);
    select_tables(ix, gi);
    return count1 + big_values_bits(ix, gi);
}

// Derives a starting step from spectral flatness, the geometric mean of the line energies over
// their arithmetic mean. With all lines at 1 the flatness is 1, its logarithm 0 and the result
// -70; peaky spectra go lower, down to -170.
int plain_start_step(const granule_spectrum& xr) {
    double log_sum = 0.0;
    double energy = 0.0;
    for (double x : xr) {
        // Zero lines are left out because their logarithm is infinite, yet the divisor stays 576,
        // so each counts as if its energy were 1 in the geometric mean.
        if (x != 0.0) log_sum += math::log(x * x);
        energy += x * x;
    }
    if (energy == 0.0) return -70;
    const double flatness = math::exp(log_sum / 576) / (energy / 576);
    double log_flatness = 8.0 * math::log(flatness);
    // The negated comparison is also true for NaN, which therefore ends at the lower limit. The
    // cap after it keeps an infinite value from reaching the integer conversion.
    if (!(log_flatness >= -200.0)) log_flatness = -200.0;
    log_flatness = std::min(log_flatness, 1.0e6);
    return std::max(nearest_int(log_flatness), -100) - 70;
}

// Mean squared quantization error per scalefactor band: row 0 holds the long bands, rows 1..3 the
// three windows of the short bands. Bands outside the ranges given by long_sfb_count and
// short_sfb_start are not written.
void plain_distortion(const quantizer_tables& t, const granule_spectrum& xr,
                      const granule_quantized& ix, const granule_info& gi,
                      array2<double, 4, 21>& distortion, const sfb_table& bounds) {
    const auto square = [&](int line, double step) {
        const double f = pow2_quarter(t, step / 4.0);
        // The sign is dropped because ix holds magnitudes. For xr = -9, f = 1 and ix = 5 the
        // rebuilt value is about 8.55, so the error is 0.45 and its square about 0.2.
        const double d = std::fabs(xr[at(line)]) - f * math::pow_four_thirds(ix[at(line)]);
        return d * d;
    };
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        double sum = 0.0;
        for (int i = bounds.l[at(b)]; i < bounds.l[at(b + 1)]; ++i) sum += square(i, gi.quant_step);
        distortion[0][at(b)] = sum / (bounds.l[at(b + 1)] - bounds.l[at(b)]);
    }
    for (int w = 0; w < 3; ++w) {
        for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
            double sum = 0.0;
            const double step = gi.quant_step - 8.0 * gi.subblock_gain[at(w)];
            for (int k = bounds.s[at(b)]; k < bounds.s[at(b + 1)]; ++k) {
                // Both xr and ix are read in stored order, line k of window w at 3k + w, not in
                // the coding order used by count_granule_bits.
                sum += square(3 * k + w, step);
            }
            distortion[at(w + 1)][at(b)] = sum / (bounds.s[at(b + 1)] - bounds.s[at(b)]);
        }
    }
}

}  // namespace quaver::reference
