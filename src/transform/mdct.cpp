// MDCT of the Layer III hybrid filterbank (ISO/IEC 11172-3, Annex C, C.1.5.3):
// 36-point transforms for long blocks, three 12-point transforms for short
// blocks, the four window shapes of the block types, and the alias-reduction
// butterflies with the coefficients of Table B.9.
#include "transform/mdct.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/lanes.h"

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;  // the value the analysis transforms use

// Alias-reduction coefficients c[i] of ISO/IEC 11172-3 Table B.9.
constexpr std::array<double, 8> alias_c = {-0.6,   -0.535, -0.33,   -0.185,
                                           -0.095, -0.041, -0.0142, -0.0037};

// mdct_block of the 36 inputs previous[0], previous[stride], ... (18 of the
// previous granule), then current[0], current[stride], ... (18 of this one).
void mdct_columns(const mdct_state& m, const double* previous, const double* current, int stride,
                  double* out, int block_type) {
    assert(block_type >= 0 && block_type <= 3);
    const auto in = [=](int k) { return k < 18 ? previous[k * stride] : current[(k - 18) * stride]; };
    if (block_type != 2) {
        // out[n] = the sum over k of (window[k] × cosine[n][k]) × in[k], added in
        // order of k from 0; two outputs per lane pair. The terms where the
        // window is 0 add a zero to a sum that cannot be -0 and are left out.
        const auto& terms = m.long_terms[block_type];
        std::array<double2, 9> sum;
        for (double2& s : sum) s = splat2(0.0);
        for (int k = m.first_term[block_type]; k < m.last_term[block_type]; ++k) {
            const double2 x = splat2(in(k));
            for (int p = 0; p < 9; ++p) sum[p] += load2(&terms[k][2 * p]) * x;
        }
        for (int p = 0; p < 9; ++p) store2(out + 2 * p, sum[p]);
        return;
    }
    // Three overlapping short windows starting at in[6], in[12] and in[18];
    // line n of window w goes to element 3n + w.
    for (int w = 0; w < 3; ++w) {
        std::array<double2, 3> sum;
        for (double2& s : sum) s = splat2(0.0);
        for (int k = 0; k < 12; ++k) {
            const double2 x = splat2(in(6 + 6 * w + k));
            for (int p = 0; p < 3; ++p) sum[p] += load2(&m.short_terms[k][2 * p]) * x;
        }
        for (int p = 0; p < 3; ++p) {
            out[3 * (2 * p) + w] = sum[p][0];
            out[3 * (2 * p + 1) + w] = sum[p][1];
        }
    }
}

// All 32 subbands of a long block whose terms run from first to last, with
// two lanes: the sums of mdct_columns, in groups of six terms (the block
// types' ranges start and end at multiples of 6) known when compiling.
template <int first, int last>
void long_granule(const array2<double, 36, 20>& terms, const array2<double, 18, 32>& previous,
                  const array2<double, 18, 32>& current, std::array<double, 576>& lines) {
    static_assert(first % 6 == 0 && first < 18 && last % 6 == 0 && last > 18);
    for (int sb = 0; sb < 32; ++sb) {
        std::array<double2, 9> sum;
        for (double2& s : sum) s = splat2(0.0);
#pragma GCC unroll 1
        for (int k0 = first; k0 < 18; k0 += 6) {
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const double2 x = splat2(previous[k0 + j][sb]);
                for (int p = 0; p < 9; ++p) sum[p] += load2(&terms[k0 + j][2 * p]) * x;
            }
        }
#pragma GCC unroll 1
        for (int k0 = 18; k0 < last; k0 += 6) {
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const double2 x = splat2(current[k0 - 18 + j][sb]);
                for (int p = 0; p < 9; ++p) sum[p] += load2(&terms[k0 + j][2 * p]) * x;
            }
        }
        for (int p = 0; p < 9; ++p) store2(lines.data() + 18 * sb + 2 * p, sum[p]);
    }
}

