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

// The complex values of the fast long transform, one lane per subband.
template <class V>
struct complex_lanes {
    V re;
    V im;
};

// a0 + a1 w^k + a2 w^2k, k = 0, 1, 2, w = exp(-2πi/3); half_root3 = √3/2.
template <class V>
[[gnu::always_inline]] inline void dft3(complex_lanes<V>& a0, complex_lanes<V>& a1, complex_lanes<V>& a2,
                               V half_root3) {
    const V sum_re = a1.re + a2.re;
    const V sum_im = a1.im + a2.im;
    const V dif_re = a1.re - a2.re;
    const V dif_im = a1.im - a2.im;
    const V mid_re = a0.re - splat<V>(0.5) * sum_re;
    const V mid_im = a0.im - splat<V>(0.5) * sum_im;
    a0.re = a0.re + sum_re;
    a0.im = a0.im + sum_im;
    const V rot_re = half_root3 * dif_im;  // -i √3/2 (a1 - a2)
    const V rot_im = half_root3 * dif_re;
    a1.re = mid_re + rot_re;
    a1.im = mid_im - rot_im;
    a2.re = mid_re - rot_re;
    a2.im = mid_im + rot_im;
}

// a · (c - i s).
template <class V>
[[gnu::always_inline]] inline complex_lanes<V> rotate(complex_lanes<V> a, V c, V s) {
    return {a.re * c + a.im * s, a.im * c - a.re * s};
}

// All 32 subbands of a long block of type block_type, W subbands at a time,
// one in each lane: the MDCT as a DCT-IV of 18 folded inputs, the DCT-IV by a
// 9-point complex DFT (three by three) between two rotations
// (mdct_state::fold_*): z[k] = window[k] in(k); u[j] = -(z[26 - j] + z[27 + j])
// and u[9 + j] = z[j] - z[17 - j] for j < 9; v[q] = (u[2q] + i u[17 - 2q]) ·
// pre(q); V = DFT9(v); D[k] = V[k] · post(k); line 2k = Re D[k], line 17 - 2k =
// -Im D[k].
template <class V>
inline void long_granule(const mdct_state& m, int block_type,
                         const array2<double, 18, 32>& previous,
                         const array2<double, 18, 32>& current, std::array<double, 576>& lines) {
    constexpr int w = lane_count<V>;
    const std::array<double, 36>& window = m.mdct_window[block_type];
    const V half_root3 = splat<V>(m.half_root3);
    for (int sb0 = 0; sb0 < 32; sb0 += w) {
        const auto z = [&](int k) {
            return (k < 18 ? load<V>(&previous[k][sb0]) : load<V>(&current[k - 18][sb0])) *
                   splat<V>(window[k]);
        };
        std::array<V, 18> u;
        for (int j = 0; j < 9; ++j) {
            u[j] = -(z(26 - j) + z(27 + j));
            u[9 + j] = z(j) - z(17 - j);
        }
        std::array<complex_lanes<V>, 9> v;
        for (int q = 0; q < 9; ++q) {
            v[q] = rotate<V>({u[2 * q], u[17 - 2 * q]}, splat<V>(m.pre_cos[q]),
                             splat<V>(m.pre_sin[q]));
        }
        // Three DFTs of v[q], v[q + 3], v[q + 6]; then the twiddles
        // exp(-2πi q k1 / 9) of v[3 k1 + q]; then three DFTs of v[3 k1 ..
        // 3 k1 + 2], which leaves DFT9(v)[k1 + 3 k2] in v[3 k1 + k2].
        for (int q = 0; q < 3; ++q) dft3<V>(v[q], v[q + 3], v[q + 6], half_root3);
        v[4] = rotate<V>(v[4], splat<V>(m.twiddle9_cos[1]), splat<V>(m.twiddle9_sin[1]));
        v[5] = rotate<V>(v[5], splat<V>(m.twiddle9_cos[2]), splat<V>(m.twiddle9_sin[2]));
        v[7] = rotate<V>(v[7], splat<V>(m.twiddle9_cos[2]), splat<V>(m.twiddle9_sin[2]));
        v[8] = rotate<V>(v[8], splat<V>(m.twiddle9_cos[4]), splat<V>(m.twiddle9_sin[4]));
        for (int k1 = 0; k1 < 3; ++k1) dft3<V>(v[3 * k1], v[3 * k1 + 1], v[3 * k1 + 2], half_root3);
        std::array<V, 18> x;
        for (int k = 0; k < 9; ++k) {
            const complex_lanes<V> d = rotate<V>(v[3 * (k % 3) + k / 3], splat<V>(m.post_cos[k]),
                                                 splat<V>(m.post_sin[k]));
            x[2 * k] = d.re;
            x[17 - 2 * k] = -d.im;
        }
        for (int lane = 0; lane < w; ++lane) {
            double* out = lines.data() + 18 * (sb0 + lane);
            for (int n = 0; n < 18; ++n) out[n] = x[n][lane];
        }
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
        case 1:
        case 3:
            long_granule<V>(m, block_type, previous, current, lines);
            break;
        default:
            short_granule<V>(m, previous, current, lines);
            return;
    }
    reduce_aliases<V>(m, lines);
}

}  // namespace
}  // namespace quaver
