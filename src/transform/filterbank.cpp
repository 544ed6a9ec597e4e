// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// pair shifts 32 samples into the channel's ring, windows the last 512 with
// C[i] (Table C.1), forms the 64 partial sums and matrixes them into 32
// subband samples.
//
// The encoder uses the combined filter_subbands(fb, pos, ch, out), which forms
// the partial sums straight from the ring without keeping the 512 windowed
// values; every product and every sum is the one window_input and
// filter_subbands(fb, windowed, out) compute, in the same order.
#include "transform/filterbank.h"

#include <cmath>

#include "common/lanes.h"

#if QUAVER_HAS_AVX2_PATHS
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;         // the value the analysis transforms use
constexpr double sample_scale = 3.0517578e-05;  // 1/32768 to eight digits: 16-bit range to about ±1

// z[i] = x[i] * c[i] for i < n, n a multiple of 32.
void multiply(const double* x, const double* c, double* z, int n) {
    for (int b = 0; b < n; b += 32) {
        for (int i = b; i < b + 32; i += 2) store2(z + i, load2(x + i) * load2(c + i));
    }
}

// Puts the 32 samples at pos into the channel's ring (newest at the returned
// offset o, oldest of the block at o + 31), advances pos and the offset.
int push_samples(filterbank_state& fb, const std::int16_t*& pos, int ch) {
    std::array<double, 512>& ring = fb.filter_fifo[ch];
    const int o = fb.fifo_offset[ch];
#if defined(__SSE2__)
    // Eight samples at a time: widened to 32 bits by sign, then converted to
    // double (exactly) two at a time, the later sample in the lower lane.
    const double2 scale = splat2(sample_scale);
    for (int i = 0; i < 32; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + i));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);   // samples i..i+3
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);  // i+4..i+7
        double* to = ring.data() + o + 30 - i;  // samples i+1, i
        store2(to, _mm_cvtepi32_pd(_mm_shuffle_epi32(low, 0x01)) * scale);
        store2(to - 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(low, 0x0b)) * scale);
        store2(to - 4, _mm_cvtepi32_pd(_mm_shuffle_epi32(high, 0x01)) * scale);
        store2(to - 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(high, 0x0b)) * scale);
    }
#else
    for (int i = 0; i < 32; ++i) {
        ring[o + 31 - i] = pos[i] * sample_scale;
    }
#endif
    pos += 32;
    fb.fifo_offset[ch] = (o + 512 - 32) & 511;
    return o;
}

// Column k of the two-lane matrixing, k mod 4 given, for rows i0..i0+3 (sum
// 0, 1), 15-i0..12-i0 (sum 2, 3), 31-i0..28-i0 (sum 4, 5) and 16+i0..19+i0
// (sum 6, 7), two rows per sum in that order. Row 31 - i is row i times
// (-1)^k, and on even columns row 15 - i is row i times (-1)^(k/2); each
// output adds or subtracts the very product it would make itself, as
// x·(-m) = -(x·m) exactly.
template <int k_mod_4>
inline void matrix_column_quarters(std::array<double2, 8>& sum, double f, const double* column) {
    const double2 x = splat2(f);
    if constexpr (k_mod_4 % 2 == 0) {
        for (int p = 0; p < 2; ++p) {
            const double2 product = x * load2(column + 2 * p);
            sum[p] += product;
            sum[4 + p] += product;
            if constexpr (k_mod_4 == 0) {
                sum[2 + p] += product;
                sum[6 + p] += product;
            } else {
                sum[2 + p] -= product;
                sum[6 + p] -= product;
            }
        }
    } else {
        for (int p = 0; p < 4; ++p) {
            const double2 product = x * load2(column + 2 * p);
            sum[p] += product;
            sum[4 + p] -= product;
        }
    }
}

// The matrix is symmetric about k = 16 and antisymmetric about k = 48, where
// its entries are 1 and 0: the 64 partial sums fold into the 31 that the
// matrixing multiplies (k = 0..15, then 33..47).
inline void fold_partial_sums(const std::array<double, 64>& y, std::array<double, 31>& folded) {
    for (int k = 0; k < 16; ++k) {
        folded[k] = y[k] + y[32 - k];
    }
    for (int j = 0; j < 15; ++j) {
        folded[16 + j] = y[33 + j] - y[63 - j];
    }
}

