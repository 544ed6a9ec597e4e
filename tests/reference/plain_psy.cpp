// Plain-loop twins of the psychoacoustic model's kernels.
#include "reference/plain_psy.h"

#include <cmath>

namespace quaver::reference {

// Turns samples and spectra into the partition values of the model, in stages that feed one
// another. Line energies and a per-line unpredictability are summed into partitions as eb and cb,
// and the spreading functions then mix each partition with its neighbours into ecb and ctb. The
// psy_state is only read, for its tables; results go to the caller's arrays. The mix of float and
// double, and the points where a sum is rounded, are part of the result and must stay as they are.
void plain_window(const std::int16_t* samples, const float* window, float* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(samples[i]) * window[i];
}

void plain_predict_short_lines(const array2<float, 3, 256>& energy,
                               const array2<float, 3, 256>& cos_phase,
                               const array2<float, 3, 256>& sin_phase, double* unpredictability) {
    for (int k = 2; k < 52; ++k) {
        // Row 1 is the transform being judged; its magnitude is extrapolated in a straight line
        // from row 2 through row 0, so the prediction can turn out negative.
        const double r = std::sqrt(static_cast<double>(energy[1][k]));
        const double r_pred = 2.0 * std::sqrt(static_cast<double>(energy[0][k])) -
                              std::sqrt(static_cast<double>(energy[2][k]));
        // The predicted phase 2 f0 - f2 as the unit vector u0² · conj(u2).
        const double c0 = cos_phase[0][k];
        const double s0 = sin_phase[0][k];
        const double c2 = cos_phase[2][k];
        const double s2 = sin_phase[2][k];
        const double a = c0 * c0 - s0 * s0;
        const double b = 2.0 * c0 * s0;
        const double pc = a * c2 + b * s2;
        const double ps = b * c2 - a * s2;
        const double d = r + std::fabs(r_pred);
        double c = 0.0;
        // d is zero only when both magnitudes are, which would divide 0 by 0; such a line counts
        // as fully predictable. Otherwise the triangle inequality keeps c within 0..1, apart from
        // rounding.
        if (d != 0.0) {
            const double re = r * cos_phase[1][k] - r_pred * pc;
            const double im = r * sin_phase[1][k] - r_pred * ps;
            c = std::sqrt(re * re + im * im) / d;
        }
        // One short line covers four long ones: k = 2 fills entries 6..9 and k = 51 fills
        // 202..205. Entries outside 6..205 are left alone.
        for (int j = 0; j < 4; ++j) unpredictability[6 + 4 * (k - 2) + j] = c;
    }
}

void plain_partition_sums(const psy_state& psy, const double* unpredictability, const float* energy,
                          double* eb, float* cb) {
    for (int b = 0; b < psy_long_partitions; ++b) {
        eb[b] = 0.0;
        cb[b] = 0.0f;
    }
    for (int j = 0; j < psy_long_lines_summed; ++j) {
        const int b = psy.tables.partition_l[j];
        eb[b] += energy[j];
        // The product is formed in double and rounded to float before it is added; accumulating in
        // double would change the low bits.
        cb[b] += static_cast<float>(unpredictability[j] * energy[j]);
    }
}

void plain_spread(const psy_state& psy, const double* eb, const float* cb, float* ecb,
                  double* ctb) {
    for (int b = 0; b < psy_long_partitions; ++b) {
        double e = 0.0;
        double c = 0.0;
        // The limits are inclusive at both ends; terms outside them are not added at all.
        for (int k = spread_limits[b].first; k <= spread_limits[b].last; ++k) {
            e += psy.tables.s3_l[b][k] * eb[k];
            c += psy.tables.s3_l[b][k] * static_cast<double>(cb[k]);
        }
        ecb[b] = static_cast<float>(e);
        ctb[b] = c;
    }
}

void plain_spread_short(const psy_state& psy, const double* eb, float* ecb) {
    for (int b = 0; b < psy_short_partitions_used; ++b) {
        double sum = 0.0;
        for (int k = 0; k < psy_short_partitions_used; ++k) sum += psy.tables.s3_s[b][k] * eb[k];
        ecb[b] = static_cast<float>(sum);
    }
}

}  // namespace quaver::reference
