// The transform kernels with four doubles a step (AVX2; this file alone is
// compiled for it): transform_lanes.h at that width. Plain twins:
// tests/reference/plain_transforms.cpp.
#include "common/lanes.h"
#include "transform/transform_kernels.h"
#include "transform/transform_lanes.h"

namespace quaver {
namespace {

void filter_block(filterbank_state& fb, const std::int16_t* pos, int ch,
                  std::array<double, 32>& out) {
    const int o = push_samples<double4>(fb, pos, ch);
    std::array<double, 64> y;
    partial_sums<double4>(fb.filter_fifo[ch], o, analysis_window.data(), y);
    matrix_fast<double4>(fb, y, out);
}

}  // namespace

const transform_kernels transform_kernels_avx2 = {
    .filter_block = filter_block,
    .mdct_granule = mdct_granule<double4>,
};

}  // namespace quaver
