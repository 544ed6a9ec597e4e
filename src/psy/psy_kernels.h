// The vector loops of the psychoacoustic model, one table per instruction set
// (common/cpu.h). psy_init picks the table once into psy_state::kernels;
// l3_psy calls through it. Every table gives the same bits; the plain twins
// are in tests/reference/plain_psy.cpp.
#pragma once

#include <cstdint>

#include "common/arrays.h"
#include "common/cpu.h"

namespace quaver {

struct psy_state;

struct psy_kernels {
    // Steps 4 and 5: out[i] = samples[i] × window[i] for i < count, count a
    // multiple of 8, the product in float.
    void (*window)(const std::int16_t* samples, const float* window, float* out, int count);
    // Step 7: short line k = 2..51 of FFT 1 predicted from FFTs 0 and 2 (r =
    // √energy, r_pred = 2 r0 - r2, the phase 2 f0 - f2 as the unit vector
    // (pc, ps) = u0² · conj(u2), u = (cos_phase, sin_phase)) gives the
    // unpredictability |r1 u1 - r_pred (pc, ps)| / (r1 + |r_pred|), 0 where that
    // is 0/0, of long lines 6 + 4(k - 2) .. 9 + 4(k - 2).
    void (*predict_short_lines)(const array2<float, 3, 256>& energy,
                                const array2<float, 3, 256>& cos_phase,
                                const array2<float, 3, 256>& sin_phase, double* unpredictability);
    // Step 9: for every partition b, eb[b] = the sum of energy[j] and cb[b] =
    // the float sum of (float)(unpredictability[j] · energy[j]) over the long
    // lines j < psy_long_lines_summed of b, in order of j, from zero.
    void (*partition_sums)(const psy_state& psy, const double* unpredictability,
                           const float* energy, double* eb, float* cb);
    // Step 10: ecb[b] = (float) the sum over k of s3_l[b][k] · eb[k] and
    // ctb[b] = the sum of s3_l[b][k] · cb[k], k over spread_limits[b] in order.
    void (*spread)(const psy_state& psy, const double* eb, const float* cb, float* ecb,
                   double* ctb);
    // Step 19: ecb[b] = (float) the sum over k of s3_s[b][k] · eb[k] for the
    // psy_short_partitions_used short partitions, k in order.
    void (*spread_short)(const psy_state& psy, const double* eb, float* ecb);
};

extern const psy_kernels psy_kernels_sse2;  // psy_kernels.cpp
extern const psy_kernels psy_kernels_avx2;  // psy_kernels_avx2.cpp

const psy_kernels& psy_kernels_for(vector_level level);

}  // namespace quaver