// All 32 subbands of a short block with two lanes, each window as in
// mdct_columns.
void short_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                   const array2<double, 18, 32>& current, std::array<double, 576>& lines) {
    for (int sb = 0; sb < 32; ++sb) {
        double* out = lines.data() + 18 * sb;
#pragma GCC unroll 3
        for (int w = 0; w < 3; ++w) {
            std::array<double2, 3> sum;
            for (double2& s : sum) s = splat2(0.0);
#pragma GCC unroll 12
            for (int k = 0; k < 12; ++k) {
                const int t = 6 + 6 * w + k;
                const double2 x = splat2(t < 18 ? previous[t][sb] : current[t - 18][sb]);
                for (int p = 0; p < 3; ++p) sum[p] += load2(&m.short_terms[k][2 * p]) * x;
            }
            for (int p = 0; p < 3; ++p) {
                out[3 * (2 * p) + w] = sum[p][0];
                out[3 * (2 * p + 1) + w] = sum[p][1];
            }
        }
    }
}

// One granule of one channel with two lanes. Kept out of mdct_transform, whose
// four-lane path then keeps its registers.
[[gnu::noinline]] void mdct_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                                    const array2<double, 18, 32>& current,
                                    std::array<double, 576>& lines, int block_type) {
    if (block_type != 2) {
        const auto& terms = m.long_terms[block_type];
        const int first = m.first_term[block_type];
        const int last = m.last_term[block_type];
        if (first == 0 && last == 36) {
            long_granule<0, 36>(terms, previous, current, lines);
            return;
        }
        if (first == 0 && last == 30) {
            long_granule<0, 30>(terms, previous, current, lines);
            return;
        }
        if (first == 6 && last == 36) {
            long_granule<6, 36>(terms, previous, current, lines);
            return;
        }
    } else {
        short_granule(m, previous, current, lines);
        return;
    }
    for (int sb = 0; sb < 32; ++sb) {
        mdct_columns(m, &previous[0][sb], &current[0][sb], 32, lines.data() + 18 * sb, block_type);
    }
}

// The frequency inversion of the odd subbands in the odd time slots.
void invert_odd_subbands(array2<double, 18, 32>& current) {
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 1; sb < 32; sb += 2) current[k][sb] = -current[k][sb];
    }
}

// The alias-reduction butterflies between neighbouring subbands of a long
// block. Each pair of lines takes part in one butterfly only, so their order
// does not matter: butterflies i and i+1 of a subband pair go together, the
// upper lines 16-i, 17-i read and written in reverse lane order.
void reduce_aliases(const mdct_state& m, std::array<double, 576>& lines) {
    std::array<double2, 4> cs;
    std::array<double2, 4> ca;
    for (int q = 0; q < 4; ++q) {
        cs[q] = load2(&m.alias_cs[2 * q]);
        ca[q] = load2(&m.alias_ca[2 * q]);
    }
    for (int sb = 0; sb < 31; ++sb) {
        for (int q = 0; q < 4; ++q) {
            double* upper = lines.data() + 18 * sb + 16 - 2 * q;
            double* lower = lines.data() + 18 * (sb + 1) + 2 * q;
            const double2 u = load2(upper);
            const double2 a = __builtin_shufflevector(u, u, 1, 0);
            const double2 b = load2(lower);
            const double2 new_upper = a * cs[q] + b * ca[q];
            store2(lower, b * cs[q] - a * ca[q]);
            store2(upper, __builtin_shufflevector(new_upper, new_upper, 1, 0));
        }
    }
}

