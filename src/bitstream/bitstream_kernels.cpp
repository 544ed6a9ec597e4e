// The frame encoder's kernels for the baseline, two doubles or four 32-bit
// integers a step (SSE2); bitstream/bitstream_kernels.h says what each computes.
#include "bitstream/bitstream_kernels.h"

#include <emmintrin.h>

#include "common/arrays.h"

namespace quaver {
namespace {

// Negates every positive value whose spectral line is below zero.
void apply_signs(std::array<std::int32_t, 576>& values, const std::array<double, 576>& lines) {
    static_assert(granule_lines % 4 == 0);
    const __m128d zero_line = _mm_setzero_pd();
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < granule_lines; i += 4) {
        const __m128d below_01 = _mm_cmplt_pd(_mm_loadu_pd(lines.data() + i), zero_line);
        const __m128d below_23 = _mm_cmplt_pd(_mm_loadu_pd(lines.data() + i + 2), zero_line);
        // The low halves of the four 64-bit masks: one 32-bit mask per line.
        const __m128i below = _mm_castps_si128(_mm_shuffle_ps(
            _mm_castpd_ps(below_01), _mm_castpd_ps(below_23), _MM_SHUFFLE(2, 0, 2, 0)));
        auto* at = reinterpret_cast<__m128i*>(values.data() + i);
        const __m128i v = _mm_loadu_si128(at);
        const __m128i flip = _mm_and_si128(below, _mm_cmpgt_epi32(v, zero));
        _mm_storeu_si128(at, _mm_sub_epi32(_mm_xor_si128(v, flip), flip));
    }
}

}  // namespace

const bitstream_kernels bitstream_kernels_sse2 = {
    .apply_signs = apply_signs,
};

const bitstream_kernels& bitstream_kernels_for(vector_level level) {
    return level == vector_level::avx2 ? bitstream_kernels_avx2 : bitstream_kernels_sse2;
}

}  // namespace quaver
