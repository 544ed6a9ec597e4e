// Psychoacoustic model 2 (ISO/IEC 11172-3, Annex D) for Layer III: one long and
// three short FFTs per granule and channel, unpredictability, spreading over
// the partitions, pre-echo control, perceptual entropy, the attack decision
// with the start/short/stop sequencing, and the masking ratio per band.
#include "psy/psy_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/error.h"
#include "common/lanes.h"

#if defined(__SSE2__) || QUAVER_HAS_AVX2_PATHS
#include <immintrin.h>
#endif

namespace quaver {

// clang-format off
const std::array<spread_range, psy_long_partitions> spread_limits = {{
    {0, 2},   {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},   {0, 9},
    {0, 10},  {0, 11},  {0, 12},  {1, 14},  {1, 14},  {2, 15},  {3, 15},  {5, 16},
    {6, 17},  {7, 19},  {9, 20},  {10, 21}, {11, 22}, {12, 23}, {14, 24}, {15, 25},
    {15, 27}, {16, 28}, {16, 28}, {17, 29}, {18, 30}, {19, 31}, {19, 32}, {20, 34},
    {21, 35}, {22, 36}, {22, 36}, {23, 37}, {24, 38}, {25, 39}, {26, 41}, {27, 42},
    {28, 43}, {29, 44}, {30, 45}, {31, 46}, {32, 47}, {33, 48}, {34, 49}, {35, 50},
    {36, 51}, {37, 52}, {37, 53}, {38, 54}, {39, 55}, {40, 56}, {41, 57}, {42, 58},
    {43, 59}, {44, 60}, {45, 61}, {46, 62}, {47, 62}, {48, 62}, {48, 62},
}};
// clang-format on

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double db_to_power = 0.2302585093;  // ln(10) / 10: exp(x * this) = 10^(x / 10)

// |X - X_pred| / (|X| + |X_pred|) in polar form; 0 when both magnitudes are 0.
double unpredictability_of(double r, double f, double r_pred, double f_pred) {
    const double d = r + std::fabs(r_pred);
    if (d == 0.0) {
        return 0.0;
    }
    const double re = r * std::cos(f) - r_pred * std::cos(f_pred);
    const double im = r * std::sin(f) - r_pred * std::sin(f_pred);
    return std::sqrt(re * re + im * im) / d;
}

// Threshold over energy per band from per-partition energies and thresholds,
// the partitions at the band's edges counted with their shares.
template <std::size_t bands>
void band_ratios(const std::array<double, psy_long_partitions>& eb,
                 const std::array<double, psy_long_partitions>& thr,
                 const std::array<std::int32_t, bands>& bu,
                 const std::array<std::int32_t, bands>& bo, const std::array<double, bands>& w1,
                 const std::array<double, bands>& w2, int band_count, double* ratio,
                 int ratio_stride) {
    for (int sb = 0; sb < band_count; ++sb) {
        const int u = bu[sb];
        const int o = bo[sb];
        double en = w1[sb] * eb[u] + w2[sb] * eb[o];
        double thm = w1[sb] * thr[u] + w2[sb] * thr[o];
        for (int b = u + 1; b < o; ++b) {
            en += eb[b];
            thm += thr[b];
        }
        ratio[sb * ratio_stride] = en != 0.0 ? thm / en : 0.0;
    }
}

// Step 16: the type delivered now and the type left pending, from the pending
// type and the attack decision.
struct block_decision {
    int delivered;
    int pending;
};

block_decision sequence_blocks(int pending, bool attack) {
    if (attack) {
        return {pending <= 1 ? 1 : 2, 2};  // a stop turns directly into short
    }
    switch (pending) {
        case 0:
            return {0, 0};
        case 2:
            return {2, 3};
        case 3:
            return {3, 0};
        default: {
            // A start is always followed by a short block, so 1 is never left
            // pending without an attack.
            fatal_error e("Error in block selecting\n", console_stream::err, 1);
            e.abort_process = true;
            throw e;
        }
    }
}

// The energy attack: each short window's energy above the attack band's first
// line against the previous window's; the last window's is kept for the next
// call of the channel. Lines 0..127 of the short FFT carry the spectrum.
bool energy_attack(psy_state& psy, int ch) {
    bool attack = false;
    double previous = psy.last_short_energy[ch];
    for (int k = 0; k < 3; ++k) {
        double e = 0.0;
        for (int j = psy.attack_first_line; j < 128; ++j) e += psy.energy_s[k][j];
        if (e > psy_attack_energy_floor && e > psy_attack_energy_ratio * previous) attack = true;
        previous = e;
    }
    psy.last_short_energy[ch] = previous;
    return attack;
}

// Step 11: the tonality of a partition from its spread sums, clamped to [0, 1].
// Far from the two clamp points the logarithm cannot change the result: a
// quotient of at least 0.6 (log >= -0.5109) gives -0.299 - 0.43 · log <= -0.0793,
// clamped to 0; one of at most 0.04 (log <= -3.2188) gives >= 1.085, clamped
// to 1; the logarithm is taken only in between.
double tonality_of(double ctb, float ecb) {
    if (ecb == 0.0f) return std::clamp(-0.299 - 0.43 * 0.0, 0.0, 1.0);
    const double q = std::max(ctb / ecb, 0.01);
    if (q >= 0.6) return 0.0;
    if (q <= 0.04) return 1.0;
    return std::clamp(-0.299 - 0.43 * std::log(q), 0.0, 1.0);
}

// Step 11: the signal-to-noise ratio a partition needs at a tonality.
double snr_of(double minval, double tonality) {
    return std::max(minval, 29.0 * tonality + 6.0 * (1.0 - tonality));
}

// p[0] and p[1] as doubles.
inline double2 widen2(const float* p) {
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
    return double2{p[0], p[1]};
#endif
}

// std::sqrt of each lane (correctly rounded either way).
inline double2 sqrt2(double2 v) {
#if defined(__SSE2__)
    return _mm_sqrt_pd(v);
#else
    return double2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

// Step 7: lines 6..205 from short FFT 1 predicted from short FFTs 0 and 2, one
// short line (2..51) standing for four long lines; the arithmetic around the
// sines and cosines two lines at a time, each lane as unpredictability_of
// computes it.
void predict_short_lines(const array2<float, 3, 256>& energy,
                                const array2<float, 3, 256>& phase, double* unpredictability) {
    constexpr int first = 2;
    constexpr int used = 50;  // lines 2..51
    alignas(16) double r[used], f[used], r_pred[used], f_pred[used];
    for (int i = 0; i < used; i += 2) {
        const int k = first + i;
        const double2 e0 = sqrt2(widen2(&energy[0][k]));
        const double2 e2 = sqrt2(widen2(&energy[2][k]));
        const double2 p0 = widen2(&phase[0][k]);
        const double2 p2 = widen2(&phase[2][k]);
        store2(r_pred + i, splat2(2.0) * e0 - e2);
        store2(f_pred + i, splat2(2.0) * p0 - p2);
        store2(r + i, sqrt2(widen2(&energy[1][k])));
        store2(f + i, widen2(&phase[1][k]));
    }
    alignas(16) double cf[used], sf[used], cp[used], sp[used];
    for (int i = 0; i < used; ++i) {
        cf[i] = std::cos(f[i]);
        sf[i] = std::sin(f[i]);
        cp[i] = std::cos(f_pred[i]);
        sp[i] = std::sin(f_pred[i]);
    }
    for (int i = 0; i < used; i += 2) {
        const double2 vr = load2(r + i);
        const double2 vp = load2(r_pred + i);
        const double2 d = vr + abs2(vp);
        const double2 re = vr * load2(cf + i) - vp * load2(cp + i);
        const double2 im = vr * load2(sf + i) - vp * load2(sp + i);
        const double2 sq = re * re + im * im;
        // +0 where d is 0: c with its bits cleared there.
        using mask2 = std::int64_t __attribute__((vector_size(16)));
        const double2 c = std::bit_cast<double2>(std::bit_cast<mask2>(sqrt2(sq) / d) &
                                                 (d != splat2(0.0)));
        const double2 v0 = __builtin_shufflevector(c, c, 0, 0);
        const double2 v1 = __builtin_shufflevector(c, c, 1, 1);
        store2(unpredictability + 6 + 4 * i, v0);
        store2(unpredictability + 8 + 4 * i, v0);
        store2(unpredictability + 10 + 4 * i, v1);
        store2(unpredictability + 12 + 4 * i, v1);
    }
}

#if QUAVER_HAS_AVX2_PATHS
// predict_short_lines four lines at a time; the lanes of lines 52 and 53 are
// computed as well and dropped.
QUAVER_TARGET_AVX2 void predict_short_lines_wide(const array2<float, 3, 256>& energy,
                                                 const array2<float, 3, 256>& phase,
                                                 double* unpredictability) {
    constexpr int first = 2;
    constexpr int used = 50;    // lines 2..51
    constexpr int lanes = 52;   // lines 2..53
    alignas(32) double r[lanes], f[lanes], r_pred[lanes], f_pred[lanes];
    const __m256d two = _mm256_set1_pd(2.0);
    for (int i = 0; i < lanes; i += 4) {
        const int k = first + i;
        const __m256d e0 = _mm256_cvtps_pd(_mm_loadu_ps(&energy[0][k]));
        const __m256d e1 = _mm256_cvtps_pd(_mm_loadu_ps(&energy[1][k]));
        const __m256d e2 = _mm256_cvtps_pd(_mm_loadu_ps(&energy[2][k]));
        const __m256d p0 = _mm256_cvtps_pd(_mm_loadu_ps(&phase[0][k]));
        const __m256d p1 = _mm256_cvtps_pd(_mm_loadu_ps(&phase[1][k]));
        const __m256d p2 = _mm256_cvtps_pd(_mm_loadu_ps(&phase[2][k]));
        _mm256_store_pd(r_pred + i,
                        _mm256_sub_pd(_mm256_mul_pd(two, _mm256_sqrt_pd(e0)), _mm256_sqrt_pd(e2)));
        _mm256_store_pd(f_pred + i, _mm256_sub_pd(_mm256_mul_pd(two, p0), p2));
        _mm256_store_pd(r + i, _mm256_sqrt_pd(e1));
        _mm256_store_pd(f + i, p1);
    }
    alignas(32) double cf[lanes], sf[lanes], cp[lanes], sp[lanes];
    for (int i = 0; i < used; ++i) {
        cf[i] = std::cos(f[i]);
        sf[i] = std::sin(f[i]);
        cp[i] = std::cos(f_pred[i]);
        sp[i] = std::sin(f_pred[i]);
    }
    for (int i = used; i < lanes; ++i) cf[i] = sf[i] = cp[i] = sp[i] = 0.0;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int i = 0; i < lanes; i += 4) {
        const __m256d vr = _mm256_load_pd(r + i);
        const __m256d vp = _mm256_load_pd(r_pred + i);
        const __m256d d = _mm256_add_pd(vr, _mm256_andnot_pd(sign, vp));
        const __m256d re = _mm256_sub_pd(_mm256_mul_pd(vr, _mm256_load_pd(cf + i)),
                                         _mm256_mul_pd(vp, _mm256_load_pd(cp + i)));
        const __m256d im = _mm256_sub_pd(_mm256_mul_pd(vr, _mm256_load_pd(sf + i)),
                                         _mm256_mul_pd(vp, _mm256_load_pd(sp + i)));
        const __m256d c = _mm256_div_pd(
            _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im))), d);
        alignas(32) double out[4];
        _mm256_store_pd(out, _mm256_blendv_pd(c, zero, _mm256_cmp_pd(d, zero, _CMP_EQ_OQ)));
        for (int l = 0; l < 4 && i + l < used; ++l) {
            _mm256_storeu_pd(unpredictability + 6 + 4 * (i + l), _mm256_set1_pd(out[l]));
        }
    }
}
#endif

