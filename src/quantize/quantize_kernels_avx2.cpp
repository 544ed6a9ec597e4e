// The quantization stage's kernels with four doubles or eight 32-bit integers
// a step (AVX2; this file alone is compiled for it), the table entries
// gathered; quantize/quantize_kernels.h says what each computes, and every
// lane gives the value the baseline (quantize_kernels.cpp) gives.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "common/lanes.h"
#include "quantize/quantize_kernels.h"
#include "quantize/quantize_lanes.h"
#include "quantize/quantizer.h"

namespace quaver {
namespace {

// The comparison is ordered, so a NaN lane gives bit 0. Nothing is stored here:
// quad_region_bits_wide uses it for a last single quadruple and takes the four values from a table
// by the mask.
unsigned reach_mask_wide(const double* p, __m256d from) {
    return static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(p), from, _CMP_GE_OQ)));
}

// Magnitudes p[0..7] known to give 0 or 1: the values into out (1 where they
// reach `from`); returns the mask of the ones (bit j: line j).
unsigned ones_of_eight(const double* p, __m256d from, std::int32_t* out) {
    // The magnitudes are compared with the unscaled bound `from`, so no line is multiplied. Each
    // lane becomes a 64-bit mask, all ones or all zeros, from which both the values and the
    // returned bits are made.
    const __m256d low = _mm256_cmp_pd(_mm256_loadu_pd(p), from, _CMP_GE_OQ);
    const __m256d high = _mm256_cmp_pd(_mm256_loadu_pd(p + 4), from, _CMP_GE_OQ);
    // The low halves of the 64-bit masks: lines 0 1 4 5 | 2 3 6 7, then in order.
    const __m256 halves = _mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), 0x88);
    const __m256i ordered = _mm256_permute4x64_epi64(_mm256_castps_si256(halves), 0xd8);
    // A logical shift by 31 leaves the top bit alone: the mask -1 becomes the value 1, and 0 stays
    // 0.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_srli_epi32(ordered, 31));
    return static_cast<unsigned>(_mm256_movemask_pd(low) | _mm256_movemask_pd(high) << 4);
}

// Each table entry packs the bit counts of two count1 tables into one 32-bit word, so one addition
// sums both. The range must be whole quadruples: the last step writes four lines whatever is left.
std::uint32_t quad_region_bits_wide(const quantizer_tables& t, const granule_magnitudes& m,
                                    granule_quantized& ix, int begin, int end, double one_from) {
    const __m256d from = _mm256_set1_pd(one_from);
    std::uint32_t quads = 0;
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        quads += t.quad_pair_bits_by_mask[ones_of_eight(&m.abs[at(i)], from, &ix[at(i)])];
    }
    // With whole quadruples, either nothing or exactly four lines are left. An empty range reaches
    // this point with quads still 0 and writes nothing.
    if (i < end) {
        const unsigned mask = reach_mask_wide(&m.abs[at(i)], from);
        quads += t.quad_bits_by_mask[mask];
        // The table row for the mask holds the four 0 or 1 values, so one copy of 16 bytes sets
        // the lines.
        std::memcpy(&ix[at(i)], t.ones_by_mask[mask].data(), 4 * sizeof(std::int32_t));
    }
    return quads;
}