// The matrixing of the 64 partial sums y into the 32 outputs.
void matrix_subbands(const filterbank_state& fb, const std::array<double, 64>& y,
                     std::array<double, 32>& out) {
    std::array<double, 31> folded;
    fold_partial_sums(y, folded);
    // Every output starts from y[16] and adds its 31 products in column order.
    if (!fb.mirrored_rows || !fb.quartered_rows) {
        // Sixteen outputs at a time stay in registers.
        for (int i0 = 0; i0 < 32; i0 += 16) {
            std::array<double2, 8> sum;
            for (double2& s : sum) s = splat2(y[16]);
            for (int k = 0; k < 31; ++k) {
                const double2 f = splat2(folded[k]);
                const double* column = fb.matrix_columns[k].data() + i0;
                for (int p = 0; p < 8; ++p) sum[p] += f * load2(column + 2 * p);
            }
            for (int p = 0; p < 8; ++p) store2(&out[i0 + 2 * p], sum[p]);
        }
        return;
    }
    // Rows i0..i0+3, 15-i0..12-i0 and their mirrors at a time; column c
    // multiplies matrix column k = c (c < 16) or k = c + 17.
#pragma GCC unroll 1
    for (int q = 0; q < 2; ++q) {
        std::array<double2, 8> sum;
        for (double2& s : sum) s = splat2(y[16]);
        const auto& columns = (*fb.quarter_columns)[q];
#pragma GCC unroll 1
        for (int c = 0; c < 16; c += 4) {
            matrix_column_quarters<0>(sum, folded[c], columns[c].data());
            matrix_column_quarters<1>(sum, folded[c + 1], columns[c + 1].data());
            matrix_column_quarters<2>(sum, folded[c + 2], columns[c + 2].data());
            matrix_column_quarters<3>(sum, folded[c + 3], columns[c + 3].data());
        }
#pragma GCC unroll 1
        for (int c = 16; c < 28; c += 4) {
            matrix_column_quarters<1>(sum, folded[c], columns[c].data());
            matrix_column_quarters<2>(sum, folded[c + 1], columns[c + 1].data());
            matrix_column_quarters<3>(sum, folded[c + 2], columns[c + 2].data());
            matrix_column_quarters<0>(sum, folded[c + 3], columns[c + 3].data());
        }
        matrix_column_quarters<1>(sum, folded[28], columns[28].data());
        matrix_column_quarters<2>(sum, folded[29], columns[29].data());
        matrix_column_quarters<3>(sum, folded[30], columns[30].data());
        const int i0 = 4 * q;
        for (int p = 0; p < 2; ++p) {
            store2(&out[i0 + 2 * p], sum[p]);
            store2(&out[14 - i0 - 2 * p], __builtin_shufflevector(sum[2 + p], sum[2 + p], 1, 0));
            store2(&out[30 - i0 - 2 * p], __builtin_shufflevector(sum[4 + p], sum[4 + p], 1, 0));
            store2(&out[16 + i0 + 2 * p], sum[6 + p]);
        }
    }
}

// The combined filter with two lanes: y[i] = the sum over j of ring[(o + i +
// 64j) mod 512] × C[i + 64j], in order of j, sixteen neighbouring i at a time.
// A block of 32 never crosses the end of the ring, o being a multiple of 32.
void filter_block(const filterbank_state& fb, const std::array<double, 512>& ring, int o,
                  std::array<double, 32>& out) {
    // Told here rather than in the declaration: the four-lane filter is
    // compiled better without it.
    const auto* window =
        static_cast<const double*>(__builtin_assume_aligned(analysis_window.data(), 64));
    std::array<double, 64> y;
#pragma GCC unroll 1
    for (int h = 0; h < 64; h += 32) {
        // Where the 32 terms of each j for y[h..h+31] start in the ring.
        std::array<const double*, 8> row;
        for (int j = 0; j < 8; ++j) row[j] = ring.data() + ((o + h + 64 * j) & 511);
#pragma GCC unroll 1
        for (int b = 0; b < 32; b += 16) {
            std::array<double2, 8> sum;
            const double* c = window + h + b;
            for (int p = 0; p < 8; ++p) sum[p] = load2(row[0] + b + 2 * p) * load2(c + 2 * p);
#pragma GCC unroll 7
            for (int j = 1; j < 8; ++j) {
                for (int p = 0; p < 8; ++p) {
                    sum[p] += load2(row[j] + b + 2 * p) * load2(c + 64 * j + 2 * p);
                }
            }
            for (int p = 0; p < 8; ++p) store2(&y[h + b + 2 * p], sum[p]);
        }
    }
    matrix_subbands(fb, y, out);
}