// Step 9: energy and unpredictability-weighted energy per partition, the lines
// of a partition added in order; the weighted energy of line j is
// (float)(u[j] · energy[j]).
void partition_sums(const psy_state& psy, const double* unpredictability, const float* energy,
                    double* eb, float* cb) {
    for (int r = 0; r < psy.line_run_count; ++r) {
        const line_run& run = psy.line_runs[static_cast<std::size_t>(r)];
        double e_sum = eb[run.partition];
        float c_sum = cb[run.partition];
        int j = run.first;
#if defined(__SSE2__)
        // Two lines at a time: the conversions and products side by side, the
        // sums still one line after the other.
#pragma GCC unroll 2
        for (; j + 2 <= run.end; j += 2) {
            const __m128d e = _mm_cvtps_pd(
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(energy + j))));
            const __m128 c = _mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(unpredictability + j), e));
            e_sum += _mm_cvtsd_f64(e);
            e_sum += _mm_cvtsd_f64(_mm_unpackhi_pd(e, e));
            c_sum += _mm_cvtss_f32(c);
            c_sum += _mm_cvtss_f32(_mm_shuffle_ps(c, c, 1));
        }
#endif
        for (; j < run.end; ++j) {
            const double e = energy[j];
            e_sum += e;
            c_sum += static_cast<float>(unpredictability[j] * e);
        }
        eb[run.partition] = e_sum;
        cb[run.partition] = c_sum;
    }
}

