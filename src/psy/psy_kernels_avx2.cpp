// The psychoacoustic model's kernels with four doubles or eight floats a step
// (AVX2; this file alone is compiled for it): each lane computes what the
// plain twin (tests/reference/plain_psy.cpp) computes for its line or
// partition, in the same order (psy/psy_kernels.h says what each computes).
#include <array>
#include <cmath>
#include <cstdint>
#include <immintrin.h>

#include "psy/psy_kernels.h"
#include "psy/psy_model.h"

namespace quaver {
namespace {

// predict_short_lines four lines at a time; the lanes of lines 52 and 53 are
// computed as well and dropped.
void predict_short_lines_wide(const array2<float, 3, 256>& energy,
                              const array2<float, 3, 256>& cos_phase,
                              const array2<float, 3, 256>& sin_phase, double* unpredictability) {
    constexpr int first = 2;
    constexpr int used = 50;   // lines 2..51
    constexpr int lanes = 52;  // lines 2..53
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    const auto widen = [](const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); };
    for (int i = 0; i < lanes; i += 4) {
        const int k = first + i;
        const __m256d r_pred =
            _mm256_sub_pd(_mm256_mul_pd(two, _mm256_sqrt_pd(widen(&energy[0][k]))),
                          _mm256_sqrt_pd(widen(&energy[2][k])));
        const __m256d r = _mm256_sqrt_pd(widen(&energy[1][k]));
        const __m256d c0 = widen(&cos_phase[0][k]);
        const __m256d s0 = widen(&sin_phase[0][k]);
        const __m256d c2 = widen(&cos_phase[2][k]);
        const __m256d s2 = widen(&sin_phase[2][k]);
        const __m256d a = _mm256_sub_pd(_mm256_mul_pd(c0, c0), _mm256_mul_pd(s0, s0));
        const __m256d b = _mm256_mul_pd(_mm256_mul_pd(two, c0), s0);
        const __m256d pc = _mm256_add_pd(_mm256_mul_pd(a, c2), _mm256_mul_pd(b, s2));
        const __m256d ps = _mm256_sub_pd(_mm256_mul_pd(b, c2), _mm256_mul_pd(a, s2));
        const __m256d d = _mm256_add_pd(r, _mm256_andnot_pd(sign, r_pred));
        const __m256d re =
            _mm256_sub_pd(_mm256_mul_pd(r, widen(&cos_phase[1][k])), _mm256_mul_pd(r_pred, pc));
        const __m256d im =
            _mm256_sub_pd(_mm256_mul_pd(r, widen(&sin_phase[1][k])), _mm256_mul_pd(r_pred, ps));
        const __m256d c = _mm256_div_pd(
            _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im))), d);
        alignas(32) double out[4];
        _mm256_store_pd(out, _mm256_blendv_pd(c, zero, _mm256_cmp_pd(d, zero, _CMP_EQ_OQ)));
        for (int l = 0; l < 4 && i + l < used; ++l) {
            _mm256_storeu_pd(unpredictability + 6 + 4 * (i + l), _mm256_set1_pd(out[l]));
        }
    }
}
// spread_short for four receiving partitions at a time; s3_by_k[k][b] = s3_s[b][k].
void spread_short_wide(const psy_state& psy, const double* eb, float* ecb) {
    const auto& s3_by_k = psy.s3_s_by_k;
    for (int b = 0; b < psy_short_partitions_used; b += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int k = 0; k < psy_short_partitions_used; ++k) {
            sum = _mm256_add_pd(
                sum, _mm256_mul_pd(_mm256_loadu_pd(&s3_by_k[k][b]), _mm256_broadcast_sd(eb + k)));
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, sum);
        for (int i = 0; i < 4 && b + i < psy_short_partitions_used; ++i) {
            ecb[b + i] = static_cast<float>(lanes[i]);
        }
    }
}

// Step 9 for four partitions at a time, each lane adding the lines of
// its partition in order; the steps past a partition's last line add +0 to a
// sum that is never -0. weighted[psy_long_lines_summed] must be 0.
void partition_sums_gathered(const psy_state& psy, const float* energy, const float* weighted,
                             double* eb, float* cb) {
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

// weighted[j] = (float)(unpredictability[j] · energy[j]), four lines at a time.
void weigh_energies_wide(const double* unpredictability, const float* energy, float* weighted) {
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
void window_wide(const std::int16_t* samples, const float* window, float* out, int count) {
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
void spread_wide(const psy_state& psy, const double* eb, const float* cb, float* ecb, double* ctb) {
    const std::array<spread_group, psy_spread_groups>& groups = psy.spread_groups;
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
// partition_sums: the weighted energies first, then the sums of four
// partitions at a time.
void partition_sums_wide(const psy_state& psy, const double* unpredictability, const float* energy,
                         double* eb, float* cb) {
    std::array<float, psy_long_lines_summed + 1> weighted;
    weigh_energies_wide(unpredictability, energy, weighted.data());
    weighted[psy_long_lines_summed] = 0.0f;
    partition_sums_gathered(psy, energy, weighted.data(), eb, cb);
}

}  // namespace

const psy_kernels psy_kernels_avx2 = {
    .window = window_wide,
    .predict_short_lines = predict_short_lines_wide,
    .partition_sums = partition_sums_wide,
    .spread = spread_wide,
    .spread_short = spread_short_wide,
};

}  // namespace quaver
