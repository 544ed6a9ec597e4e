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

#if defined(__SSE2__) || QUAVER_HAS_AVX2_PATHS
#include <immintrin.h>
#endif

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

// count1_table_select: table A (0) when it takes fewer bits, else B, where a tie
// goes; an empty count1 region takes A. One-bits after the coded values inside
// part2_3_length are read by a decoder as count1 code words: "1" is the zero
// quadruple of table A, so any number of them decodes as zeros, while table B
// needs whole "1111" (ISO/IEC 11172-3, Table B.7), and a part of one takes the
// next granule's bits along.
std::uint32_t count1_table_for(int bits_a, int bits_b, int quadruples) {
    return quadruples == 0 || bits_a < bits_b ? 0 : 1;
}

int to_int(std::uint32_t v) { return static_cast<int>(v); }

std::size_t at(int i) { return static_cast<std::size_t>(i); }

unsigned to_uint(int v) { return static_cast<unsigned>(v); }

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

// The tables of each packed group, in field order; the escape group is built
// apart.
constexpr std::array<std::array<int, 3>, table_group_count - 1> group_tables = {
    {{1, 0, 0}, {2, 3, 0}, {5, 6, 0}, {7, 8, 9}, {10, 11, 12}, {13, 15, 0}}};
constexpr int escape_group = table_group_count - 1;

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

// long_quantize by the tables of the integer part below 5000, with the same
// result: below 10 the comparison points, from 10 on long_quant.
int long_quantize_fast(const quantizer_tables& t, double v) {
    if (v < long_quant_entries) {
        const int n = static_cast<int>(v);
        return t.long_base[at(n)] + (v >= t.long_step[at(std::min(n, small_long_entries))] ? 1 : 0);
    }
    return long_quantize(t, v);
}

// The neighbours of a positive, finite double, as std::nextafter toward
// infinity and toward 0 gives them.
double next_up(double a) {
    if (!(a > 0.0 && a < std::numeric_limits<double>::max())) {
        return std::nextafter(a, std::numeric_limits<double>::infinity());
    }
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) + 1);
}
double next_down(double a) {
    if (!(a > 0.0 && a <= std::numeric_limits<double>::max())) return std::nextafter(a, 0.0);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) - 1);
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

#if !defined(__SSE2__)
// Bit j set where the magnitude p[j] reaches `from`, j = 0..3.
unsigned reach_mask(const double* p, double from) {
    return (p[0] >= from ? 1u : 0u) | (p[1] >= from ? 2u : 0u) | (p[2] >= from ? 4u : 0u) |
           (p[3] >= from ? 8u : 0u);
}
#endif

#if defined(__SSE2__)
// Magnitudes p[0..3] known to give 0 or 1: the values into out (1 where they
// reach `from`); returns the mask of the ones (bit j: line j), as reach_mask.
unsigned ones_of_four(const double* p, __m128d from, std::int32_t* out) {
    const __m128d low = _mm_cmpge_pd(_mm_loadu_pd(p), from);
    const __m128d high = _mm_cmpge_pd(_mm_loadu_pd(p + 2), from);
    // The low halves of the 64-bit masks: lines 0 1 2 3.
    const __m128 halves = _mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), 0x88);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_srli_epi32(_mm_castps_si128(halves), 31));
    return static_cast<unsigned>(_mm_movemask_ps(halves));
}