// quantize_long_lines four lanes at a time: blocks whose largest magnitude
// scales below 5000 by the table pair of long_quantize_fast, gathered.
int quantize_long_lines_wide(const quantizer_tables& t, const granule_magnitudes& m,
                             granule_quantized& ix, int begin, int end, double inverse,
                             double one_from) {
    // The maximum is kept in two places, `largest` for lines done singly and for blocks of 0 and
    // 1, and `lanes_max` for the vector blocks; they meet only at the return.
    int largest = 0;
    const int first_block = (begin + magnitude_block - 1) / magnitude_block;
    const int last_block = end / magnitude_block;
    if (first_block >= last_block) {
        for (int i = begin; i < end; ++i) {
            ix[at(i)] = long_quantize_fast(t, m.abs[at(i)] * inverse);
            largest = std::max(largest, ix[at(i)]);
        }
        return largest;
    }
    for (int i = begin; i < magnitude_block * first_block; ++i) {
        ix[at(i)] = long_quantize_fast(t, m.abs[at(i)] * inverse);
        largest = std::max(largest, ix[at(i)]);
    }
    const __m256d scale = _mm256_set1_pd(inverse);
    const __m256d from = _mm256_set1_pd(one_from);
    const __m128i last_step = _mm_set1_epi32(small_long_entries);
    // Even 32-bit lanes are the low halves of the four 64-bit masks. The upper four indices only
    // repeat them, as the cast to 128 bits drops that half.
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    // A masked gather loads the lanes whose mask has its top bit set, so this mask loads all four
    // and nothing of the zero source operand remains.
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m128i lanes_max = _mm_setzero_si128();
    for (int b = first_block; b < last_block; ++b) {
        const int first = magnitude_block * b;
        // Scaling by a positive factor keeps the order of magnitudes, so the block's largest one
        // decides for all 8 lines. This needs block_max to be up to date with abs, which is the
        // work of prepare_blocks.
        const double scaled = m.block_max[at(b)] * inverse;
        if (scaled < long_thresholds[0]) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&ix[at(first)]), _mm256_setzero_si256());
        } else if (scaled < long_thresholds[1]) {
            // The returned mask is not needed here, only the stored values.
            ones_of_eight(&m.abs[at(first)], from, &ix[at(first)]);
            // The block's largest magnitude scales to at least the first threshold, so at least
            // one line is a 1 and the maximum is known without reading the values back.
            largest = std::max(largest, 1);
        } else if (scaled < long_quant_entries) {
            for (int i = first; i < first + magnitude_block; i += 4) {
                const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(&m.abs[at(i)]), scale);
                // The conversion truncates, so n is the integer part of each scaled magnitude. The
                // branch condition keeps it below long_quant_entries, which bounds the index into
                // long_base.
                const __m128i n = _mm256_cvttpd_epi32(v);
                const __m128i base = _mm_i32gather_epi32(t.long_base.data(), n, 4);
                const __m256d step =
                    _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t.long_step.data(),
                                             _mm_min_epi32(n, last_step), every_lane, 8);
                const __m256i reaches = _mm256_castpd_si256(_mm256_cmp_pd(v, step, _CMP_GE_OQ));
                const __m128i up = _mm256_castsi256_si128(
                    _mm256_permutevar8x32_epi32(reaches, low_halves));  // -1 or 0
                // Subtracting the mask adds one where the step is reached: a base of 3 becomes 3 -
                // (-1) = 4 there and stays 3 elsewhere.
                const __m128i q = _mm_sub_epi32(base, up);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(i)]), q);
                lanes_max = _mm_max_epi32(lanes_max, q);
            }
        } else {
            // From long_quant_entries on, the integer part is no longer a valid index for the
            // gathers above, so a block with even one such line goes through long_quantize_fast
            // line by line.
            for (int i = first; i < first + magnitude_block; ++i) {
                ix[at(i)] = long_quantize_fast(t, m.abs[at(i)] * inverse);
                largest = std::max(largest, ix[at(i)]);
            }
        }
    }
    for (int i = magnitude_block * last_block; i < end; ++i) {
        ix[at(i)] = long_quantize_fast(t, m.abs[at(i)] * inverse);
        largest = std::max(largest, ix[at(i)]);
    }
    // The first shuffle swaps the 64-bit halves and the second the neighbours, so lane 0 ends with
    // the maximum of all four: {3, 9, 2, 5} becomes {3, 9, 3, 9} and then {9, 9, 9, 9}.
    lanes_max = _mm_max_epi32(lanes_max, _mm_shuffle_epi32(lanes_max, 0x4e));
    lanes_max = _mm_max_epi32(lanes_max, _mm_shuffle_epi32(lanes_max, 0xb1));
    return std::max(largest, _mm_cvtsi128_si32(lanes_max));
}

// Adds the table entries of four pairs to the running sums in `lanes`. The multiplication reads
// only the low half of each 64-bit lane, so y does not disturb 16x: the pair (3, 5) gives 48 + 5 =
// 53. Both values must be in 0 to 15, or the index leaves the table's 256 entries.
__m256i pair_bits_of(const long long* table, __m256i lanes, __m256i v) {
    // Each 64-bit lane holds the first value of a pair in its low half and the
    // second in its high half: the index 16x + y.
    const __m256i index =
        _mm256_add_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(16)), _mm256_srli_epi64(v, 32));
    return _mm256_add_epi64(lanes, _mm256_i64gather_epi64(table, index, 8));
}