#if QUAVER_HAS_AVX2_PATHS
// mdct_columns with four lanes: the same sums, each in the same order.
template <int stride>
QUAVER_TARGET_AVX2 void mdct_columns_wide(const mdct_state& m, const double* previous,
                                          const double* current, double* out, int block_type) {
    assert(block_type >= 0 && block_type <= 3);
    if (block_type != 2) {
        // Outputs 0..17 in five lane groups, the last two lanes unused.
        const auto& terms = m.long_terms[block_type];
        std::array<double4, 5> sum;
        for (double4& s : sum) s = splat4d(0.0);
        for (int k = m.first_term[block_type]; k < m.last_term[block_type]; ++k) {
            const double4 x = splat4d(k < 18 ? previous[k * stride] : current[(k - 18) * stride]);
            for (int p = 0; p < 5; ++p) sum[p] += load4d(&terms[k][4 * p]) * x;
        }
        for (int p = 0; p < 4; ++p) store4d(out + 4 * p, sum[p]);
        store2(out + 16, __builtin_shufflevector(sum[4], sum[4], 0, 1));
        return;
    }
    // Window w takes inputs 6 + 6w .. 17 + 6w.
    for (int w = 0; w < 3; ++w) {
        double4 low = splat4d(0.0);
        double4 high = splat4d(0.0);  // lanes 2 and 3 unused
        for (int k = 0; k < 12; ++k) {
            const int t = 6 + 6 * w + k;
            const double4 x = splat4d(t < 18 ? previous[t * stride] : current[(t - 18) * stride]);
            low += load4d(&m.short_terms[k][0]) * x;
            high += load4d(&m.short_terms[k][4]) * x;
        }
        for (int n = 0; n < 4; ++n) out[3 * n + w] = low[n];
        out[3 * 4 + w] = high[0];
        out[3 * 5 + w] = high[1];
    }
}

// All 32 subbands of a long block whose terms run from first to last: the
// sums of mdct_columns_wide, in groups of six terms (the block types' ranges
// start and end at multiples of 6) known when compiling.
template <int first, int last>
QUAVER_TARGET_AVX2 void long_granule_wide(const array2<double, 36, 20>& terms,
                                          const array2<double, 18, 32>& previous,
                                          const array2<double, 18, 32>& current,
                                          std::array<double, 576>& lines) {
    static_assert(first % 6 == 0 && first < 18 && last % 6 == 0 && last > 18);
    for (int sb = 0; sb < 32; ++sb) {
        std::array<double4, 5> sum;
        for (double4& s : sum) s = splat4d(0.0);
#pragma GCC unroll 1
        for (int k0 = first; k0 < 18; k0 += 6) {  // unrolled further, the inputs are spilled
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const double4 x = splat4d(previous[k0 + j][sb]);
                for (int p = 0; p < 5; ++p) sum[p] += load4d(&terms[k0 + j][4 * p]) * x;
            }
        }
#pragma GCC unroll 1
        for (int k0 = 18; k0 < last; k0 += 6) {
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                const double4 x = splat4d(current[k0 - 18 + j][sb]);
                for (int p = 0; p < 5; ++p) sum[p] += load4d(&terms[k0 + j][4 * p]) * x;
            }
        }
        double* out = lines.data() + 18 * sb;
        for (int p = 0; p < 4; ++p) store4d(out + 4 * p, sum[p]);
        store2(out + 16, __builtin_shufflevector(sum[4], sum[4], 0, 1));
    }
}

// All 32 subbands of a short block, each window as in mdct_columns_wide.
QUAVER_TARGET_AVX2 void short_granule_wide(const mdct_state& m,
                                           const array2<double, 18, 32>& previous,
                                           const array2<double, 18, 32>& current,
                                           std::array<double, 576>& lines) {
    for (int sb = 0; sb < 32; ++sb) {
        double* out = lines.data() + 18 * sb;
        for (int w = 0; w < 3; ++w) {
            double4 low = splat4d(0.0);
            double4 high = splat4d(0.0);  // lanes 2 and 3 unused
#pragma GCC unroll 12
            for (int k = 0; k < 12; ++k) {
                const int t = 6 + 6 * w + k;
                const double4 x = splat4d(t < 18 ? previous[t][sb] : current[t - 18][sb]);
                low += load4d(&m.short_terms[k][0]) * x;
                high += load4d(&m.short_terms[k][4]) * x;
            }
            for (int n = 0; n < 4; ++n) out[3 * n + w] = low[n];
            out[3 * 4 + w] = high[0];
            out[3 * 5 + w] = high[1];
        }
    }
}