// long_quantize_fast of the magnitudes p[0..7], which all scale below 5000:
// four lines at a time, the table entries loaded one by one. The values go
// into out, their maxima into the lanes of `largest` (all values are below
// 2^15, so 16-bit maxima of the 32-bit lanes are theirs).
__m128i long_block_lines(const quantizer_tables& t, const double* p, std::int32_t* out,
                         __m128d scale, __m128i largest) {
    for (int k = 0; k < magnitude_block; k += 4) {
        const __m128d v0 = _mm_mul_pd(_mm_loadu_pd(p + k), scale);
        const __m128d v1 = _mm_mul_pd(_mm_loadu_pd(p + k + 2), scale);
        // Integer parts below 5000: the low 16 bits of each lane are all of it.
        const __m128i n = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v0), _mm_cvttpd_epi32(v1));
        const int n0 = _mm_extract_epi16(n, 0);
        const int n1 = _mm_extract_epi16(n, 2);
        const int n2 = _mm_extract_epi16(n, 4);
        const int n3 = _mm_extract_epi16(n, 6);
        const __m128i base01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(t.long_base[at(n0)]),
                                                  _mm_cvtsi32_si128(t.long_base[at(n1)]));
        const __m128i base23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(t.long_base[at(n2)]),
                                                  _mm_cvtsi32_si128(t.long_base[at(n3)]));
        const __m128d step0 = _mm_loadh_pd(_mm_load_sd(&t.long_step[at(n0)]), &t.long_step[at(n1)]);
        const __m128d step1 = _mm_loadh_pd(_mm_load_sd(&t.long_step[at(n2)]), &t.long_step[at(n3)]);
        const __m128 reaches = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpge_pd(v0, step0)),
                                              _mm_castpd_ps(_mm_cmpge_pd(v1, step1)), 0x88);
        const __m128i q = _mm_sub_epi32(_mm_unpacklo_epi64(base01, base23),
                                        _mm_castps_si128(reaches));  // -1 where it reaches
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), q);
        largest = _mm_max_epi16(largest, q);
    }
    return largest;
}
#endif

#if QUAVER_HAS_AVX2_PATHS
QUAVER_TARGET_AVX2 unsigned reach_mask_wide(const double* p, __m256d from) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(p), from, _CMP_GE_OQ)));
}

// Magnitudes p[0..7] known to give 0 or 1: the values into out (1 where they
// reach `from`); returns the mask of the ones (bit j: line j).
QUAVER_TARGET_AVX2 unsigned ones_of_eight(const double* p, __m256d from, std::int32_t* out) {
    const __m256d low = _mm256_cmp_pd(_mm256_loadu_pd(p), from, _CMP_GE_OQ);
    const __m256d high = _mm256_cmp_pd(_mm256_loadu_pd(p + 4), from, _CMP_GE_OQ);
    // The low halves of the 64-bit masks: lines 0 1 4 5 | 2 3 6 7, then in order.
    const __m256 halves = _mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), 0x88);
    const __m256i ordered = _mm256_permute4x64_epi64(_mm256_castps_si256(halves), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_srli_epi32(ordered, 31));
    return static_cast<unsigned>(_mm256_movemask_pd(low) | _mm256_movemask_pd(high) << 4);
}
#endif

#if QUAVER_HAS_AVX2_PATHS
QUAVER_TARGET_AVX2 std::uint32_t quad_region_bits_wide(const quantizer_tables& t,
                                                       const granule_magnitudes& m,
                                                       granule_quantized& ix, int begin, int end,
                                                       double one_from) {
    const __m256d from = _mm256_set1_pd(one_from);
    std::uint32_t quads = 0;
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        quads += t.quad_pair_bits_by_mask[ones_of_eight(&m.abs[at(i)], from, &ix[at(i)])];
    }
    if (i < end) {
        const unsigned mask = reach_mask_wide(&m.abs[at(i)], from);
        quads += t.quad_bits_by_mask[mask];
        std::memcpy(&ix[at(i)], t.ones_by_mask[mask].data(), 4 * sizeof(std::int32_t));
    }
    return quads;
}
#endif

#if !defined(__SSE2__)
// Lines [begin, end) whose magnitudes are known to be 0 or 1 (end - begin a
// multiple of 4): 1 where the magnitude reaches `one_from` (the smallest that
// scales to 0.5), four lines at a time.
void quantize_count1_lines(const quantizer_tables& t, const granule_magnitudes& m,
                           granule_quantized& ix, int begin, int end, double one_from) {
    for (int i = begin; i < end; i += 4) {
        const unsigned mask = reach_mask(&m.abs[at(i)], one_from);
        std::memcpy(&ix[at(i)], t.ones_by_mask[mask].data(), 4 * sizeof(std::int32_t));
    }
}
#endif