// packed_region_bits four pairs at a time (sums of integers, in any order).
std::uint64_t packed_region_bits_wide(const quantizer_tables& t, const granule_quantized& ix,
                                      int begin, int end, int group) {
    const std::array<std::uint64_t, 256>& bits = t.pair_bits[at(group)];
    // The gather intrinsic takes a pointer to long long; the entries have the same 64 bits, and
    // the sums are turned back to unsigned below.
    const auto* table = reinterpret_cast<const long long*>(bits.data());
    __m256i lanes = _mm256_setzero_si256();
    int i = begin;
    // Only the escape group can hold values above 15, so only it pays for the clipping. For the
    // other groups the caller must pick a group that fits the values, as nothing here bounds the
    // index.
    if (group == escape_group) {
        const __m256i fifteen = _mm256_set1_epi32(15);
        for (; i + 8 <= end; i += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&ix[at(i)]));
            lanes = pair_bits_of(table, lanes, _mm256_min_epi32(v, fifteen));
        }
    } else {
        for (; i + 8 <= end; i += 8) {
            lanes = pair_bits_of(table, lanes,
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&ix[at(i)])));
        }
    }
    // Folds the four 64-bit sums into two and then one. The order does not matter, as integer
    // addition gives the same sum in any order.
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
                        static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
    // Fewer than 8 lines are left from i on; their pairs are added one at a time.
    return sum + pair_bits_one_by_one(bits, ix, i, end, group);
}

// Writes eight lines a step and up to seven singly, and touches nothing outside [begin, end). An
// empty range writes nothing.
void write_zeros_wide(granule_quantized& ix, int begin, int end) {
    __m256i zeros = _mm256_setzero_si256();
    std::int32_t zero = 0;
    // The empty statement emits no instruction, but its read-write operands make the compiler
    // assume that both values may have changed. It can then no longer see that they are zero and
    // replace the loop by memset.
    asm("" : "+x"(zeros), "+r"(zero));  // see write_zeros
    int i = begin;
    for (; i + 8 <= end; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&ix[at(i)]), zeros);
    for (; i < end; ++i) ix[at(i)] = zero;
}

// Starts from 0, so an empty range gives 0. Signs are dropped before the comparison, in the vector
// loop as in the closing one.
int largest_value_wide(const granule_quantized& ix, int begin, int end) {
    __m256i lanes = _mm256_setzero_si256();
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        lanes = _mm256_max_epi32(
            lanes,
            _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&ix[at(i)]))));
    }
    // Folds eight lanes to four, two and one, with the same two shuffles as in
    // quantize_long_lines_wide.
    __m128i half = _mm_max_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    int m = _mm_cvtsi128_si32(half);
    for (; i < end; ++i) m = std::max(m, std::abs(ix[at(i)]));
    return m;
}

// short_quantize of the magnitudes of block b divided by f, four lanes at a
// time; every quotient is below 10000.
void short_block_wide(const quantizer_tables& t, const granule_magnitudes& m, granule_quantized& ix,
                      int b, double f) {
    // The magnitudes are divided by f, not multiplied by its reciprocal: that would round twice,
    // and a quotient next to a threshold could fall on the other side than in the baseline.
    const __m256d divisor = _mm256_set1_pd(f);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (int i = magnitude_block * b; i < magnitude_block * (b + 1); i += 4) {
        const __m256d v = _mm256_div_pd(_mm256_loadu_pd(&m.abs[at(i)]), divisor);
        // The first guess comes from the integer part of the quotient. The bound on the quotient
        // is what keeps this index inside the table, as it is not checked here.
        const __m128i q = _mm_i32gather_epi32(t.short_quant32.data(), _mm256_cvttpd_epi32(v), 4);
        // The threshold is looked up by the guess q, not by the integer part, so the second gather
        // has to wait for the first. Where the exact quotient reaches it, the value is q + 1.
        const __m256d threshold = _mm256_mask_i32gather_pd(
            _mm256_setzero_pd(), t.short_threshold.data(), q, every_lane, 8);
        const __m256i reaches = _mm256_castpd_si256(_mm256_cmp_pd(v, threshold, _CMP_GE_OQ));
        const __m128i up = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(reaches, low_halves));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(i)]), _mm_sub_epi32(q, up));
    }
}

