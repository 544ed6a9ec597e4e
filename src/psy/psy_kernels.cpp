// The psychoacoustic model's kernels for the baseline, two doubles or four
// floats a step (SSE2): each lane computes what the plain twin
// (tests/reference/plain_psy.cpp) computes for its line or partition, in the
// same order (psy/psy_kernels.h says what each kernel computes).
#include "psy/psy_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/lanes.h"
#include "psy/psy_model.h"

namespace quaver {
namespace {

// Steps 4 and 5: count samples times the window, eight at a time (count a
// multiple of 8).
void window(const std::int16_t* samples, const float* window, float* out, int count) {
    using short8 = std::int16_t __attribute__((vector_size(16)));
#pragma GCC unroll 2
    for (int i = 0; i < count; i += 8) {
        short8 v;
        std::memcpy(&v, samples + i, sizeof v);
        // Each sample in both halves of a 32-bit lane, shifted down with its sign.
        const int4 lo32 =
            bit_cast<int4>(__builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
        const int4 hi32 =
            bit_cast<int4>(__builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16;
        const float4 lo = __builtin_convertvector(lo32, float4);
        const float4 hi = __builtin_convertvector(hi32, float4);
        store4(out + i, lo * load4(window + i));
        store4(out + i + 4, hi * load4(window + i + 4));
    }
}

// Step 7: lines 6..205 from short FFT 1 predicted from short FFTs 0 and 2, one
// short line (2..51) standing for four long lines, two lines at a time.
void predict_short_lines(const array2<float, 3, 256>& energy,
                         const array2<float, 3, 256>& cos_phase,
                         const array2<float, 3, 256>& sin_phase, double* unpredictability) {
    constexpr int first = 2;
    constexpr int used = 50;  // lines 2..51
    for (int i = 0; i < used; i += 2) {
        const int k = first + i;
        const double2 r_pred =
            splat2(2.0) * sqrt2(widen2(&energy[0][k])) - sqrt2(widen2(&energy[2][k]));
        const double2 r = sqrt2(widen2(&energy[1][k]));
        const double2 c0 = widen2(&cos_phase[0][k]);
        const double2 s0 = widen2(&sin_phase[0][k]);
        const double2 c2 = widen2(&cos_phase[2][k]);
        const double2 s2 = widen2(&sin_phase[2][k]);
        const double2 a = c0 * c0 - s0 * s0;  // u0²
        const double2 b = splat2(2.0) * c0 * s0;
        const double2 pc = a * c2 + b * s2;  // u0² · conj(u2)
        const double2 ps = b * c2 - a * s2;
        const double2 d = r + abs2(r_pred);
        const double2 re = r * widen2(&cos_phase[1][k]) - r_pred * pc;
        const double2 im = r * widen2(&sin_phase[1][k]) - r_pred * ps;
        const double2 sq = re * re + im * im;
        // +0 where d is 0: c with its bits cleared there.
        using mask2 = std::int64_t __attribute__((vector_size(16)));
        const double2 c = bit_cast<double2>(bit_cast<mask2>(sqrt2(sq) / d) & (d != splat2(0.0)));
        const double2 v0 = __builtin_shufflevector(c, c, 0, 0);
        const double2 v1 = __builtin_shufflevector(c, c, 1, 1);
        store2(unpredictability + 6 + 4 * i, v0);
        store2(unpredictability + 8 + 4 * i, v0);
        store2(unpredictability + 10 + 4 * i, v1);
        store2(unpredictability + 12 + 4 * i, v1);
    }
}

// Step 9: energy and unpredictability-weighted energy per partition, the lines
// of a partition added in order; the weighted energy of line j is
// (float)(u[j] · energy[j]).
void partition_sums(const psy_state& psy, const double* unpredictability, const float* energy,
                    double* eb, float* cb) {
    std::fill(eb, eb + psy_long_partitions, 0.0);
    std::fill(cb, cb + psy_long_partitions, 0.0f);
    for (int r = 0; r < psy.line_run_count; ++r) {
        const line_run& run = psy.line_runs[static_cast<std::size_t>(r)];
        double e_sum = eb[run.partition];
        float c_sum = cb[run.partition];
        int j = run.first;
        // Two lines at a time: the conversions and products side by side, the
        // sums still one line after the other.
#pragma GCC unroll 2
        for (; j + 2 <= run.end; j += 2) {
            const double2 e = widen2(energy + j);
            const float4 c = narrow2(load2(unpredictability + j) * e);
            e_sum += e[0];
            e_sum += e[1];
            c_sum += c[0];
            c_sum += c[1];
        }
        for (; j < run.end; ++j) {
            const double e = energy[j];
            e_sum += e;
            c_sum += static_cast<float>(unpredictability[j] * e);
        }
        eb[run.partition] = e_sum;
        cb[run.partition] = c_sum;
    }
}

// Step 10 for four partitions at a time: lanes {energy,
// weighted energy} of partitions 4g..4g + 3, one register each, each added in
// order of k. The zero factors outside a partition's range add +0 to a sum
// that is never -0 (all energies are finite and not negative), which leaves it
// as it is.
void spread(const psy_state& psy, const double* eb, const float* cb, float* ecb, double* ctb) {
    const std::array<spread_group, psy_spread_groups>& groups = psy.spread_groups;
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

// Step 19: the spread energy of each short partition, the masking partitions
// added in order, two receiving partitions at a time; s3_by_k[k][b] = s3_s[b][k].
void spread_short(const psy_state& psy, const double* eb, float* ecb) {
    const auto& s3_by_k = psy.s3_s_by_k;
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

}  // namespace

const psy_kernels psy_kernels_sse2 = {
    .window = window,
    .predict_short_lines = predict_short_lines,
    .partition_sums = partition_sums,
    .spread = spread,
    .spread_short = spread_short,
};

const psy_kernels& psy_kernels_for(vector_level level) {
    if constexpr (avx2_kernels_built) {
        if (level == vector_level::avx2) return psy_kernels_avx2;
    }
    return psy_kernels_sse2;
}

}  // namespace quaver