#if QUAVER_HAS_AVX2_PATHS
// quantize_long_lines four lanes at a time: blocks whose largest magnitude
// scales below 5000 by the table pair of long_quantize_fast, gathered.
QUAVER_TARGET_AVX2 int quantize_long_lines_wide(const quantizer_tables& t,
                                                const granule_magnitudes& m, granule_quantized& ix,
                                                int begin, int end, double inverse,
                                                double one_from) {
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
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m128i lanes_max = _mm_setzero_si128();
    for (int b = first_block; b < last_block; ++b) {
        const int first = magnitude_block * b;
        const double scaled = m.block_max[at(b)] * inverse;
        if (scaled < long_thresholds[0]) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&ix[at(first)]), _mm256_setzero_si256());
        } else if (scaled < long_thresholds[1]) {
            ones_of_eight(&m.abs[at(first)], from, &ix[at(first)]);
            largest = std::max(largest, 1);
        } else if (scaled < long_quant_entries) {
            for (int i = first; i < first + magnitude_block; i += 4) {
                const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(&m.abs[at(i)]), scale);
                const __m128i n = _mm256_cvttpd_epi32(v);
                const __m128i base = _mm_i32gather_epi32(t.long_base.data(), n, 4);
                const __m256d step =
                    _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t.long_step.data(),
                                             _mm_min_epi32(n, last_step), every_lane, 8);
                const __m256i reaches = _mm256_castpd_si256(_mm256_cmp_pd(v, step, _CMP_GE_OQ));
                const __m128i up = _mm256_castsi256_si128(
                    _mm256_permutevar8x32_epi32(reaches, low_halves));  // -1 or 0
                const __m128i q = _mm_sub_epi32(base, up);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(i)]), q);
                lanes_max = _mm_max_epi32(lanes_max, q);
            }
        } else {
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
    lanes_max = _mm_max_epi32(lanes_max, _mm_shuffle_epi32(lanes_max, 0x4e));
    lanes_max = _mm_max_epi32(lanes_max, _mm_shuffle_epi32(lanes_max, 0xb1));
    return std::max(largest, _mm_cvtsi128_si32(lanes_max));
}
#endif

// Long-block magnitudes of lines [begin, end) by long_quantize; returns the
// largest. Whole blocks of 8 lines whose largest magnitude scales below 10 (or
// below 1.862955, or 0.5) take the small tables without a range check (or are
// 0 and 1, or all 0).
int quantize_long_lines(const quantizer_tables& t, const granule_magnitudes& m,
                        granule_quantized& ix, int begin, int end, double inverse,
                        double one_from) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) return quantize_long_lines_wide(t, m, ix, begin, end, inverse, one_from);
#endif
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
#if defined(__SSE2__)
    // Blocks that scale below 5000 by the table pair of long_quantize_fast.
    const __m128d scale = _mm_set1_pd(inverse);
    const __m128d from = _mm_set1_pd(one_from);
    // A block of 0 and 1 holds a 1: its largest magnitude scales to 0.5 or more.
    const __m128i one = _mm_set1_epi32(1);
    __m128i lanes_max = _mm_setzero_si128();
    for (int b = first_block; b < last_block; ++b) {
        const int first = magnitude_block * b;
        const double scaled = m.block_max[at(b)] * inverse;
        if (scaled < long_thresholds[0]) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(first)]), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(first + 4)]), _mm_setzero_si128());
        } else if (scaled < long_thresholds[1]) {
            ones_of_four(&m.abs[at(first)], from, &ix[at(first)]);
            ones_of_four(&m.abs[at(first + 4)], from, &ix[at(first + 4)]);
            lanes_max = _mm_max_epi16(lanes_max, one);
        } else if (scaled < long_quant_entries) {
            lanes_max = long_block_lines(t, &m.abs[at(first)], &ix[at(first)], scale, lanes_max);
        } else {
            for (int i = first; i < first + magnitude_block; ++i) one_line(i);
        }
    }
    lanes_max = _mm_max_epi16(lanes_max, _mm_shuffle_epi32(lanes_max, 0x4e));
    lanes_max = _mm_max_epi16(lanes_max, _mm_shuffle_epi32(lanes_max, 0xb1));
    largest = std::max(largest, _mm_cvtsi128_si32(lanes_max));
