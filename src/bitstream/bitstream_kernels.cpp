// The frame encoder's kernels for the baseline, two doubles or four 32-bit
// integers a step (SSE2, the vector types of common/lanes.h);
// bitstream/bitstream_kernels.h says what each computes.
#include "bitstream/bitstream_kernels.h"

#include <bit>
#include <cstring>

#include "common/arrays.h"
#include "common/lanes.h"

namespace quaver {
namespace {

// Negates every positive value whose spectral line is below zero, four lines a
// step: the 64-bit masks of the lines' comparisons narrowed to one 32-bit mask
// per value, and -v taken as (v ^ -1) + 1.
void apply_signs(std::array<std::int32_t, 576>& values, const std::array<double, 576>& lines) {
    static_assert(granule_lines % 4 == 0);
    for (int i = 0; i < granule_lines; i += 4) {
        const int4 below_01 = bit_cast<int4>(load2(lines.data() + i) < 0.0);
        const int4 below_23 = bit_cast<int4>(load2(lines.data() + i + 2) < 0.0);
        const int4 below = __builtin_shufflevector(below_01, below_23, 0, 2, 4, 6);
        int4 v;
        std::memcpy(&v, values.data() + i, sizeof v);
        const int4 flip = below & (v > 0);
        v = (v ^ flip) - flip;
        std::memcpy(values.data() + i, &v, sizeof v);
    }
}

}  // namespace

const bitstream_kernels bitstream_kernels_sse2 = {
    .apply_signs = apply_signs,
};

const bitstream_kernels& bitstream_kernels_for(vector_level level) {
    if constexpr (avx2_kernels_built) {
        if (level == vector_level::avx2) return bitstream_kernels_avx2;
    }
    return bitstream_kernels_sse2;
}

}  // namespace quaver