#if QUAVER_HAS_AVX2_PATHS
// One column of the matrixing for outputs 0..15 (direct) and 31..16 (mirror,
// lane order i): M[31 - i][k] = ±M[i][k], so the mirror outputs add or
// subtract the very products of the direct ones, and x·(-m) = -(x·m) exactly.
template <bool mirror_adds>
QUAVER_TARGET_AVX2 inline void matrix_column(std::array<double4, 4>& direct,
                                             std::array<double4, 4>& mirror, double f,
                                             const double* column) {
    const double4 x = splat4d(f);
    for (int p = 0; p < 4; ++p) {
        const double4 product = x * load4d(column + 4 * p);
        direct[p] += product;
        if constexpr (mirror_adds) {
            mirror[p] += product;
        } else {
            mirror[p] -= product;
        }
    }
}

// The whole combined filter with four lanes: the same operations as
// push_samples, filter_block and matrix_subbands, thirty-two neighbouring
// partial sums at a time.
QUAVER_TARGET_AVX2 void filter_block_wide(filterbank_state& fb, const std::int16_t* pos, int ch,
                                          std::array<double, 32>& out) {
    std::array<double, 512>& ring = fb.filter_fifo[ch];
    const int o = fb.fifo_offset[ch];
    // Samples i..i+3 land at o + 31 - i down to o + 28 - i; the conversions
    // to double are exact, the products those of push_samples.
    const double4 scale = splat4d(sample_scale);
    for (int i = 0; i < 32; i += 4) {
        const __m128i s =
            _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pos + i)));
        const double4 x = _mm256_cvtepi32_pd(s) * scale;
        store4d(ring.data() + o + 28 - i, __builtin_shufflevector(x, x, 3, 2, 1, 0));
    }
    fb.fifo_offset[ch] = (o + 512 - 32) & 511;

    std::array<double, 64> y;
    for (int i0 = 0; i0 < 64; i0 += 32) {
        std::array<double4, 8> sum;
        const double* x = ring.data() + ((o + i0) & 511);
        const double* c = analysis_window.data() + i0;
        for (int p = 0; p < 8; ++p) sum[p] = load4d(x + 4 * p) * load4d(c + 4 * p);
#pragma GCC unroll 7
        for (int j = 1; j < 8; ++j) {
            x = ring.data() + ((o + i0 + 64 * j) & 511);
            c = analysis_window.data() + i0 + 64 * j;
            for (int p = 0; p < 8; ++p) sum[p] += load4d(x + 4 * p) * load4d(c + 4 * p);
        }
        for (int p = 0; p < 8; ++p) store4d(&y[i0 + 4 * p], sum[p]);
    }

    std::array<double, 31> folded;
    fold_partial_sums(y, folded);
    if (!fb.mirrored_rows) {
        std::array<double4, 8> sum;
        for (double4& s : sum) s = splat4d(y[16]);
        for (int k = 0; k < 31; ++k) {
            const double4 f = splat4d(folded[k]);
            const double* column = fb.matrix_columns[k].data();
            for (int p = 0; p < 8; ++p) sum[p] += f * load4d(column + 4 * p);
        }
        for (int p = 0; p < 8; ++p) store4d(&out[4 * p], sum[p]);
        return;
    }
    // Column c multiplies matrix column k = c (c < 16) or k = c + 17, whose
    // mirror sign is (-1)^k.
    std::array<double4, 4> direct;
    std::array<double4, 4> mirror;
    for (double4& s : direct) s = splat4d(y[16]);
    for (double4& s : mirror) s = splat4d(y[16]);
#pragma GCC unroll 1
    for (int c = 0; c < 16; c += 2) {  // unrolled, the products are all made first and spilled
        matrix_column<true>(direct, mirror, folded[c], fb.matrix_columns[c].data());
        matrix_column<false>(direct, mirror, folded[c + 1], fb.matrix_columns[c + 1].data());
    }