#else
    for (int b = first_block; b < last_block; ++b) {
        const int first = magnitude_block * b;
        const double scaled = m.block_max[at(b)] * inverse;
        if (scaled < long_thresholds[0]) {
            for (int i = first; i < first + magnitude_block; ++i) ix[at(i)] = 0;
        } else if (scaled < long_thresholds[1]) {
            quantize_count1_lines(t, m, ix, first, first + magnitude_block, one_from);
            largest = std::max(largest, 1);
        } else if (scaled < small_long_entries) {
            for (int i = first; i < first + magnitude_block; ++i) {
                const double v = m.abs[at(i)] * inverse;
                const int n = static_cast<int>(v);
                const int q = t.small_long_base[at(n)] + (v >= t.small_long_step[at(n)] ? 1 : 0);
                ix[at(i)] = q;
                largest = std::max(largest, q);
            }
        } else {
            for (int i = first; i < first + magnitude_block; ++i) one_line(i);
        }
    }
#endif
    for (int i = magnitude_block * last_block; i < end; ++i) one_line(i);
    return largest;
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

#if QUAVER_HAS_AVX2_PATHS
QUAVER_TARGET_AVX2 __m256i pair_bits_of(const long long* table, __m256i lanes, __m256i v) {
    // Each 64-bit lane holds the first value of a pair in its low half and the
    // second in its high half: the index 16x + y.
    const __m256i index =
        _mm256_add_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(16)), _mm256_srli_epi64(v, 32));
    return _mm256_add_epi64(lanes, _mm256_i64gather_epi64(table, index, 8));
}

// packed_region_bits four pairs at a time (sums of integers, in any order).
QUAVER_TARGET_AVX2 std::uint64_t packed_region_bits_wide(const quantizer_tables& t,
                                                         const granule_quantized& ix, int begin,
                                                         int end, int group) {
    const std::array<std::uint64_t, 256>& bits = t.pair_bits[at(group)];
    const auto* table = reinterpret_cast<const long long*>(bits.data());
    __m256i lanes = _mm256_setzero_si256();
    int i = begin;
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
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
                        static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
    return sum + pair_bits_one_by_one(bits, ix, i, end, group);
}
#endif

// Bits of the pairs in [begin, end) under every table of a group, packed.
std::uint64_t packed_region_bits(const quantizer_tables& t, const granule_quantized& ix, int begin,
                                 int end, int group) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) return packed_region_bits_wide(t, ix, begin, end, group);
#endif
    const std::array<std::uint64_t, 256>& bits = t.pair_bits[at(group)];
    std::uint64_t sum = 0;
    int i = begin;
#if defined(__SSE2__)
    // Four pairs at a time: the eight values packed to 16 bits (all are below
    // 2^15; the escape group clips them to 15 there), and 16x + y of each pair
    // by one multiply-add of the halves.
    const __m128i weights = _mm_set1_epi32(0x00010010);
    const __m128i fifteen = _mm_set1_epi16(group == escape_group ? 15 : 0x7fff);
    for (; i + 8 <= end; i += 8) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i)]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i + 4)]));
        const __m128i values = _mm_min_epi16(_mm_packs_epi32(low, high), fifteen);
        const __m128i index = _mm_madd_epi16(values, weights);
        sum += bits[at(_mm_extract_epi16(index, 0))];
        sum += bits[at(_mm_extract_epi16(index, 2))];
        sum += bits[at(_mm_extract_epi16(index, 4))];
        sum += bits[at(_mm_extract_epi16(index, 6))];
    }
    if (i + 4 <= end) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ix[at(i)]));
        const __m128i index = _mm_madd_epi16(_mm_min_epi16(_mm_packs_epi32(low, low), fifteen), weights);
        sum += bits[at(_mm_extract_epi16(index, 0))];
        sum += bits[at(_mm_extract_epi16(index, 2))];
        i += 4;
    }