// One granule of one channel with four lanes.
QUAVER_TARGET_AVX2 void mdct_granule_wide(const mdct_state& m,
                                          const array2<double, 18, 32>& previous,
                                          const array2<double, 18, 32>& current,
                                          std::array<double, 576>& lines, int block_type) {
    if (block_type == 2) {
        short_granule_wide(m, previous, current, lines);
        return;
    }
    const auto& terms = m.long_terms[block_type];
    const int first = m.first_term[block_type];
    const int last = m.last_term[block_type];
    if (first == 0 && last == 36) {
        long_granule_wide<0, 36>(terms, previous, current, lines);
    } else if (first == 0 && last == 30) {
        long_granule_wide<0, 30>(terms, previous, current, lines);
    } else if (first == 6 && last == 36) {
        long_granule_wide<6, 36>(terms, previous, current, lines);
    } else {
        for (int sb = 0; sb < 32; ++sb) {
            mdct_columns_wide<32>(m, &previous[0][sb], &current[0][sb], lines.data() + 18 * sb,
                                  block_type);
        }
    }
}

// invert_odd_subbands: the sign bits of the odd lanes flipped, as negation does.
QUAVER_TARGET_AVX2 void invert_odd_subbands_wide(array2<double, 18, 32>& current) {
    using bits4 = std::uint64_t __attribute__((vector_size(32)));
    const std::uint64_t sign = std::uint64_t{1} << 63;
    const bits4 odd_signs = {0, sign, 0, sign};
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 0; sb < 32; sb += 4) {
            bits4 v;
            std::memcpy(&v, &current[k][sb], sizeof v);
            v ^= odd_signs;
            std::memcpy(&current[k][sb], &v, sizeof v);
        }
    }
}

// Butterflies i..i+3 of each subband pair at once: the upper lines 17-i-3..17-i
// are read and written in reverse lane order.
QUAVER_TARGET_AVX2 void reduce_aliases_wide(const mdct_state& m, std::array<double, 576>& lines) {
    for (int sb = 0; sb < 31; ++sb) {
        for (int i = 0; i < 8; i += 4) {
            double* upper = lines.data() + 18 * sb + 14 - i;
            double* lower = lines.data() + 18 * (sb + 1) + i;
            const double4 u = load4d(upper);
            const double4 a = __builtin_shufflevector(u, u, 3, 2, 1, 0);
            const double4 b = load4d(lower);
            const double4 cs = load4d(&m.alias_cs[i]);
            const double4 ca = load4d(&m.alias_ca[i]);
            const double4 new_upper = a * cs + b * ca;
            store4d(lower, b * cs - a * ca);
            store4d(upper, __builtin_shufflevector(new_upper, new_upper, 3, 2, 1, 0));
        }
    }
}
#endif

}  // namespace

