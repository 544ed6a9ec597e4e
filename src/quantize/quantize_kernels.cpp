// The quantization stage's kernels for the baseline, two doubles or four
// 32-bit integers a step (SSE2); quantize/quantize_kernels.h says what each
// computes, and the plain forms in quantizer.cpp and tests/reference/ give the
// same values and bits.
#include "quantize/quantize_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/lanes.h"
#include "quantize/quantize_lanes.h"
#include "quantize/quantizer.h"

namespace quaver {
namespace {

using mask2 = std::int64_t __attribute__((vector_size(16)));
using uint4 = std::uint32_t __attribute__((vector_size(16)));
using uint16x8 = std::uint16_t __attribute__((vector_size(16)));
using int16x8 = std::int16_t __attribute__((vector_size(16)));
using bits2 = std::uint64_t __attribute__((vector_size(16)));

// The masks of two comparisons of two doubles each as four 32-bit lanes, in
// line order (the low halves of the 64-bit masks).
int4 four_masks(mask2 low, mask2 high) {
    return __builtin_shufflevector(bit_cast<int4>(low), bit_cast<int4>(high), 0, 2, 4, 6);
}

// The maxima (minima) of the 16-bit halves of the lanes: the lanes' own while
// all lanes are in [0, 2^15).
int4 max16(int4 a, int4 b) {
    const int16x8 x = bit_cast<int16x8>(a);
    const int16x8 y = bit_cast<int16x8>(b);
    return bit_cast<int4>(x > y ? x : y);
}

int4 min16(int4 a, int4 b) {
    const int16x8 x = bit_cast<int16x8>(a);
    const int16x8 y = bit_cast<int16x8>(b);
    return bit_cast<int4>(x < y ? x : y);
}

// Magnitudes p[0..3] known to give 0 or 1: the values into out (1 where they
// reach `from`); returns the mask of the ones (bit j: line j), as reach_mask.
unsigned ones_of_four(const double* p, double2 from, std::int32_t* out) {
    const int4 reaches = four_masks(load2(p) >= from, load2(p + 2) >= from);  // -1 where
    const uint4 ones = bit_cast<uint4>(reaches) >> 31;
    std::memcpy(out, &ones, sizeof ones);
    return sign_bits4(reaches);
}

// long_quantize_fast of the magnitudes p[0..7], which all scale below 5000:
// four lines at a time, the table entries loaded one by one. The values go
// into out, their maxima into the lanes of `largest` (all values are below
// 2^15, so 16-bit maxima of the 32-bit lanes are theirs).
int4 long_block_lines(const quantizer_tables& t, const double* p, std::int32_t* out,
                      double2 scale, int4 largest) {
    for (int k = 0; k < magnitude_block; k += 4) {
        const double2 v0 = load2(p + k) * scale;
        const double2 v1 = load2(p + k + 2) * scale;
        // Integer parts below 5000: the low 16 bits of each lane are all of it.
        const uint16x8 n = bit_cast<uint16x8>(
            __builtin_convertvector(__builtin_shufflevector(v0, v1, 0, 1, 2, 3), int4));
        const int n0 = n[0];
        const int n1 = n[2];
        const int n2 = n[4];
        const int n3 = n[6];
        const int4 base = {t.long_base[at(n0)], t.long_base[at(n1)], t.long_base[at(n2)],
                           t.long_base[at(n3)]};
        const double2 step0 = {t.long_step[at(n0)], t.long_step[at(n1)]};
        const double2 step1 = {t.long_step[at(n2)], t.long_step[at(n3)]};
        const int4 q = base - four_masks(v0 >= step0, v1 >= step1);  // -1 where it reaches
        std::memcpy(out + k, &q, sizeof q);
        largest = max16(largest, q);
    }
    return largest;
}

// Long-block magnitudes of lines [begin, end) by long_quantize; returns the
// largest. Whole blocks of 8 lines whose largest magnitude scales below 10 (or
// below 1.862955, or 0.5) take the small tables without a range check (or are
// 0 and 1, or all 0).
int quantize_long_lines(const quantizer_tables& t, const granule_magnitudes& m,
                        granule_quantized& ix, int begin, int end, double inverse,
                        double one_from) {
    int largest = 0;
    const auto one_line = [&](int i) {
        const int v = long_quantize_fast(t, m.abs[at(i)] * inverse);
        ix[at(i)] = v;
        largest = std::max(largest, v);
    };
    const int first_block = (begin + magnitude_block - 1) / magnitude_block;
    const int last_block = end / magnitude_block;
    if (first_block >= last_block) {
        for (int i = begin; i < end; ++i) one_line(i);
        return largest;
    }
    for (int i = begin; i < magnitude_block * first_block; ++i) one_line(i);
    // Blocks that scale below 5000 by the table pair of long_quantize_fast.
    const double2 scale = splat2(inverse);
    const double2 from = splat2(one_from);
    // A block of 0 and 1 holds a 1: its largest magnitude scales to 0.5 or more.
    const int4 one = {1, 1, 1, 1};
    const int4 zeros = {0, 0, 0, 0};
    int4 lanes_max = zeros;
    for (int b = first_block; b < last_block; ++b) {
        const int first = magnitude_block * b;
        const double scaled = m.block_max[at(b)] * inverse;
        if (scaled < long_thresholds[0]) {
            std::memcpy(&ix[at(first)], &zeros, sizeof zeros);
            std::memcpy(&ix[at(first + 4)], &zeros, sizeof zeros);
        } else if (scaled < long_thresholds[1]) {
            ones_of_four(&m.abs[at(first)], from, &ix[at(first)]);
            ones_of_four(&m.abs[at(first + 4)], from, &ix[at(first + 4)]);
            lanes_max = max16(lanes_max, one);
        } else if (scaled < long_quant_entries) {
            lanes_max = long_block_lines(t, &m.abs[at(first)], &ix[at(first)], scale, lanes_max);
        } else {
            for (int i = first; i < first + magnitude_block; ++i) one_line(i);
        }
    }
    lanes_max = max16(lanes_max, __builtin_shufflevector(lanes_max, lanes_max, 2, 3, 0, 1));
    lanes_max = max16(lanes_max, __builtin_shufflevector(lanes_max, lanes_max, 1, 0, 3, 2));
    largest = std::max(largest, lanes_max[0]);
    for (int i = magnitude_block * last_block; i < end; ++i) one_line(i);
    return largest;
}

// Bits of the pairs in [begin, end) under every table of a group, packed.
std::uint64_t packed_region_bits(const quantizer_tables& t, const granule_quantized& ix, int begin,
                                 int end, int group) {
    const std::array<std::uint64_t, 256>& bits = t.pair_bits[at(group)];
    std::uint64_t sum = 0;
    int i = begin;
    // Four pairs at a time. All values are below 2^15, and those of a group
    // other than the escape one below 15 (the escape group clips them to 15
    // here): the values of pairs 2 and 3 go into the high 16 bits of the lanes
    // of pairs 0 and 1, so that each 64 bits hold x y of two pairs in 16-bit
    // lanes as x x' y y', and 16x + y of both is 16 times those plus the
    // upper half (each below 2^8, so no lane carries into the next).
    const int4 fifteen = {0x000f000f, 0x000f000f, 0x000f000f, 0x000f000f};
    const auto pair_indices = [&](int4 values) {
        const bits2 x = bit_cast<bits2>(min16(values, fifteen));
        return bit_cast<uint16x8>((x << 4) + (x >> 32));
    };
    for (; i + 8 <= end; i += 8) {
        const int4 low = load4i(&ix[at(i)]);
        const int4 high = load4i(&ix[at(i + 4)]);
        const uint16x8 index = pair_indices(low | high << 16);
        sum += bits[index[0]];
        sum += bits[index[1]];
        sum += bits[index[4]];
        sum += bits[index[5]];
    }
    if (i + 4 <= end) {
        const uint16x8 index = pair_indices(load4i(&ix[at(i)]));
        sum += bits[index[0]];
        sum += bits[index[4]];
        i += 4;
    }
    return sum + pair_bits_one_by_one(bits, ix, i, end, group);
}

// Zeros into lines [begin, end), by whole vectors. The zeros are hidden from
// the optimiser (hide_value), so that the compiler does not make the loop a
// memset call: that one stores byte by byte (rep stosb), an instruction per
// byte in a profile, and is no faster for these lengths.
void write_zeros(granule_quantized& ix, int begin, int end) {
    int i = begin;
    std::int32_t zero = 0;
    int4 zeros = {0, 0, 0, 0};
    hide_value(zeros);
    hide_value(zero);
    for (; i + 4 <= end; i += 4) std::memcpy(&ix[at(i)], &zeros, sizeof zeros);
    for (; i < end; ++i) ix[at(i)] = zero;
}

// The quadruples of lines [begin, end), whose magnitudes are known to give 0
// or 1 (1 from `one_from` on): their values, and their bits under count1 table
// A (low 16 bits) and B (high 16 bits), both by the mask of the ones.
std::uint32_t quad_region_bits(const quantizer_tables& t, const granule_magnitudes& m,
                               granule_quantized& ix, int begin, int end, double one_from) {
    std::uint32_t quads = 0;
    const double2 from = splat2(one_from);
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        const unsigned low = ones_of_four(&m.abs[at(i)], from, &ix[at(i)]);
        const unsigned high = ones_of_four(&m.abs[at(i + 4)], from, &ix[at(i + 4)]);
        quads += t.quad_pair_bits_by_mask[low | high << 4];
    }
    if (i < end) quads += t.quad_bits_by_mask[ones_of_four(&m.abs[at(i)], from, &ix[at(i)])];
    return quads;
}

// short_quantize of the 8 lines of block b, one at a time.
void quantize_short_block(const quantizer_tables& t, const granule_magnitudes& m,
                          granule_quantized& ix, int b, double f) {
    for (int i = magnitude_block * b; i < magnitude_block * (b + 1); ++i) {
        ix[at(i)] = short_quantize(t, m.abs[at(i)] / f);
    }
}

// The magnitudes of one block of 8 lines and their largest. Magnitudes are
// never -0 or NaN here, so the largest does not depend on the order of
// comparison.
void prepare_block(const granule_spectrum& xr, granule_magnitudes& m, int b) {
    // The same comparisons in the same order, unrolled: the maximum keeps its
    // second operand unless the first is larger, as block < a ? a : block.
    const int first = magnitude_block * b;
    const double2 a0 = abs2(load2(&xr[at(first)]));
    const double2 a1 = abs2(load2(&xr[at(first + 2)]));
    const double2 a2 = abs2(load2(&xr[at(first + 4)]));
    const double2 a3 = abs2(load2(&xr[at(first + 6)]));
    store2(&m.abs[at(first)], a0);
    store2(&m.abs[at(first + 2)], a1);
    store2(&m.abs[at(first + 4)], a2);
    store2(&m.abs[at(first + 6)], a3);
    const auto max = [](double2 x, double2 y) { return x > y ? x : y; };
    const double2 lanes = max(a3, max(a2, max(a1, max(a0, splat2(0.0)))));
    m.block_max[at(b)] = std::max(lanes[0], lanes[1]);
}

// ln a for normal positive doubles a, two at a time, within 3e-11: a = 2^e × m
// with m in [√½, √2), ln m = 2 atanh(s) for s = (m - 1) / (m + 1), |s| < 0.1716,
// by its series up to s^11 (the rest is below 1.8e-11).
double2 estimate_ln(double2 a) {
    constexpr std::uint64_t mantissa_bits = (std::uint64_t{1} << 52) - 1;
    constexpr std::uint64_t one_bits = std::uint64_t{1023} << 52;
    // 2^52 + 2^51: adding a small integer to its bits and subtracting it again
    // as a double turns the integer into a double exactly.
    constexpr double shift = 6755399441055744.0;
    const bits2 bits = bit_cast<bits2>(a);
    const bits2 mantissa = (bits & mantissa_bits) | one_bits;  // [1, 2)
    // Above √2 the mantissa is halved and the exponent one higher; both are
    // exact, so they are taken on the bits: the mantissa's exponent field one
    // lower, the integer one higher before it becomes a double.
    const bits2 high = bit_cast<bits2>(bit_cast<double2>(mantissa) > 1.4142135623730951);
    const double2 m = bit_cast<double2>(mantissa - (high & (std::uint64_t{1} << 52)));
    const bits2 exponent = (bits >> 52) - 1023 + bit_cast<std::uint64_t>(shift) - high;
    const double2 e = bit_cast<double2>(exponent) - shift;
    const double2 s = (m - 1.0) / (m + 1.0);
    const double2 z = s * s;
    double2 series = splat2(1.0 / 11.0);
    for (const double c : {1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0})
        series = series * z + c;
    return e * 0.6931471805599453 + 2.0 * s * series;
}

// The energy (the squares summed in line order) and the sum of ln(x^2) over
// the nonzero lines, estimated; false when a square is below the normal
// numbers (0 from underflow, or subnormal) or the sum is so far from 0 that the
// exponential of its mean leaves the normal range. The estimate counts only
// where the energy is finite and not 0.
bool estimate_log_sum(const granule_spectrum& xr, double& energy, double& log_sum) {
    constexpr double smallest_normal = std::numeric_limits<double>::min();
    double2 sum = splat2(0.0);
    // The lanes where a nonzero line's square was below the normal numbers
    // (masks in 32-bit lanes: GCC 12 takes 64-bit ones through general
    // registers here).
    int4 bad = {0, 0, 0, 0};
    double e = 0.0;
    const auto two_lines = [&](const double2 x) {
        const double2 square = x * x;
        e += square[0];
        e += square[1];
        const int4 counted = bit_cast<int4>(x != 0.0);
        // The nonzero lines must have normal squares (an infinite one shows in
        // the energy); zero lines add nothing.
        bad |= bit_cast<int4>(square < smallest_normal) & counted;
        sum += bit_cast<double2>(bit_cast<int4>(estimate_ln(square)) & counted);
    };
    // Four lines a step, the sums still line after line.
    static_assert(granule_lines % 4 == 0);
    for (int i = 0; i < granule_lines; i += 4) {
        two_lines(load2(&xr[at(i)]));
        two_lines(load2(&xr[at(i + 2)]));
    }
    energy = e;
    log_sum = sum[0] + sum[1];
    return sign_bits4(bad) == 0 && std::fabs(log_sum) < 700.0 * granule_lines;
}

void prepare_blocks(const granule_spectrum& xr, granule_magnitudes& m,
                    const std::array<bool, magnitude_blocks>* changed) {
    prepare_blocks_with(xr, m, changed, prepare_block);
}

void quantize_short_lines(const quantizer_tables& t, const granule_magnitudes& m,
                          granule_quantized& ix, double f) {
    quantize_short_lines_with(t, m, ix, f, quantize_short_block);
}

double largest_magnitude(const granule_spectrum& x) {
    return max_abs_spectrum(x, 0, granule_lines);
}

// Whether a value of lines [begin, end) has a bit above 12 set: all values
// below 8192 have their x^(4/3) table entry.
bool beyond_table(const granule_quantized& ix, int begin, int end) {
    int4 lanes = {0, 0, 0, 0};
    int i = begin;
    for (; i + 4 <= end; i += 4) {
        int4 v;
        std::memcpy(&v, &ix[at(i)], sizeof v);
        lanes |= v;
    }
    std::uint32_t any_bits = static_cast<std::uint32_t>(lanes[0] | lanes[1] | lanes[2] | lanes[3]);
    for (; i < end; ++i) any_bits |= static_cast<std::uint32_t>(ix[at(i)]);
    return any_bits >= 8192;
}

// The squared differences of the lines below needed, two at a time; only
// those lines are looked at for values beyond the table.
bool distortion_squares(const quantizer_tables& t, const granule_spectrum& xr,
                        const granule_quantized& ix, int zero_from, int needed, double f,
                        std::array<double, granule_lines>& squares) {
    const int known_end = std::min(zero_from, needed);
    if (beyond_table(ix, 0, known_end)) return false;
    // The squared differences of all lines two at a time, then each band's sum
    // in line order.
    const double2 f2 = splat2(f);
    int i = 0;
    for (; i + 4 <= known_end; i += 4) {
        const double2 q0 = {t.pow43[at(ix[at(i)])], t.pow43[at(ix[at(i + 1)])]};
        const double2 q1 = {t.pow43[at(ix[at(i + 2)])], t.pow43[at(ix[at(i + 3)])]};
        const double2 d0 = abs2(load2(&xr[at(i)])) - f2 * q0;
        const double2 d1 = abs2(load2(&xr[at(i + 2)])) - f2 * q1;
        store2(&squares[at(i)], d0 * d0);
        store2(&squares[at(i + 2)], d1 * d1);
    }
    for (; i < known_end; i += 2) {
        const double2 q = {t.pow43[at(ix[at(i)])], t.pow43[at(ix[at(i + 1)])]};
        const double2 d = abs2(load2(&xr[at(i)])) - f2 * q;
        store2(&squares[at(i)], d * d);
    }
    for (; i < needed; i += 2) {
        const double2 d = abs2(load2(&xr[at(i)]));  // f * 0 is 0
        store2(&squares[at(i)], d * d);
    }
    return true;
}

// band_square_sums two lines a vector, four a step; the squares added lane by
// lane, in line order.
bool band_square_sums(const quantizer_tables& t, const granule_spectrum& xr,
                      const granule_quantized& ix, int zero_from, double f, const int* edges,
                      int bands, double* sums) {
    const double2 f2 = splat2(f);
    const auto add_two = [](double& sum, double2 d) {
        const double2 square = d * d;
        sum += square[0];
        sum += square[1];
    };
    const auto quantized_two = [&](int k) {
        const double2 q = {t.pow43[at(ix[at(k)])], t.pow43[at(ix[at(k + 1)])]};
        return abs2(load2(&xr[at(k)])) - f2 * q;
    };
    if (beyond_table(ix, 0, std::min(zero_from, edges[bands]))) return false;
    for (int b = 0; b < bands; ++b) {
        const int end = edges[b + 1];
        int k = edges[b];
        // The lines that hold values: below zero_from.
        const int quantized_end = std::max(k, std::min(end, zero_from));
        double sum = 0.0;
        for (; k + 4 <= quantized_end; k += 4) {
            const double2 d0 = quantized_two(k);
            const double2 d1 = quantized_two(k + 2);
            add_two(sum, d0);
            add_two(sum, d1);
        }
        if (k < quantized_end) {
            add_two(sum, quantized_two(k));
            k += 2;
        }
        // The lines known to be 0: f × 0 is 0.
        for (; k < end; k += 2) add_two(sum, abs2(load2(&xr[at(k)])));
        sums[b] = sum;
    }
    return true;
}

}  // namespace

const quantize_kernels quantize_kernels_sse2 = {
    .quantize_long_lines = quantize_long_lines,
    .packed_region_bits = packed_region_bits,
    .write_zeros = write_zeros,
    .quad_region_bits = quad_region_bits,
    .largest_value = max_abs_quantized,
    .quantize_short_lines = quantize_short_lines,
    .prepare_blocks = prepare_blocks,
    .estimate_log_sum = estimate_log_sum,
    .largest_magnitude = largest_magnitude,
    .distortion_squares = distortion_squares,
    .band_square_sums = band_square_sums,
};

const quantize_kernels& quantize_kernels_for(vector_level level) {
    if constexpr (avx2_kernels_built) {
        if (level == vector_level::avx2) return quantize_kernels_avx2;
    }
    return quantize_kernels_sse2;
}

}  // namespace quaver