#pragma GCC unroll 1
    for (int c = 16; c < 30; c += 2) {
        matrix_column<false>(direct, mirror, folded[c], fb.matrix_columns[c].data());
        matrix_column<true>(direct, mirror, folded[c + 1], fb.matrix_columns[c + 1].data());
    }
    matrix_column<false>(direct, mirror, folded[30], fb.matrix_columns[30].data());
    for (int p = 0; p < 4; ++p) {
        store4d(&out[4 * p], direct[p]);
        store4d(&out[28 - 4 * p], __builtin_shufflevector(mirror[p], mirror[p], 3, 2, 1, 0));
    }
}
#endif

}  // namespace

void filterbank_init(filterbank_state& fb, bool wide_vectors) {
    fb.wide_vectors = QUAVER_HAS_AVX2_PATHS && wide_vectors;
    for (auto& ring : fb.filter_fifo) ring.fill(0.0);
    fb.fifo_offset.fill(0);
    // cos((2i + 1)(k - 16)π/64), rounded half away from zero to nine decimals.
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 64; ++k) {
            const int b = (2 * i + 1) * (16 - k);
            const double v = std::cos(b * (pi / 64.0)) * 1e9;
            const double rounded = v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
            fb.matrix_coef[i][k] = rounded * 1e-9;
        }
    }
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 16; ++k) fb.matrix_columns[k][i] = fb.matrix_coef[i][k];
        for (int j = 0; j < 15; ++j) fb.matrix_columns[16 + j][i] = fb.matrix_coef[i][33 + j];
    }
    fb.mirrored_rows = true;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 64; ++k) {
            const double m = fb.matrix_coef[i][k];
            if (fb.matrix_coef[31 - i][k] != (k % 2 == 0 ? m : -m)) fb.mirrored_rows = false;
        }
    }
    // Only the two-lane matrixing uses them. The coefficients are the same
    // for every stream, so one table serves all.
    fb.quartered_rows = false;
    if (fb.wide_vectors) return;
    fb.quartered_rows = true;
    for (int c = 0; c < 31; ++c) {
        const int k = c < 16 ? c : c + 17;
        for (int i = 0; i < 8; ++i) {
            const double m = fb.matrix_coef[i][k];
            if (k % 2 == 0 && fb.matrix_coef[15 - i][k] != (k % 4 == 0 ? m : -m)) {
                fb.quartered_rows = false;
            }
        }
    }
    static const array3<double, 2, 31, 8> quarter_columns = [&fb] {
        array3<double, 2, 31, 8> t{};
        for (int c = 0; c < 31; ++c) {
            const int k = c < 16 ? c : c + 17;
            for (int q = 0; q < 2; ++q) {
                for (int n = 0; n < 4; ++n) {
                    t[q][c][n] = fb.matrix_coef[4 * q + n][k];
                    t[q][c][4 + n] = fb.matrix_coef[15 - 4 * q - n][k];
                }
            }
        }
        return t;
    }();
    fb.quarter_columns = &quarter_columns;
}

void window_input(filterbank_state& fb, const std::int16_t*& pos, std::array<double, 512>& windowed,
                  int ch) {
    const int o = push_samples(fb, pos, ch);
    const std::array<double, 512>& ring = fb.filter_fifo[ch];
    // windowed[i] is the standard's Z[i] = C[i]·X[i], X[0] the newest sample:
    // ring positions o..511, then 0..o-1, in blocks of 32.
    const int tail = 512 - o;
    multiply(ring.data() + o, analysis_window.data(), windowed.data(), tail);
    multiply(ring.data(), analysis_window.data() + tail, windowed.data() + tail, o);
}

void filter_subbands(const filterbank_state& fb, const std::array<double, 512>& windowed,
                     std::array<double, 32>& out) {
    // Each partial sum adds its eight terms in order of j, two neighbouring i
    // at a time.
    std::array<double, 64> y;
    for (int i = 0; i < 64; i += 2) {
        double2 sum = load2(&windowed[i]);
        for (int j = 1; j < 8; ++j) sum += load2(&windowed[i + 64 * j]);
        store2(&y[i], sum);
    }
    matrix_subbands(fb, y, out);
}

void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out) {
#if QUAVER_HAS_AVX2_PATHS
    if (fb.wide_vectors) {
        filter_block_wide(fb, pos, ch, out);
        pos += 32;
        return;
    }
#endif
    const int o = push_samples(fb, pos, ch);
    filter_block(fb, fb.filter_fifo[ch], o, out);
}

}  // namespace quaver
