// The psychoacoustic model's kernels (src/psy/psy_kernels.h) as plain loops,
// one line or partition at a time, in the order of operations the kernels
// keep: the fast forms must give the same bits.
#pragma once

#include <cstdint>

#include "psy/psy_model.h"

namespace quaver::reference {

void plain_window(const std::int16_t* samples, const float* window, float* out, int count);
void plain_predict_short_lines(const array2<float, 3, 256>& energy,
                               const array2<float, 3, 256>& cos_phase,
                               const array2<float, 3, 256>& sin_phase, double* unpredictability);
void plain_partition_sums(const psy_state& psy, const double* unpredictability, const float* energy,
                          double* eb, float* cb);
void plain_spread(const psy_state& psy, const double* eb, const float* cb, float* ecb, double* ctb);
void plain_spread_short(const psy_state& psy, const double* eb, float* ecb);

}  // namespace quaver::reference