#endif
    return sum + pair_bits_one_by_one(bits, ix, i, end, group);
}

#if QUAVER_HAS_AVX2_PATHS
QUAVER_TARGET_AVX2 void write_zeros_wide(granule_quantized& ix, int begin, int end) {
    __m256i zeros = _mm256_setzero_si256();
    std::int32_t zero = 0;
    asm("" : "+x"(zeros), "+r"(zero));  // see write_zeros
    int i = begin;
    for (; i + 8 <= end; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(&ix[at(i)]), zeros);
    for (; i < end; ++i) ix[at(i)] = zero;
}
#endif

// Zeros into lines [begin, end), by whole vectors. The zeros come from an
// empty asm statement, so that the compiler does not make the loop a memset
// call: that one stores byte by byte (rep stosb), an instruction per byte in
// a profile, and is no faster for these lengths.
void write_zeros(const quantizer_tables& t, granule_quantized& ix, int begin, int end) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) {
        write_zeros_wide(ix, begin, end);
        return;
    }
#else
    (void)t;
#endif
    int i = begin;
    std::int32_t zero = 0;
#if defined(__SSE2__)
    __m128i zeros = _mm_setzero_si128();
    asm("" : "+x"(zeros), "+r"(zero));
    for (; i + 4 <= end; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(i)]), zeros);
#elif defined(__GNUC__)
    asm("" : "+r"(zero));
#endif
    for (; i < end; ++i) ix[at(i)] = zero;
}

// The counting helpers stay functions of their own, so that a profile can tell
// the bit counting apart from the quantization around it.

// The quadruples of lines [begin, end), whose magnitudes are known to give 0
// or 1 (1 from `one_from` on): their values, and their bits under count1 table
// A (low 16 bits) and B (high 16 bits), both by the mask of the ones.
[[gnu::noinline]] std::uint32_t quad_region_bits(const quantizer_tables& t,
                                                 const granule_magnitudes& m,
                                                 granule_quantized& ix, int begin, int end,
                                                 double one_from) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) return quad_region_bits_wide(t, m, ix, begin, end, one_from);
#endif
    std::uint32_t quads = 0;
#if defined(__SSE2__)
    const __m128d from = _mm_set1_pd(one_from);
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        const unsigned low = ones_of_four(&m.abs[at(i)], from, &ix[at(i)]);
        const unsigned high = ones_of_four(&m.abs[at(i + 4)], from, &ix[at(i + 4)]);
        quads += t.quad_pair_bits_by_mask[low | high << 4];
    }
    if (i < end) quads += t.quad_bits_by_mask[ones_of_four(&m.abs[at(i)], from, &ix[at(i)])];
#else
    for (int i = begin; i < end; i += 4) {
        const unsigned mask = reach_mask(&m.abs[at(i)], one_from);
        quads += t.quad_bits_by_mask[mask];
        std::memcpy(&ix[at(i)], t.ones_by_mask[mask].data(), 4 * sizeof(std::int32_t));
    }
#endif
    return quads;
}