// prepare_block four lanes at a time. The largest is the same: no magnitude
// is NaN or -0, and a NaN would be passed over as there (the maximum keeps
// its second operand then).
void prepare_block_wide(const granule_spectrum& xr, granule_magnitudes& m, int b) {
    const int first = magnitude_block * b;
    // The constant -0.0 has only the sign bit set, so the and-not below clears the sign and keeps
    // every other bit; a -0 in the spectrum becomes +0.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d low = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(first)]));
    const __m256d high = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(first + 4)]));
    _mm256_storeu_pd(&m.abs[at(first)], low);
    _mm256_storeu_pd(&m.abs[at(first + 4)], high);
    const __m256d lanes = _mm256_max_pd(high, _mm256_max_pd(low, _mm256_setzero_pd()));
    // The upper two lanes are compared with the lower two, then lane 1 of the result with lane 0,
    // which leaves the largest of the eight lines.
    const __m128d half = _mm_max_pd(_mm256_extractf128_pd(lanes, 1), _mm256_castpd256_pd128(lanes));
    m.block_max[at(b)] = _mm_cvtsd_f64(_mm_max_sd(_mm_unpackhi_pd(half, half), half));
}

using double4_bits = std::uint64_t __attribute__((vector_size(32)));
using double4_mask = std::int64_t __attribute__((vector_size(32)));

// estimate_ln four at a time, with the same operations in every lane (written
// into the caller's lanes: a function may not return them).
inline void estimate_ln_wide(const double4& a, double4& ln) {
    // The input must be positive and normal. For 12 = 1.5 × 2^3 the mantissa 1.5 is above √2, so m
    // becomes 0.75 and e becomes 4; then s = -1/7, and 4 ln 2 + ln 0.75 is about 2.4849, which is
    // ln 12.
    constexpr std::uint64_t mantissa_bits = (std::uint64_t{1} << 52) - 1;
    constexpr std::uint64_t one_bits = std::uint64_t{1023} << 52;
    constexpr double shift = 6755399441055744.0;
    const double4_bits bits = __builtin_bit_cast(double4_bits, a);
    // The subtraction may wrap below zero in unsigned arithmetic, but adding the bits of `shift`
    // brings it back. Read as a double, the result is shift plus the exponent, so subtracting
    // shift leaves the exponent exactly, negative ones included.
    const double4_bits exponent = (bits >> 52) - 1023 + bit_cast<std::uint64_t>(shift);
    double4 m = __builtin_bit_cast(double4, (bits & mantissa_bits) | one_bits);
    double4 e = __builtin_bit_cast(double4, exponent) - shift;
    const double4_mask high = m > 1.4142135623730951;
    // Halving m and adding 1 to e are both exact, so these lanes equal those of the baseline,
    // which makes the same correction on the bits. Without it s would reach 1/3 and the short
    // series would be far less accurate.
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    const double4 s = (m - 1.0) / (m + 1.0);
    const double4 z = s * s;
    double4 series = splat<double4>(1.0 / 11.0);
    // Horner's scheme in z = s^2, from the highest term down, so the order of the coefficients
    // matters. The missing factor s is applied in the next statement.
    for (const double c : {1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0})
        series = series * z + c;
    ln = e * 0.6931471805599453 + 2.0 * s * series;
}

// estimate_log_sum four lines at a time; the sums keep their order (the
// energy line by line, the estimate in two lanes of even and odd lines).
bool estimate_log_sum_wide(const granule_spectrum& xr, double& energy, double& log_sum) {
    constexpr double smallest_normal = std::numeric_limits<double>::min();
    double2 sum = splat2(0.0);
    double4_mask bad = {0, 0, 0, 0};
    double e = 0.0;
    for (int i = 0; i < granule_lines; i += 4) {
        const double4 x = load<double4>(&xr[at(i)]);
        const double4 square = x * x;
        // The energy is added lane by lane because floating-point addition depends on its order;
        // four partial sums would be faster but could differ from the baseline in the last bits.
        e += square[0];
        e += square[1];
        e += square[2];
        e += square[3];
        // Zero lines must be left out: their square is 0, for which estimate_ln_wide gives a large
        // negative number instead of a logarithm. A NaN counts as nonzero, as it does with x !=
        // 0.0 in the baseline.
        const double4_mask counted = ~(x == 0.0);
        bad |= (square < smallest_normal) & counted;
        double4 ln;
        estimate_ln_wide(square, ln);
        // Anding with the mask turns the estimate of a zero line into +0.0, which adds nothing to
        // the sum.
        ln = __builtin_bit_cast(double4, __builtin_bit_cast(double4_mask, ln) & counted);
        sum += __builtin_shufflevector(ln, ln, 0, 1);
        sum += __builtin_shufflevector(ln, ln, 2, 3);
    }
    energy = e;
    log_sum = sum[0] + sum[1];
    // Both outputs are set even when the result is false, so the caller has to look at the result
    // before using them. For 576 lines the limit is 700 × 576 = 403200; e^700 is about 1e304,
    // still inside the range of a double.
    return (bad[0] | bad[1] | bad[2] | bad[3]) == 0 && std::fabs(log_sum) < 700.0 * granule_lines;
}