// Step 10 on the two-lane path for four partitions at a time: lanes {energy,
// weighted energy} of partitions 4g..4g + 3, one register each, each added in
// order of k. The zero factors outside a partition's range add +0 to a sum
// that is never -0 (all energies are finite and not negative), which leaves it
// as it is.
void spread(const std::array<spread_group, psy_spread_groups>& groups, const double* eb,
            const float* cb, float* ecb, double* ctb) {
    std::array<double2, psy_long_partitions> energies;
    for (int k = 0; k < psy_long_partitions; ++k) {
        energies[k] = double2{eb[k], static_cast<double>(cb[k])};
    }
    for (int g = 0; g < psy_spread_groups; ++g) {
        const spread_group& group = groups[g];
        const double* f = group.factors.data();
        double2 sum0 = splat2(0.0);
        double2 sum1 = splat2(0.0);
        double2 sum2 = splat2(0.0);
        double2 sum3 = splat2(0.0);
#pragma GCC unroll 4
        for (int k = group.first; k <= group.last; ++k, f += 8) {
            const double2 e = energies[k];
            sum0 += load2(f) * e;
            sum1 += load2(f + 2) * e;
            sum2 += load2(f + 4) * e;
            sum3 += load2(f + 6) * e;
        }
        const double2 sums[4] = {sum0, sum1, sum2, sum3};
        for (int i = 0; i < 4 && 4 * g + i < psy_long_partitions; ++i) {
            ecb[4 * g + i] = static_cast<float>(sums[i][0]);
            ctb[4 * g + i] = sums[i][1];
        }
    }
}