// pick_table and the bits of the table it picks, from one pass over the region
// whose largest value is m.
[[gnu::noinline]] int pick_table_with_bits(const quantizer_tables& t, const granule_quantized& ix,
                                           int begin, int end, int m, int& bits) {
    bits = 0;
    if (m == 0) return 0;
    const int group = group_for_max(m);
    const std::uint64_t packed = packed_region_bits(t, ix, begin, end, group);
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

#if QUAVER_HAS_AVX2_PATHS
QUAVER_TARGET_AVX2 int largest_value_wide(const granule_quantized& ix, int begin, int end) {
    __m256i lanes = _mm256_setzero_si256();
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        lanes = _mm256_max_epi32(
            lanes, _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&ix[at(i)]))));
    }
    __m128i half = _mm_max_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_max_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    int m = _mm_cvtsi128_si32(half);
    for (; i < end; ++i) m = std::max(m, std::abs(ix[at(i)]));
    return m;
}
#endif

// max_abs_quantized, eight lines at a time where t.wide_vectors is set.
int largest_value(const quantizer_tables& t, const granule_quantized& ix, int begin, int end) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) return largest_value_wide(ix, begin, end);
#else
    (void)t;
#endif
    return max_abs_quantized(ix, begin, end);
}

// split_regions, count1_bits, subdivide_big_values, select_tables and
// big_values_bits of a short block quantized into ix, over its values in the
// order they are coded. Stops once the count passes `limit`, as
// quantize_and_count does.
[[gnu::noinline]] int short_block_bits(const quantizer_tables& t, const granule_quantized& ix,
                                       granule_info& gi, const sfb_table& bounds, int limit) {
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
            t, coded, begin, end, largest_value(t, coded, begin, end), region));
        bits += region;
        if (bits > limit) return bits;
    }
    return bits;
}

#if QUAVER_HAS_AVX2_PATHS
// short_quantize of the magnitudes of block b divided by f, four lanes at a
// time; every quotient is below 10000.
QUAVER_TARGET_AVX2 void short_block_wide(const quantizer_tables& t, const granule_magnitudes& m,
                                         granule_quantized& ix, int b, double f) {
    const __m256d divisor = _mm256_set1_pd(f);
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (int i = magnitude_block * b; i < magnitude_block * (b + 1); i += 4) {
        const __m256d v = _mm256_div_pd(_mm256_loadu_pd(&m.abs[at(i)]), divisor);
        const __m128i q = _mm_i32gather_epi32(t.short_quant32.data(), _mm256_cvttpd_epi32(v), 4);
        const __m256d threshold = _mm256_mask_i32gather_pd(_mm256_setzero_pd(),
                                                           t.short_threshold.data(), q, every_lane, 8);
        const __m256i reaches = _mm256_castpd_si256(_mm256_cmp_pd(v, threshold, _CMP_GE_OQ));
        const __m128i up = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(reaches, low_halves));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&ix[at(i)]), _mm_sub_epi32(q, up));
    }
}
#endif

// The short-block part of quantize_granule from prepared magnitudes.
void quantize_short(const quantizer_tables& t, const granule_magnitudes& m, granule_quantized& ix,
                    const granule_info& gi) {
    if (gi.subblock_gain[0] == gi.subblock_gain[1] && gi.subblock_gain[1] == gi.subblock_gain[2]) {
        // One divisor for all three windows: the lines in storage order, and a
        // block of 8 whose largest magnitude divides below the first threshold
        // is all 0 (the quotients are monotone too).
        const double step = gi.quant_step + 8.0 * gi.subblock_gain[0];
        const double f = pow2_quarter(t, step / 4.0);
        for (int b = 0; b < magnitude_blocks; ++b) {
#if QUAVER_HAS_AVX2_PATHS
            if (t.wide_vectors && m.block_max[at(b)] / f < short_quant_entries &&
                !(m.block_max[at(b)] / f < t.short_threshold[0])) {
                short_block_wide(t, m, ix, b, f);
                continue;
            }
#endif
            const int first = magnitude_block * b;
            if (m.block_max[at(b)] / f < t.short_threshold[0]) {
                for (int i = first; i < first + magnitude_block; ++i) ix[at(i)] = 0;
            } else {
                for (int i = first; i < first + magnitude_block; ++i) {
                    ix[at(i)] = short_quantize(t, m.abs[at(i)] / f);
                }
            }
        }
        return;
    }
    for (int w = 0; w < 3; ++w) {
        const double step = gi.quant_step + 8.0 * gi.subblock_gain[at(w)];
        const double f = pow2_quarter(t, step / 4.0);
        for (int k = 0; k < granule_lines / 3; ++k) {
            const int line = 3 * k + w;
            ix[at(line)] = short_quantize(t, m.abs[at(line)] / f);
        }
    }
}

