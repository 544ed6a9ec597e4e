// The frame encoder's kernels with eight 32-bit integers a step (AVX2; this
// file alone is compiled for it); bitstream/bitstream_kernels.h says what each
// computes.
#include <immintrin.h>

#include "bitstream/bitstream_kernels.h"
#include "common/arrays.h"

namespace quaver {
namespace {

// apply_signs eight lines at a time.
void apply_signs_wide(std::array<std::int32_t, 576>& values, const std::array<double, 576>& lines) {
    static_assert(granule_lines % 8 == 0);
    const __m256d zero_line = _mm256_setzero_pd();
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < granule_lines; i += 8) {
        const __m256d below_0123 =
            _mm256_cmp_pd(_mm256_loadu_pd(lines.data() + i), zero_line, _CMP_LT_OQ);
        const __m256d below_4567 =
            _mm256_cmp_pd(_mm256_loadu_pd(lines.data() + i + 4), zero_line, _CMP_LT_OQ);
        // The low halves of the 64-bit masks, per 128-bit lane: lines 0 1 4 5, 2 3 6 7;
        // then the lanes' middle quarters swapped into line order.
        const __m256 halves = _mm256_shuffle_ps(
            _mm256_castpd_ps(below_0123), _mm256_castpd_ps(below_4567), _MM_SHUFFLE(2, 0, 2, 0));
        const __m256i below =
            _mm256_permute4x64_epi64(_mm256_castps_si256(halves), _MM_SHUFFLE(3, 1, 2, 0));
        auto* at = reinterpret_cast<__m256i*>(values.data() + i);
        const __m256i v = _mm256_loadu_si256(at);
        const __m256i flip = _mm256_and_si256(below, _mm256_cmpgt_epi32(v, zero));
        _mm256_storeu_si256(at, _mm256_sub_epi32(_mm256_xor_si256(v, flip), flip));
    }
}

}  // namespace

const bitstream_kernels bitstream_kernels_avx2 = {
    .apply_signs = apply_signs_wide,
};

}  // namespace quaver