void mdct_init(mdct_state& m, bool wide_vectors) {
    m.wide_vectors = QUAVER_HAS_AVX2_PATHS && wide_vectors;
    auto& w = m.mdct_window;
    for (int i = 0; i < 36; ++i) w[0][i] = std::sin((i + 0.5) * (pi / 36.0));

    // Start block: long rise, flat top, short fall, then zeros.
    for (int i = 0; i < 18; ++i) w[1][i] = w[0][i];
    for (int i = 18; i < 24; ++i) w[1][i] = 1.0;
    for (int i = 24; i < 30; ++i) w[1][i] = std::sin(((i + 0.5) - 18.0) * (pi / 12.0));
    for (int i = 30; i < 36; ++i) w[1][i] = 0.0;

    // Short block: one 12-point window; entries 12..35 are unused.
    for (int i = 0; i < 12; ++i) w[2][i] = std::sin((i + 0.5) * (pi / 12.0));
    for (int i = 12; i < 36; ++i) w[2][i] = 0.0;

    // Stop block: the start block reversed in time.
    for (int i = 0; i < 6; ++i) w[3][i] = 0.0;
    for (int i = 6; i < 12; ++i) w[3][i] = std::sin(((i + 0.5) - 6.0) * (pi / 12.0));
    for (int i = 12; i < 18; ++i) w[3][i] = 1.0;
    for (int i = 18; i < 36; ++i) w[3][i] = w[0][i];

    // Scaled by 1/9 and 1/3 so that the standard's inverse transform with the
    // same windows and overlap-add gives the input back.
    for (int k = 0; k < 36; ++k) {
        for (int n = 0; n < 18; ++n) {
            const int product = (2 * n + 1) * (2 * k + 19);
            m.mdct_cos_long[n][k] = std::cos(product * (pi / 72.0)) * 0.1111111111111111;
        }
    }
    for (int k = 0; k < 12; ++k) {
        for (int n = 0; n < 6; ++n) {
            const int product = (2 * n + 1) * (2 * k + 7);
            m.mdct_cos_short[n][k] = std::cos(product * (pi / 24.0)) * 0.3333333333333333;
        }
    }

    for (int bt = 0; bt < 4; ++bt) {
        for (int k = 0; k < 36; ++k) {
            for (int n = 0; n < 18; ++n) m.long_terms[bt][k][n] = w[bt][k] * m.mdct_cos_long[n][k];
            m.long_terms[bt][k][18] = m.long_terms[bt][k][19] = 0.0;
        }
        int first = 0;
        int last = 36;
        while (first < last && w[bt][first] == 0.0) ++first;
        while (last > first && w[bt][last - 1] == 0.0) --last;
        m.first_term[bt] = first;
        m.last_term[bt] = last;
    }
    for (int k = 0; k < 12; ++k) {
        for (int n = 0; n < 6; ++n) m.short_terms[k][n] = w[2][k] * m.mdct_cos_short[n][k];
        m.short_terms[k][6] = m.short_terms[k][7] = 0.0;
    }

    for (int i = 0; i < 8; ++i) {
        const double c = alias_c[i];
        const double root = std::sqrt(1.0 + c * c);
        m.alias_cs[i] = 1.0 / root;
        m.alias_ca[i] = c / root;
    }
}

void mdct_block(const mdct_state& m, const double* in, double* out, int block_type) {
#if QUAVER_HAS_AVX2_PATHS
    if (m.wide_vectors) {
        mdct_columns_wide<1>(m, in, in + 18, out, block_type);
        return;
    }
#endif
    mdct_columns(m, in, in + 18, 1, out, block_type);
}

void mdct_transform(const mdct_state& m, const stream_params& settings,
                    subband_array& subband_samples, spectrum_array& spectrum, const side_info& si) {
    const int granules = settings.granules_per_frame;
    const int channels = settings.channels;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const int block_type = static_cast<int>(si.granules[gr][ch].block_type);
            auto& previous = subband_samples[ch][gr];
            auto& current = subband_samples[ch][gr + 1];
            std::array<double, 576>& lines = spectrum[gr][ch];

            // The analysis filterbank leaves the odd subbands inverted in
            // frequency; undo it on the new granule only, once per frame.
            // Subband sb's samples are the column sb of both granules.
#if QUAVER_HAS_AVX2_PATHS
            if (m.wide_vectors) {
                invert_odd_subbands_wide(current);
                mdct_granule_wide(m, previous, current, lines, block_type);
                if (block_type != 2) reduce_aliases_wide(m, lines);
                continue;
            }
#endif
            invert_odd_subbands(current);
            mdct_granule(m, previous, current, lines, block_type);
            if (block_type != 2) reduce_aliases(m, lines);
        }
    }
    for (int ch = 0; ch < channels; ++ch) subband_samples[ch][0] = subband_samples[ch][granules];
}

}  // namespace quaver