// The magnitudes of one block of 8 lines and their largest. Magnitudes are
// never -0 or NaN here, so the largest does not depend on the order of
// comparison.
void prepare_block(const granule_spectrum& xr, granule_magnitudes& m, int b) {
#if defined(__SSE2__)
    // The same comparisons in the same order, unrolled: the maximum keeps its
    // second operand unless the first is larger, as block < a ? a : block.
    const int first = magnitude_block * b;
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d a0 = _mm_andnot_pd(sign, _mm_loadu_pd(&xr[at(first)]));
    const __m128d a1 = _mm_andnot_pd(sign, _mm_loadu_pd(&xr[at(first + 2)]));
    const __m128d a2 = _mm_andnot_pd(sign, _mm_loadu_pd(&xr[at(first + 4)]));
    const __m128d a3 = _mm_andnot_pd(sign, _mm_loadu_pd(&xr[at(first + 6)]));
    _mm_storeu_pd(&m.abs[at(first)], a0);
    _mm_storeu_pd(&m.abs[at(first + 2)], a1);
    _mm_storeu_pd(&m.abs[at(first + 4)], a2);
    _mm_storeu_pd(&m.abs[at(first + 6)], a3);
    const __m128d lanes =
        _mm_max_pd(a3, _mm_max_pd(a2, _mm_max_pd(a1, _mm_max_pd(a0, _mm_setzero_pd()))));
    m.block_max[at(b)] = std::max(_mm_cvtsd_f64(lanes), _mm_cvtsd_f64(_mm_unpackhi_pd(lanes, lanes)));
#else
    double2 block = splat2(0.0);
    for (int i = magnitude_block * b; i < magnitude_block * (b + 1); i += 2) {
        const double2 a = abs2(load2(&xr[at(i)]));
        store2(&m.abs[at(i)], a);
        block = block < a ? a : block;
    }
    m.block_max[at(b)] = std::max(block[0], block[1]);
#endif
}

#if QUAVER_HAS_AVX2_PATHS
// prepare_block four lanes at a time. The largest is the same: no magnitude
// is NaN or -0, and a NaN would be passed over as there (the maximum keeps
// its second operand then).
QUAVER_TARGET_AVX2 void prepare_block_wide(const granule_spectrum& xr, granule_magnitudes& m,
                                           int b) {
    const int first = magnitude_block * b;
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d low = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(first)]));
    const __m256d high = _mm256_andnot_pd(sign, _mm256_loadu_pd(&xr[at(first + 4)]));
    _mm256_storeu_pd(&m.abs[at(first)], low);
    _mm256_storeu_pd(&m.abs[at(first + 4)], high);
    const __m256d lanes = _mm256_max_pd(high, _mm256_max_pd(low, _mm256_setzero_pd()));
    const __m128d half =
        _mm_max_pd(_mm256_extractf128_pd(lanes, 1), _mm256_castpd256_pd128(lanes));
    m.block_max[at(b)] = _mm_cvtsd_f64(_mm_max_sd(_mm_unpackhi_pd(half, half), half));
}
#endif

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
    for (int n = 0; n < short_quant_entries; ++n) t.short_quant32[at(n)] = t.short_quant[at(n)];
    for (int k = 0; k < short_threshold_entries; ++k) {
        t.short_threshold[at(k)] = std::pow(k + 0.5846, 4.0 / 3.0);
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
    gi.count1table_select = count1_table_for(bits_a, bits_b, to_int(gi.count1));
    return std::min(bits_a, bits_b);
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

void select_tables(const granule_quantized& ix, granule_info& gi) {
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

int count_granule_bits(const granule_quantized& stored, granule_info& gi, const sfb_table& bounds) {
    granule_quantized coded;
    const granule_quantized& ix = is_short_block(gi) ? coded : stored;
    if (is_short_block(gi)) short_block_order(stored, bounds, coded);
    split_regions(ix, gi);
    if (max_abs_quantized(ix, 0, granule_lines) > step_search_max_value) return hopeless_bits;
    const int count1 = count1_bits(ix, gi);
    subdivide_big_values(gi, bounds);
    select_tables(ix, gi);
    return count1 + big_values_bits(ix, gi);
}

void prepare_magnitudes(const granule_spectrum& xr, granule_magnitudes& m) {
    for (int b = 0; b < magnitude_blocks; ++b) prepare_block(xr, m, b);
    prepare_tails(m);
    forget_quantized(m);
}

void prepare_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) {
        for (int b = 0; b < magnitude_blocks; ++b) prepare_block_wide(xr, m, b);
        prepare_tails(m);
        forget_quantized(m);
        return;
    }
#else
    (void)t;
#endif
    prepare_magnitudes(xr, m);
}