// Steps 4 and 5: count samples times the window, eight at a time (count a
// multiple of 8).
void window(const std::int16_t* samples, const float* window, float* out, int count) {
    using short8 = std::int16_t __attribute__((vector_size(16)));
    using int4 = std::int32_t __attribute__((vector_size(16)));
#pragma GCC unroll 2
    for (int i = 0; i < count; i += 8) {
        short8 v;
        std::memcpy(&v, samples + i, sizeof v);
        // Each sample in both halves of a 32-bit lane, shifted down with its sign.
        const int4 lo32 =
            std::bit_cast<int4>(__builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
        const int4 hi32 =
            std::bit_cast<int4>(__builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16;
        const float4 lo = __builtin_convertvector(lo32, float4);
        const float4 hi = __builtin_convertvector(hi32, float4);
        store4(out + i, lo * load4(window + i));
        store4(out + i + 4, hi * load4(window + i + 4));
    }
}

// Step 19: the spread energy of each short partition, the masking partitions
// added in order, two receiving partitions at a time; s3_by_k[k][b] = s3_s[b][k].
void spread_short(
    const array2<double, psy_short_partitions_used, psy_short_partitions_padded>& s3_by_k,
    const double* eb, float* ecb) {
    static_assert(psy_short_partitions_used % 2 == 0);
    for (int b = 0; b < psy_short_partitions_used; b += 2) {
        double2 sum = splat2(0.0);
#pragma GCC unroll 4
        for (int k = 0; k < psy_short_partitions_used; ++k) {
            sum += load2(&s3_by_k[k][b]) * splat2(eb[k]);
        }
        ecb[b] = static_cast<float>(sum[0]);
        ecb[b + 1] = static_cast<float>(sum[1]);
    }
}

#if QUAVER_HAS_AVX2_PATHS
// spread_short for four receiving partitions at a time; s3_by_k[k][b] = s3_s[b][k].
QUAVER_TARGET_AVX2 void spread_short_wide(
    const array2<double, psy_short_partitions_used, psy_short_partitions_padded>& s3_by_k, const double* eb,
    float* ecb) {
    for (int b = 0; b < psy_short_partitions_used; b += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int k = 0; k < psy_short_partitions_used; ++k) {
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(&s3_by_k[k][b]),
                                                   _mm256_broadcast_sd(eb + k)));
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, sum);
        for (int i = 0; i < 4 && b + i < psy_short_partitions_used; ++i) {
            ecb[b + i] = static_cast<float>(lanes[i]);
        }
    }
}

