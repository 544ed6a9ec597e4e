// The transform kernels for the baseline, two doubles a step (SSE2):
// transform_lanes.h at that width. Plain twins:
// tests/reference/plain_transforms.cpp.
#include "transform/transform_kernels.h"

#include "common/lanes.h"
#include "transform/transform_lanes.h"

namespace quaver {
namespace {

void filter_block(filterbank_state& fb, const std::int16_t* pos, int ch,
                  std::array<double, 32>& out) {
    const int o = push_samples<double2>(fb, pos, ch);
    // Read as aligned, C's loads go into the multiplications.
    const auto* window =
        static_cast<const double*>(__builtin_assume_aligned(analysis_window.data(), 64));
    std::array<double, 64> y;
    partial_sums<double2>(fb.filter_fifo[ch], o, window, y);
    matrix_fast<double2>(fb, y, out);
}

}  // namespace

const transform_kernels transform_kernels_sse2 = {
    .filter_block = filter_block,
    .mdct_granule = mdct_granule<double2>,
};

const transform_kernels& transform_kernels_for(vector_level level) {
    if constexpr (avx2_kernels_built) {
        if (level == vector_level::avx2) return transform_kernels_avx2;
    }
    return transform_kernels_sse2;
}

}  // namespace quaver