void forget_quantized(granule_magnitudes& m) {
    m.zero_from = granule_lines;
    m.counted_granule = nullptr;
}

void refresh_magnitudes(const granule_spectrum& xr, granule_magnitudes& m,
                        const std::array<bool, magnitude_blocks>& changed) {
    // Eight flags at a time: groups without a change are passed over at once.
    static_assert(magnitude_blocks % 8 == 0 && sizeof(bool) == 1);
    for (int g = 0; g < magnitude_blocks; g += 8) {
        std::uint64_t flags = 0;
        std::memcpy(&flags, &changed[at(g)], sizeof flags);
        if (flags == 0) continue;
        for (int b = g; b < g + 8; ++b) {
            if (changed[at(b)]) prepare_block(xr, m, b);
        }
    }
    prepare_tails(m);
    m.counted_granule = nullptr;
}

void refresh_magnitudes(const quantizer_tables& t, const granule_spectrum& xr,
                        granule_magnitudes& m, const std::array<bool, magnitude_blocks>& changed) {
#if QUAVER_HAS_AVX2_PATHS
    if (t.wide_vectors) {
        for (int b = 0; b < magnitude_blocks; ++b) {
            if (changed[at(b)]) prepare_block_wide(xr, m, b);
        }
        prepare_tails(m);
        m.counted_granule = nullptr;
        return;
    }
#else
    (void)t;
#endif
    refresh_magnitudes(xr, m, changed);
}

int max_quantized(const quantizer_tables& t, const granule_magnitudes& m, const granule_info& gi) {
    if (!is_short_block(gi)) {
        return long_quantize(t, m.tail_max[0] * (1.0 / pow2_quarter(t, gi.quant_step / 4.0)));
    }
    if (gi.subblock_gain[0] == gi.subblock_gain[1] && gi.subblock_gain[1] == gi.subblock_gain[2]) {
        // One divisor for all three windows.
        const double step = gi.quant_step + 8.0 * gi.subblock_gain[0];
        return short_quantize(t, m.tail_max[0] / pow2_quarter(t, step / 4.0));
    }
    int largest = 0;
    for (int w = 0; w < 3; ++w) {
        const double step = gi.quant_step + 8.0 * gi.subblock_gain[at(w)];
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
    write_zeros(t, ix, zero_start, m.zero_from);
    m.zero_from = zero_start;

    // count1_bits of the quadruples, each value 0 or 1.
    const double one_from = smallest_reaching(inverse, long_thresholds[0]);
    const std::uint32_t quads = quad_region_bits(t, m, ix, big_end, zero_start, one_from);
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
        const int largest = quantize_long_lines(t, m, ix, begin, end, inverse, one_from);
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
