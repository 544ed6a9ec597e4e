// The transform kernels written once for any lane width V (double2, double4):
// included by transform_kernels.cpp and transform_kernels_avx2.cpp only, each
// instantiating them for its own instruction set. Every lane computes what its
// output has in the plain twins (tests/reference/plain_transforms.cpp),
// operation by operation in the same order, so every width gives the same bits.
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

// out[i] = the sum over k < n of a[k] cos((2i + 1)kπ/(2n)), i < n (n a power
// of 2): the even terms by the same transform of half the size, the odd ones
// by it over b[m] = a[2m + 1] + a[2m - 1] (a[-1] = -0, which adds nothing)
// and then times scales[n/2 - 1 + i] = 1/(2 cos((2i + 1)π/(2n))), as
// 2 cos θ cos((2m + 1)θ) = cos((2m + 2)θ) + cos(2mθ); then out[i] = e[i] + t[i]
// and out[n - 1 - i] = e[i] - t[i]. Halves of at least one vector take W
// elements a step, smaller ones one; every element takes the same operations.
template <class V, int n>
[[gnu::always_inline]] inline void dct3(const double* a, double* out, const double* scales) {
    constexpr int w = lane_count<V>;
    constexpr int h = n / 2;
    if constexpr (n == 1) {
        out[0] = a[0];
    } else if constexpr (h < w) {
        std::array<double, h> even, odd, e, o;
        for (int m = 0; m < h; ++m) even[m] = a[2 * m];
        odd[0] = a[1] + -0.0;
        for (int m = 1; m < h; ++m) odd[m] = a[2 * m + 1] + a[2 * m - 1];
        dct3<V, h>(even.data(), e.data(), scales);
        dct3<V, h>(odd.data(), o.data(), scales);
        const double* scale = scales + h - 1;
        for (int i = 0; i < h; ++i) {
            const double t = o[i] * scale[i];
            out[i] = e[i] + t;
            out[n - 1 - i] = e[i] - t;
        }
    } else {
        std::array<double, h> even, odd, e, o;
        std::array<double, h + 1> odd_after;  // a[-1], a[1], a[3], ...
        odd_after[0] = -0.0;
        for (int m = 0; m < h; m += w) {
            const V v0 = load<V>(a + 2 * m);
            const V v1 = load<V>(a + 2 * m + w);
            if constexpr (w == 2) {
                store(&even[m], __builtin_shufflevector(v0, v1, 0, 2));
                store(&odd_after[m + 1], __builtin_shufflevector(v0, v1, 1, 3));
            } else {
                store(&even[m], __builtin_shufflevector(v0, v1, 0, 2, 4, 6));
                store(&odd_after[m + 1], __builtin_shufflevector(v0, v1, 1, 3, 5, 7));
            }
        }
        for (int m = 0; m < h; m += w) {
            store(&odd[m], load<V>(&odd_after[m + 1]) + load<V>(&odd_after[m]));
        }
        dct3<V, h>(even.data(), e.data(), scales);
        dct3<V, h>(odd.data(), o.data(), scales);
        const double* scale = scales + h - 1;
        for (int i = 0; i < h; i += w) {
            const V t = load<V>(&o[i]) * load<V>(scale + i);
            const V ev = load<V>(&e[i]);
            store(out + i, ev + t);
            store(out + n - w - i, reversed(ev - t));
        }
    }
}

// The matrixing of the 64 partial sums: out[i] = the sum over k of
// cos((2i + 1)(16 - k)π/64) y[k], which the symmetries of the cosines fold to
// a 32-point dct3 of a[0] = y[16], a[k] = y[16 - k] + y[16 + k] (k = 1..16),
// a[k] = y[16 + k] - y[80 - k] (k = 17..31).
template <class V>
inline void matrix_fast(const filterbank_state& fb, const std::array<double, 64>& y,
                        std::array<double, 32>& out) {
    std::array<double, 32> a;
    a[0] = y[16];
    for (int k = 1; k <= 16; ++k) a[k] = y[16 - k] + y[16 + k];
    for (int k = 17; k < 32; ++k) a[k] = y[16 + k] - y[80 - k];
    dct3<V, 32>(a.data(), out.data(), fb.dct_scales.data());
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
// (mdct_state::pre_*, twiddle9_*, post_*): z[k] = window[k] in(k); u[j] = -(z[26 - j] + z[27 + j])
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