// partition_sums for four partitions at a time, each lane adding the lines of
// its partition in order; the steps past a partition's last line add +0 to a
// sum that is never -0. weighted[psy_long_lines_summed] must be 0.
QUAVER_TARGET_AVX2 void partition_sums_wide(const psy_state& psy, const float* energy,
                                            const float* weighted, double* eb, float* cb) {
    alignas(32) double e[psy_long_lines_summed + 1];
    int j = 0;
    for (; j + 4 <= psy_long_lines_summed; j += 4) {
        _mm256_store_pd(e + j, _mm256_cvtps_pd(_mm_loadu_ps(energy + j)));
    }
    for (; j < psy_long_lines_summed; ++j) e[j] = energy[j];
    e[psy_long_lines_summed] = 0.0;
    const std::int32_t* index = psy.partition_lines.data();
    const __m256d all_e = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m128 all_c = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int g = 0; g < psy_spread_groups; ++g) {
        __m256d e_sum = _mm256_setzero_pd();
        __m128 c_sum = _mm_setzero_ps();
        for (int i = 0; i < psy.partition_group_steps[g]; ++i, index += 4) {
            const __m128i lines = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index));
            e_sum = _mm256_add_pd(
                e_sum, _mm256_mask_i32gather_pd(_mm256_setzero_pd(), e, lines, all_e, 8));
            c_sum = _mm_add_ps(c_sum,
                               _mm_mask_i32gather_ps(_mm_setzero_ps(), weighted, lines, all_c, 4));
        }
        alignas(32) double e_lanes[4];
        alignas(16) float c_lanes[4];
        _mm256_store_pd(e_lanes, e_sum);
        _mm_store_ps(c_lanes, c_sum);
        for (int l = 0; l < 4 && 4 * g + l < psy_long_partitions; ++l) {
            eb[4 * g + l] = e_lanes[l];
            cb[4 * g + l] = c_lanes[l];
        }
    }
}

// weigh_energies four lines at a time.
QUAVER_TARGET_AVX2 void weigh_energies_wide(const double* unpredictability, const float* energy,
                                            float* weighted) {
    int j = 0;
    for (; j + 4 <= psy_long_lines_summed; j += 4) {
        const __m256d e = _mm256_cvtps_pd(_mm_loadu_ps(energy + j));
        const __m256d w = _mm256_mul_pd(_mm256_loadu_pd(unpredictability + j), e);
        _mm_storeu_ps(weighted + j, _mm256_cvtpd_ps(w));
    }
    for (; j < psy_long_lines_summed; ++j) {
        weighted[j] = static_cast<float>(unpredictability[j] * energy[j]);
    }
}

// Steps 4 and 5: count samples times the window, eight at a time (count a
// multiple of 8).
QUAVER_TARGET_AVX2 void window_wide(const std::int16_t* samples, const float* window, float* out,
                                    int count) {
    for (int i = 0; i < count; i += 8) {
        const __m256 x = _mm256_cvtepi32_ps(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i))));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(x, _mm256_loadu_ps(window + i)));
    }
}

// Step 10 for four partitions at a time: lanes {energy, weighted energy} of
// partitions 4g, 4g + 1 (one register) and 4g + 2, 4g + 3 (another), each added
// in order of k. The zero factors outside a partition's range add +0 to a sum
// that is never -0 (all energies are finite and not negative), which leaves it
// as it is.
QUAVER_TARGET_AVX2 void spread_wide(const std::array<spread_group, psy_spread_groups>& groups,
                                    const double* eb, const float* cb, float* ecb, double* ctb) {
    alignas(32) double energies[2 * psy_long_partitions];
    for (int k = 0; k < psy_long_partitions; ++k) {
        energies[2 * k] = eb[k];
        energies[2 * k + 1] = static_cast<double>(cb[k]);
    }
    for (int g = 0; g < psy_spread_groups; ++g) {
        const spread_group& group = groups[g];
        const double* f = group.factors.data();
        __m256d sum01 = _mm256_setzero_pd();
        __m256d sum23 = _mm256_setzero_pd();
        for (int k = group.first; k <= group.last; ++k, f += 8) {
            const __m256d e =
                _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(energies + 2 * k));
            sum01 = _mm256_add_pd(sum01, _mm256_mul_pd(_mm256_loadu_pd(f), e));
            sum23 = _mm256_add_pd(sum23, _mm256_mul_pd(_mm256_loadu_pd(f + 4), e));
        }
        alignas(32) double lanes[8];
        _mm256_store_pd(lanes, sum01);
        _mm256_store_pd(lanes + 4, sum23);
        for (int i = 0; i < 4 && 4 * g + i < psy_long_partitions; ++i) {
            ecb[4 * g + i] = static_cast<float>(lanes[2 * i]);
            ctb[4 * g + i] = lanes[2 * i + 1];
        }
    }
}
#endif

}  // namespace

void fill_upper_unpredictability(std::array<double, 513>& unpredictability) {
    // Pairs of lines 206..511, then line 512 alone: a pair at 512 would reach
    // past the array.
#pragma GCC unroll 4
    for (int j = 206; j < 512; j += 2) store2(&unpredictability[j], splat2(0.4));
    unpredictability[512] = 0.4;
}