// max_abs_spectrum(x, 0, 576) four lanes at a time: the same value, as no
// magnitude is -0, and a NaN is passed over as there (the maximum keeps its
// second operand then).
double largest_magnitude_wide(const granule_spectrum& x) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d lanes = _mm256_setzero_pd();
    for (int i = 0; i < granule_lines; i += 4) {
        // The new magnitudes are the first operand and the running maximum the second, so a NaN
        // lane leaves the maximum found so far in place.
        lanes = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(&x[at(i)])), lanes);
    }
    const __m128d half = _mm_max_pd(_mm256_extractf128_pd(lanes, 1), _mm256_castpd256_pd128(lanes));
    return _mm_cvtsd_f64(_mm_max_sd(_mm_unpackhi_pd(half, half), half));
}

// Whether a value of lines [begin, end) has a bit above 12 set: all values
// below 8192 have their x^(4/3) table entry.
bool beyond_table_wide(const granule_quantized& ix, int begin, int end) {
    // Or-ing the values keeps every bit that is set in one of them, so the result reaches 8192
    // exactly when some value has bit 13 or a higher one set: 4096 and 4095 give 8191 and pass,
    // 8192 does not. A negative value has its top bit set and is reported too.
    __m256i lanes = _mm256_setzero_si256();
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        lanes = _mm256_or_si256(lanes,
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&ix[at(i)])));
    }
    __m128i half = _mm_or_si128(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    if (i + 4 <= end) {
        half = _mm_or_si128(half, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i)])));
        i += 4;
    }
    std::uint32_t any_bits =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(half) | _mm_extract_epi32(half, 1) |
                                   _mm_extract_epi32(half, 2) | _mm_extract_epi32(half, 3));
    for (; i < end; ++i) any_bits |= static_cast<std::uint32_t>(ix[at(i)]);
    return any_bits >= 8192;
}

// distortion_squares four lines at a time, the x^(4/3) values gathered, for
// every line; false (and nothing written) when a value below zero_from is
// beyond the table.
bool distortion_squares_wide(const quantizer_tables& t, const granule_spectrum& xr,
                             const granule_quantized& ix, int zero_from, int /*needed*/, double f,
                             std::array<double, granule_lines>& squares) {
    // The check has to come before the loops, as the gathers do not test their indices. It covers
    // all lines below zero_from because all of them are looked up here, whatever `needed` says.
    if (beyond_table_wide(ix, 0, zero_from)) return false;
    const __m256d f4 = _mm256_set1_pd(f);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    int i = 0;
    for (; i + 4 <= zero_from; i += 4) {
        const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i)]));
        const __m256d q =
            _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t.pow43.data(), index, every_lane, 8);
        const __m256d a = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(i)]));
        // The product is rounded before the subtraction, as in the baseline. A fused operation
        // would round once and could change the last bit.
        const __m256d d = _mm256_sub_pd(a, _mm256_mul_pd(f4, q));
        _mm256_storeu_pd(&squares[at(i)], _mm256_mul_pd(d, d));
    }
    for (; i < zero_from; ++i) {
        const double d = std::fabs(xr[at(i)]) - f * t.pow43[at(ix[at(i)])];
        squares[at(i)] = d * d;
    }
    // The lines known to be 0: f * 0 is 0.
    for (const int aligned = (i + 3) & ~3; i < aligned; ++i) {
        const double d = std::fabs(xr[at(i)]);
        squares[at(i)] = d * d;
    }
    // i is a multiple of 4 here and so is granule_lines, so the last step ends exactly at the end
    // of the arrays.
    for (; i < granule_lines; i += 4) {
        const __m256d d = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(i)]));
        _mm256_storeu_pd(&squares[at(i)], _mm256_mul_pd(d, d));
    }
    return true;
}

