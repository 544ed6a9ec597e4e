// The transform kernels with four doubles a step (AVX2; this file alone is
// compiled for it): transform_lanes.h at that width, and the matrixing that
// shares the products of mirrored rows. Plain twins:
// tests/reference/plain_transforms.cpp.
#include "common/lanes.h"
#include "transform/transform_kernels.h"
#include "transform/transform_lanes.h"

namespace quaver {
namespace {

// One column of the matrixing for outputs 0..15 (direct) and 31..16 (mirror,
// lane order i): M[31 - i][k] = ±M[i][k], so the mirror outputs add or
// subtract the very products of the direct ones, and x·(-m) = -(x·m) exactly.
template <bool mirror_adds>
inline void matrix_column(std::array<double4, 4>& direct, std::array<double4, 4>& mirror, double f,
                          const double* column) {
    const double4 x = splat<double4>(f);
    for (int p = 0; p < 4; ++p) {
        const double4 product = x * load<double4>(column + 4 * p);
        direct[p] += product;
        if constexpr (mirror_adds) {
            mirror[p] += product;
        } else {
            mirror[p] -= product;
        }
    }
}

// matrix_any_rows with the products of rows i and 31 - i shared; column c
// multiplies matrix column k = c (c < 16) or k = c + 17, whose mirror sign is
// (-1)^k.
void matrix_mirrored_rows(const filterbank_state& fb, double y16,
                          const std::array<double, 31>& folded, std::array<double, 32>& out) {
    std::array<double4, 4> direct;
    std::array<double4, 4> mirror;
    for (double4& s : direct) s = splat<double4>(y16);
    for (double4& s : mirror) s = splat<double4>(y16);
#pragma GCC unroll 1
    for (int c = 0; c < 16; c += 2) {  // unrolled, the products are all made first and spilled
        matrix_column<true>(direct, mirror, folded[c], fb.matrix_columns[c].data());
        matrix_column<false>(direct, mirror, folded[c + 1], fb.matrix_columns[c + 1].data());
    }
#pragma GCC unroll 1
    for (int c = 16; c < 30; c += 2) {
        matrix_column<false>(direct, mirror, folded[c], fb.matrix_columns[c].data());
        matrix_column<true>(direct, mirror, folded[c + 1], fb.matrix_columns[c + 1].data());
    }
    matrix_column<false>(direct, mirror, folded[30], fb.matrix_columns[30].data());
    for (int p = 0; p < 4; ++p) {
        store(&out[4 * p], direct[p]);
        store(&out[28 - 4 * p], reversed(mirror[p]));
    }
}

void filter_block(filterbank_state& fb, const std::int16_t* pos, int ch,
                  std::array<double, 32>& out) {
    const int o = push_samples<double4>(fb, pos, ch);
    std::array<double, 64> y;
    partial_sums<double4>(fb.filter_fifo[ch], o, analysis_window.data(), y);
    std::array<double, 31> folded;
    fold_partial_sums(y, folded);
    if (fb.mirrored_rows) {
        matrix_mirrored_rows(fb, y[16], folded, out);
    } else {
        matrix_any_rows<double4>(fb, y[16], folded, out);
    }
}

}  // namespace

const transform_kernels transform_kernels_avx2 = {
    .filter_block = filter_block,
    .mdct_granule = mdct_granule<double4>,
};

}  // namespace quaver