void psy_init(psy_state& psy, const stream_params& settings) {
    const int rate = settings.sample_rate;
    if (rate != 32000 && rate != 44100 && rate != 48000) {
        fail("[l3_psy], invalid sampling frequency");
    }
    for (int i = 0; i < 1024; ++i) {
        psy.hann_window[i] =
            static_cast<float>(0.5 * (1.0 - std::cos(two_pi * (i - 0.5) / 1024.0)));
    }
    for (int i = 0; i < 256; ++i) {
        psy.hann_window_s[i] =
            static_cast<float>(0.5 * (1.0 - std::cos(two_pi * (i - 0.5) / 256.0)));
    }
    for (auto& channel : psy.mag_history) {
        for (auto& slot : channel) {
            slot.fill(0.0f);
        }
    }
    for (auto& channel : psy.phase_history) {
        for (auto& slot : channel) {
            slot.fill(0.0f);
        }
    }
    read_psy_tables(psy.tables, rate);
    psy.attack_first_line = static_cast<int>(std::ceil(psy_attack_band_hz * 256.0 / rate));
    psy.fft.kernels = &fft_kernels_for(settings.vectors);
    psy.wide = settings.wide_vectors;
    for (int g = 0; g < psy_spread_groups; ++g) {
        spread_group& group = psy.spread_groups[g];
        group = spread_group{};
        const int b_first = 4 * g;
        const int b_last = std::min(b_first + 3, psy_long_partitions - 1);
        group.first = spread_limits[b_first].first;
        group.last = spread_limits[b_first].last;
        for (int b = b_first + 1; b <= b_last; ++b) {
            group.first = std::min(group.first, spread_limits[b].first);
            group.last = std::max(group.last, spread_limits[b].last);
        }
        for (int k = group.first; k <= group.last; ++k) {
            double* f = &group.factors[static_cast<std::size_t>(8 * (k - group.first))];
            for (int b = b_first; b <= b_last; ++b) {
                if (k >= spread_limits[b].first && k <= spread_limits[b].last) {
                    f[2 * (b - b_first)] = f[2 * (b - b_first) + 1] = psy.tables.s3_l[b][k];
                }
            }
        }
    }
    psy.line_run_count = 0;
    for (int j = 0; j < psy_long_lines_summed; ++j) {
        const int p = psy.tables.partition_l[j];
        if (psy.line_run_count == 0 || psy.line_runs[psy.line_run_count - 1].partition != p) {
            psy.line_runs[psy.line_run_count++] = line_run{p, j, j};
        }
        ++psy.line_runs[psy.line_run_count - 1].end;
    }
    for (int k = 0; k < psy_short_partitions_used; ++k) {
        for (int b = 0; b < psy_short_partitions_padded; ++b) {
            psy.s3_s_by_k[k][b] = b < psy_short_partitions_used ? psy.tables.s3_s[b][k] : 0.0;
        }
    }
    for (int b = 0; b < psy_short_partitions_used; ++b) {
        psy.short_level[b] = std::exp(psy.tables.snr_s[b] * db_to_power);
    }
    int lines_used = 0;
    for (int g = 0; g < psy_spread_groups; ++g) {
        std::array<std::array<std::int32_t, psy_long_lines_summed>, 4> lines{};
        std::array<int, 4> counts{};
        int steps = 0;
        for (int l = 0; l < 4; ++l) {
            for (int j = 0; j < psy_long_lines_summed; ++j) {
                if (psy.tables.partition_l[j] == 4 * g + l) lines[l][counts[l]++] = j;
            }
            steps = std::max(steps, counts[l]);
        }
        psy.partition_group_steps[g] = steps;
        for (int i = 0; i < steps; ++i) {
            for (int l = 0; l < 4; ++l) {
                psy.partition_lines[static_cast<std::size_t>(lines_used++)] =
                    i < counts[l] ? lines[l][i] : psy_long_lines_summed;
            }
        }
    }
    for (int b = 0; b < psy_long_partitions; ++b) {
        // As steps 11 and 12 compute them for tonality 0 and 1.
        psy.noise_snr[b] = snr_of(psy.tables.minval_l[b], 0.0);
        psy.noise_exp[b] = std::exp(-psy.noise_snr[b] * db_to_power);
        psy.tone_snr[b] = snr_of(psy.tables.minval_l[b], 1.0);
        psy.tone_exp[b] = std::exp(-psy.tone_snr[b] * db_to_power);
    }
}