// band_square_sums four lines at a time, the x^(4/3) values gathered; the
// squares of a step are added lane by lane, in line order.
bool band_square_sums_wide(const quantizer_tables& t, const granule_spectrum& xr,
                           const granule_quantized& ix, int zero_from, double f, const int* edges,
                           int bands, double* sums) {
    const __m256d f4 = _mm256_set1_pd(f);
    const __m128d f2 = _mm256_castpd256_pd128(f4);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m128d sign2 = _mm256_castpd256_pd128(sign);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    // The squares are computed together but added one after the other: the sum has to round in
    // line order to equal the baseline's.
    const auto add_four = [](double& sum, __m256d d) {
        const double4 square = __builtin_bit_cast(double4, _mm256_mul_pd(d, d));
        sum += square[0];
        sum += square[1];
        sum += square[2];
        sum += square[3];
    };
    const auto add_two = [](double& sum, __m128d d) {
        const double2 square = __builtin_bit_cast(double2, _mm_mul_pd(d, d));
        sum += square[0];
        sum += square[1];
    };
    // One check for all bands, up to the end of the last one, before any gather. On false no sum
    // has been written.
    if (beyond_table_wide(ix, 0, std::min(zero_from, edges[bands]))) return false;
    for (int b = 0; b < bands; ++b) {
        const int end = edges[b + 1];
        int k = edges[b];
        // The lines that hold values: below zero_from.
        const int quantized_end = std::max(k, std::min(end, zero_from));
        double sum = 0.0;
        const auto quantized_four = [&](int i) {
            const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i)]));
            const __m256d q =
                _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t.pow43.data(), index, every_lane, 8);
            const __m256d a = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(i)]));
            return _mm256_sub_pd(a, _mm256_mul_pd(f4, q));
        };
        for (; k + 8 <= quantized_end; k += 8) {
            const __m256d d0 = quantized_four(k);
            const __m256d d1 = quantized_four(k + 4);
            add_four(sum, d0);
            add_four(sum, d1);
        }
        if (k + 4 <= quantized_end) {
            add_four(sum, quantized_four(k));
            k += 4;
        }
        // With even bounds exactly two lines are left at this point, so the 128-bit step reads
        // neither ix nor xr past the band.
        if (k < quantized_end) {
            const __m128d q = _mm_setr_pd(t.pow43[at(ix[at(k)])], t.pow43[at(ix[at(k + 1)])]);
            const __m128d a = _mm_andnot_pd(sign2, _mm_loadu_pd(&xr[at(k)]));
            add_two(sum, _mm_sub_pd(a, _mm_mul_pd(f2, q)));
            k += 2;
        }
        // The lines known to be 0: f × 0 is 0.
        for (; k + 8 <= end; k += 8) {
            add_four(sum, _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(k)])));
            add_four(sum, _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(k + 4)])));
        }
        if (k + 4 <= end) {
            add_four(sum, _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(k)])));
            k += 4;
        }
        // At most two lines remain, again because the band edges are even. This is the last step
        // of the band, so k need not advance.
        if (k < end) add_two(sum, _mm_andnot_pd(sign2, _mm_loadu_pd(&xr[at(k)])));
        sums[b] = sum;
    }
    return true;
}

// Only the work on one block differs from the baseline; the shared loop decides which blocks are
// prepared, all of them or those marked in `changed`.
void prepare_blocks_wide(const granule_spectrum& xr, granule_magnitudes& m,
                         const std::array<bool, magnitude_blocks>* changed) {
    prepare_blocks_with(xr, m, changed, prepare_block_wide);
}

// The division into blocks is shared with the baseline in the same way. short_block_wide relies on
// its caller for quotients below 10000.
void quantize_short_lines_wide(const quantizer_tables& t, const granule_magnitudes& m,
                               granule_quantized& ix, double f) {
    quantize_short_lines_with(t, m, ix, f, short_block_wide);
}

}  // namespace

// The functions above are local to this unit and are reached only through these pointers. The
// designated initializers have to follow the order of the members in quantize_kernels.
// quantize_kernels_for hands out this table only for the avx2 level, as its functions use
// instructions that a processor without AVX2 cannot run.
const quantize_kernels quantize_kernels_avx2 = {
    .quantize_long_lines = quantize_long_lines_wide,
    .packed_region_bits = packed_region_bits_wide,
    .write_zeros = write_zeros_wide,
    .quad_region_bits = quad_region_bits_wide,
    .largest_value = largest_value_wide,
    .quantize_short_lines = quantize_short_lines_wide,
    .prepare_blocks = prepare_blocks_wide,
    .estimate_log_sum = estimate_log_sum_wide,
    .largest_magnitude = largest_magnitude_wide,
    .distortion_squares = distortion_squares_wide,
    .band_square_sums = band_square_sums_wide,
};

}  // namespace quaver
