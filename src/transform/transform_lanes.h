// The transform kernels written once for any lane width V (double2, double4):
// included by transform_kernels.cpp and transform_kernels_avx2.cpp only, each
// instantiating them for its own instruction set. Every lane computes the sum
// its output has in the plain loops (tests/reference/plain_transforms.cpp),
// term by term in the same order, so every width gives the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/lanes.h"
#include "transform/filterbank.h"
#include "transform/mdct.h"

namespace quaver {
namespace {

using short8 = std::int16_t __attribute__((vector_size(16)));

constexpr double sample_scale = 3.0517578e-05;  // 1/32768 to eight digits: 16-bit range to about ±1

// ring[o + 31 - i] = pos[i] / 32768 for the 32 samples at pos, the newest at
// the returned offset o; the channel's offset moves down by 32. Eight samples
// a step, widened to 32 bits and converted to double (exactly).
template <class V>
inline int push_samples(filterbank_state& fb, const std::int16_t* pos, int ch) {
    constexpr int w = lane_count<V>;
    double* ring = fb.filter_fifo[ch].data();
    const int o = fb.fifo_offset[ch];
    const V scale = splat<V>(sample_scale);
    // Samples i..i+3 in v, to ring[o + 31 - i] down to ring[o + 28 - i].
    const auto put = [&](int4 v, int i) {
        if constexpr (w == 2) {
            const double4 x =
                __builtin_convertvector(__builtin_shufflevector(v, v, 1, 0, 3, 2), double4);
            store(ring + o + 30 - i, __builtin_shufflevector(x, x, 0, 1) * scale);
            store(ring + o + 28 - i, __builtin_shufflevector(x, x, 2, 3) * scale);
        } else {
            store(ring + o + 28 - i,
                  __builtin_convertvector(__builtin_shufflevector(v, v, 3, 2, 1, 0), V) * scale);
        }
    };
    for (int i = 0; i < 32; i += 8) {
        // Each sample doubled into a 32-bit lane, shifted down with its sign.
        short8 s;
        std::memcpy(&s, pos + i, sizeof s);
        put(bit_cast<int4>(__builtin_shufflevector(s, s, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16, i);
        put(bit_cast<int4>(__builtin_shufflevector(s, s, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16, i + 4);
    }
    fb.fifo_offset[ch] = (o + 512 - 32) & 511;
    return o;
}

// y[i] = the sum over j of ring[(o + i + 64j) mod 512] × C[i + 64j], in order
// of j, 8W neighbouring i at a time; window is C (analysis_window). A block
// never crosses the end of the ring, o being a multiple of 32.
template <class V>
inline void partial_sums(const std::array<double, 512>& ring, int o, const double* window,
                         std::array<double, 64>& y) {
    constexpr int w = lane_count<V>;
#pragma GCC unroll 1
    for (int h = 0; h < 64; h += 32) {
        // Where the 32 terms of each j for y[h..h+31] start in the ring.
        std::array<const double*, 8> row;
        for (int j = 0; j < 8; ++j) row[j] = ring.data() + ((o + h + 64 * j) & 511);
#pragma GCC unroll 1
        for (int b = 0; b < 32; b += 8 * w) {
            std::array<V, 8> sum;
            const double* c = window + h + b;
            for (int p = 0; p < 8; ++p) sum[p] = load<V>(row[0] + b + w * p) * load<V>(c + w * p);
#pragma GCC unroll 7
            for (int j = 1; j < 8; ++j) {
                for (int p = 0; p < 8; ++p) {
                    sum[p] += load<V>(row[j] + b + w * p) * load<V>(c + 64 * j + w * p);
                }
            }
            for (int p = 0; p < 8; ++p) store(&y[h + b + w * p], sum[p]);
        }
    }
}

// The matrix is symmetric about k = 16 and antisymmetric about k = 48, where
// its entries are 1 and 0: the 64 partial sums fold into the 31 that the
// matrixing multiplies (k = 0..15, then 33..47).
inline void fold_partial_sums(const std::array<double, 64>& y, std::array<double, 31>& folded) {
    for (int k = 0; k < 16; ++k) folded[k] = y[k] + y[32 - k];
    for (int j = 0; j < 15; ++j) folded[16 + j] = y[33 + j] - y[63 - j];
}

// out[i] = y[16] + the sum over the 31 folded columns c of folded[c] × M[i][k(c)],
// in column order, 8W outputs at a time; the form for any matrix.
template <class V>
inline void matrix_any_rows(const filterbank_state& fb, double y16,
                            const std::array<double, 31>& folded, std::array<double, 32>& out) {
    constexpr int w = lane_count<V>;
    for (int i0 = 0; i0 < 32; i0 += 8 * w) {
        std::array<V, 8> sum;
        for (V& s : sum) s = splat<V>(y16);
        for (int k = 0; k < 31; ++k) {
            const V f = splat<V>(folded[k]);
            const double* column = fb.matrix_columns[k].data() + i0;
            for (int p = 0; p < 8; ++p) sum[p] += f * load<V>(column + w * p);
        }
        for (int p = 0; p < 8; ++p) store(&out[i0 + w * p], sum[p]);
    }
}

// All 32 subbands of a long block whose terms run from first to last:
// lines[18 sb + n] = the sum over k of long_terms[k][n] × in(k), in order of k,
// in(k) the subband's sample k of previous (k < 18) or k - 18 of current. The
// terms outside [first, last) have a zero window; they would add a zero to a
// sum that cannot be -0 and are left out. Groups of six terms (the block types'
// ranges start and end at multiples of 6) are known when compiling.
template <class V, int first, int last>
inline void long_granule(const array2<double, 36, 20>& terms,
                         const array2<double, 18, 32>& previous,
                         const array2<double, 18, 32>& current, std::array<double, 576>& lines) {
    static_assert(first % 6 == 0 && first < 18 && last % 6 == 0 && last > 18);
    constexpr int w = lane_count<V>;
    constexpr int groups = (18 + w - 1) / w;  // the last one padded by the zero terms 18, 19
    for (int sb = 0; sb < 32; ++sb) {
        std::array<V, groups> sum;
        for (V& s : sum) s = splat<V>(0.0);
#pragma GCC unroll 1
        for (int k0 = first; k0 < 18; k0 += 6) {  // unrolled further, the inputs are spilled
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const V x = splat<V>(previous[k0 + j][sb]);
                for (int p = 0; p < groups; ++p) sum[p] += load<V>(&terms[k0 + j][w * p]) * x;
            }
        }
#pragma GCC unroll 1
        for (int k0 = 18; k0 < last; k0 += 6) {
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const V x = splat<V>(current[k0 - 18 + j][sb]);
                for (int p = 0; p < groups; ++p) sum[p] += load<V>(&terms[k0 + j][w * p]) * x;
            }
        }
        double* out = lines.data() + 18 * sb;
        for (int p = 0; p < 18 / w; ++p) store(out + w * p, sum[p]);
        if constexpr (18 % w != 0) store_first<18 % w>(out + w * (18 / w), sum[groups - 1]);
    }
}

// All 32 subbands of a short block: three overlapping 12-point windows over
// in(6 + 6w .. 17 + 6w); line n of window w goes to element 3n + w.
template <class V>
inline void short_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                          const array2<double, 18, 32>& current, std::array<double, 576>& lines) {
    constexpr int w = lane_count<V>;
    constexpr int groups = (6 + w - 1) / w;  // the last one padded by the zero terms 6, 7
    for (int sb = 0; sb < 32; ++sb) {
        double* out = lines.data() + 18 * sb;
#pragma GCC unroll 3
        for (int win = 0; win < 3; ++win) {
            std::array<V, groups> sum;
            for (V& s : sum) s = splat<V>(0.0);
#pragma GCC unroll 12
            for (int k = 0; k < 12; ++k) {
                const int t = 6 + 6 * win + k;
                const V x = splat<V>(t < 18 ? previous[t][sb] : current[t - 18][sb]);
                for (int p = 0; p < groups; ++p) sum[p] += load<V>(&m.short_terms[k][w * p]) * x;
            }
            for (int p = 0; p < groups; ++p) {
                for (int lane = 0; lane < w && w * p + lane < 6; ++lane) {
                    out[3 * (w * p + lane) + win] = sum[p][lane];
                }
            }
        }
    }
}

// The frequency inversion of the odd subbands in the odd time slots.
inline void invert_odd_subbands(array2<double, 18, 32>& current) {
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 1; sb < 32; sb += 2) current[k][sb] = -current[k][sb];
    }
}

// The alias-reduction butterflies between neighbouring subbands of a long
// block. Each pair of lines takes part in one butterfly only, so their order
// does not matter: butterflies i..i+W-1 of a subband pair go together, the
// upper lines 17-i-(W-1)..17-i read and written in reverse lane order.
template <class V>
inline void reduce_aliases(const mdct_state& m, std::array<double, 576>& lines) {
    constexpr int w = lane_count<V>;
    std::array<V, 8 / w> cs;
    std::array<V, 8 / w> ca;
    for (int q = 0; q < 8 / w; ++q) {
        cs[q] = load<V>(&m.alias_cs[w * q]);
        ca[q] = load<V>(&m.alias_ca[w * q]);
    }
    for (int sb = 0; sb < 31; ++sb) {
        for (int q = 0; q < 8 / w; ++q) {
            double* upper = lines.data() + 18 * sb + 18 - w - w * q;
            double* lower = lines.data() + 18 * (sb + 1) + w * q;
            const V a = reversed(load<V>(upper));
            const V b = load<V>(lower);
            const V new_upper = a * cs[q] + b * ca[q];
            store(lower, b * cs[q] - a * ca[q]);
            store(upper, reversed(new_upper));
        }
    }
}

// transform_kernels::mdct_granule.
template <class V>
void mdct_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                  array2<double, 18, 32>& current, std::array<double, 576>& lines, int block_type) {
    invert_odd_subbands(current);
    switch (block_type) {
        case 0:
            long_granule<V, long_term_range[0][0], long_term_range[0][1]>(m.long_terms[0], previous,
                                                                          current, lines);
            break;
        case 1:
            long_granule<V, long_term_range[1][0], long_term_range[1][1]>(m.long_terms[1], previous,
                                                                          current, lines);
            break;
        case 3:
            long_granule<V, long_term_range[3][0], long_term_range[3][1]>(m.long_terms[3], previous,
                                                                          current, lines);
            break;
        default:
            short_granule<V>(m, previous, current, lines);
            return;
    }
    reduce_aliases<V>(m, lines);
}

}  // namespace
}  // namespace quaver