void l3_psy(psy_state& psy, int ch, const std::int16_t* new_samples,
            std::array<std::int16_t, 1344>& history, std::array<double, 21>& ratio_l,
            array2<double, 12, 3>& ratio_s, double& pe, granule_info& granule) {
    const psy_tables& t = psy.tables;

    // 1. The ratios and the perceptual entropy of the previous call for this
    // channel: the frame loop feeds the filterbank one granule later than the
    // model, so the previous call analysed the granule coded now.
    ratio_l = psy.stored_ratio_l[ch];
    ratio_s = psy.stored_ratio_s[ch];
    pe = psy.stored_pe[ch];

    // 2. Slot t receives this call; slot 1 - t holds the previous call.
    if (ch == 0) {
        psy.history_slot = 1 - psy.history_slot;
    }
    const int slot = psy.history_slot;

    // 3. 768 samples kept, 576 new ones appended.
    std::memmove(history.data(), history.data() + 576, 768 * sizeof(std::int16_t));
    std::memcpy(history.data() + 768, new_samples, 576 * sizeof(std::int16_t));

    // 4. Long FFT over history[0..1023].
#if QUAVER_HAS_AVX2_PATHS
    if (psy.wide) {
        window_wide(history.data(), psy.hann_window.data(), psy.fft_buffer.data(), 1024);
    } else {
        window(history.data(), psy.hann_window.data(), psy.fft_buffer.data(), 1024);
    }
#else
    window(history.data(), psy.hann_window.data(), psy.fft_buffer.data(), 1024);
#endif
    // Only the phases of lines 0..5 are read (step 6).
    long_fft(psy.fft, psy.fft_buffer.data(), psy.energy.data(), psy.phase.data(), 6);

    // 5. Three short FFTs, 128 samples apart, over history[256..767].
    for (int k = 0; k < 3; ++k) {
#if QUAVER_HAS_AVX2_PATHS
        if (psy.wide) {
            window_wide(history.data() + 256 + 128 * k, psy.hann_window_s.data(),
                        psy.fft_buffer.data(), 256);
        } else {
            window(history.data() + 256 + 128 * k, psy.hann_window_s.data(),
                   psy.fft_buffer.data(), 256);
        }
#else
        window(history.data() + 256 + 128 * k, psy.hann_window_s.data(), psy.fft_buffer.data(),
               256);
#endif
        // Only the phases of lines 2..51 are read (step 7).
        short_fft(psy.fft, psy.fft_buffer.data(), psy.energy_s[k].data(), psy.phase_s[k].data(), 2,
                  52);
    }

    // 6. Lines 0..5: predicted from the two previous long FFTs of this channel.
    for (int j = 0; j < 6; ++j) {
        const double r_pred = 2.0 * psy.mag_history[ch][1 - slot][j] - psy.mag_history[ch][slot][j];
        const double f_pred =
            2.0 * psy.phase_history[ch][1 - slot][j] - psy.phase_history[ch][slot][j];
        const double r = std::sqrt(static_cast<double>(psy.energy[j]));
        const double f = psy.phase[j];
        psy.mag_history[ch][slot][j] = static_cast<float>(r);
        psy.phase_history[ch][slot][j] = static_cast<float>(f);
        psy.unpredictability[j] = unpredictability_of(r, f, r_pred, f_pred);
    }

    // 7. Lines 6..205: short FFT 1 predicted from short FFTs 0 and 2, one short
    // line standing for four long lines.
#if QUAVER_HAS_AVX2_PATHS
    if (psy.wide) {
        predict_short_lines_wide(psy.energy_s, psy.phase_s, psy.unpredictability.data());
    } else {
        predict_short_lines(psy.energy_s, psy.phase_s, psy.unpredictability.data());
    }
#else
    predict_short_lines(psy.energy_s, psy.phase_s, psy.unpredictability.data());
#endif

    // 8. Above: a constant.
    fill_upper_unpredictability(psy.unpredictability);

    // 9. Energy and unpredictability-weighted energy per partition (the wide
    // sums write every partition; the runs add to zeros).
#if QUAVER_HAS_AVX2_PATHS
    if (psy.wide) {
        std::array<float, psy_long_lines_summed + 1> weighted;
        weigh_energies_wide(psy.unpredictability.data(), psy.energy.data(), weighted.data());
        weighted[psy_long_lines_summed] = 0.0f;
        partition_sums_wide(psy, psy.energy.data(), weighted.data(), psy.eb.data(),
                            psy.cb.data());
    } else {
        psy.eb.fill(0.0);
        psy.cb.fill(0.0f);
        partition_sums(psy, psy.unpredictability.data(), psy.energy.data(), psy.eb.data(),
                       psy.cb.data());
    }
#else
    psy.eb.fill(0.0);
    psy.cb.fill(0.0f);
    partition_sums(psy, psy.unpredictability.data(), psy.energy.data(), psy.eb.data(),
                   psy.cb.data());
#endif

    // 10. Spreading over the fixed ranges; every partition's sums are written.
#if QUAVER_HAS_AVX2_PATHS
    if (psy.wide) {
        spread_wide(psy.spread_groups, psy.eb.data(), psy.cb.data(), psy.ecb.data(),
                    psy.ctb.data());
    } else {
        spread(psy.spread_groups, psy.eb.data(), psy.cb.data(), psy.ecb.data(), psy.ctb.data());
    }
#else
    spread(psy.spread_groups, psy.eb.data(), psy.cb.data(), psy.ecb.data(), psy.ctb.data());
#endif

    for (int b = 0; b < psy_long_partitions; ++b) {
        // 11. Tonality from the spread unpredictability: 29 dB for a tone,
        // 6 dB for noise, never below the partition's minimum.
        const double tonality = tonality_of(psy.ctb[b], psy.ecb[b]);
        const double snr = snr_of(t.minval_l[b], tonality);
        psy.snr_l[b] = snr;

        // 12. Spread threshold; the exponentials of the snr of a pure noise
        // and of a pure tone are known.
        const double level = snr == psy.noise_snr[b]  ? psy.noise_exp[b]
                             : snr == psy.tone_snr[b] ? psy.tone_exp[b]
                                                      : std::exp(-snr * db_to_power);
        psy.nb[b] = static_cast<float>(psy.ecb[b] * t.norm_l[b] * level);

        // 13. Pre-echo control against the two previous calls.
        const double limited = std::min({static_cast<double>(psy.nb[b]), 2.0 * psy.nb_prev1[ch][b],
                                         16.0 * psy.nb_prev2[ch][b]});
        psy.thr[b] = std::max(t.qthr_l[b], limited);
        psy.nb_prev2[ch][b] = psy.nb_prev1[ch][b];
        psy.nb_prev1[ch][b] = psy.nb[b];
    }

    // 14. Perceptual entropy of the long analysis.
    double entropy = 0.0;
    for (int b = 0; b < psy_long_partitions; ++b) {
        // A quotient of at least 1 has a logarithm of at least 0 and adds nothing.
        const double q = (psy.thr[b] + 1.0) / (psy.eb[b] + 1.0);
        if (q >= 1.0) continue;
        entropy -= t.numlines_l[b] * std::min(0.0, std::log(q));
    }
    psy.stored_pe[ch] = entropy;

    // 15.-17. Attack decision and block sequencing; the energy attack can
    // only add short blocks.
    const bool energetic = energy_attack(psy, ch);
    const bool attack = energetic || entropy >= psy_attack_entropy;
    const block_decision decision = sequence_blocks(psy.pending_block_type[ch], attack);
    granule.block_type = static_cast<std::uint32_t>(decision.delivered);
    granule.window_switching_flag = decision.delivered != 0 ? 1 : 0;
    granule.mixed_block_flag = 0;
    psy.pending_block_type[ch] = decision.pending;

    if (!attack) {
        // 18. Long ratios from this call's partitions.
        band_ratios(psy.eb, psy.thr, t.bu_l, t.bo_l, t.w1_l, t.w2_l, psy_long_bands,
                    psy.stored_ratio_l[ch].data(), 1);
        return;
    }

    // 19. Short ratios, window by window, without tonality or pre-echo control.
    for (int w = 0; w < 3; ++w) {
        psy.eb.fill(0.0);
        psy.ecb.fill(0.0f);
        for (int j = 0; j < t.line_count_s; ++j) {
            psy.eb[t.partition_s[j]] += psy.energy_s[w][j];
        }
#if QUAVER_HAS_AVX2_PATHS
        if (psy.wide) {
            spread_short_wide(psy.s3_s_by_k, psy.eb.data(), psy.ecb.data());
        } else {
            spread_short(psy.s3_s_by_k, psy.eb.data(), psy.ecb.data());
        }
#else
        spread_short(psy.s3_s_by_k, psy.eb.data(), psy.ecb.data());
#endif
        for (int b = 0; b < psy_short_partitions_used; ++b) {
            psy.nb[b] = static_cast<float>(psy.ecb[b] * t.norm_s[b] * psy.short_level[b]);
            psy.thr[b] = std::max(t.qthr_s[b], static_cast<double>(psy.nb[b]));
        }
        band_ratios(psy.eb, psy.thr, t.bu_s, t.bo_s, t.w1_s, t.w2_s, psy_short_bands,
                    &psy.stored_ratio_s[ch][0][w], 3);
    }
}

}  // namespace quaver
