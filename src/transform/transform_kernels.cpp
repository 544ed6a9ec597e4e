// The transform kernels for the baseline, two doubles a step (SSE2):
// transform_lanes.h at that width, and the matrixing that shares the products
// of four rows. Plain twins: tests/reference/plain_transforms.cpp.
#include "transform/transform_kernels.h"

#include "common/lanes.h"
#include "transform/transform_lanes.h"

namespace quaver {
namespace {

// Column k of the two-lane matrixing, k mod 4 given, for rows i0..i0+3 (sum
// 0, 1), 15-i0..12-i0 (sum 2, 3), 31-i0..28-i0 (sum 4, 5) and 16+i0..19+i0
// (sum 6, 7), two rows per sum in that order. Row 31 - i is row i times
// (-1)^k, and on even columns row 15 - i is row i times (-1)^(k/2); each
// output adds or subtracts the very product it would make itself, as
// x·(-m) = -(x·m) exactly.
template <int k_mod_4>
inline void matrix_column_quarters(std::array<double2, 8>& sum, double f, const double* column) {
    const double2 x = splat2(f);
    if constexpr (k_mod_4 % 2 == 0) {
        for (int p = 0; p < 2; ++p) {
            const double2 product = x * load2(column + 2 * p);
            sum[p] += product;
            sum[4 + p] += product;
            if constexpr (k_mod_4 == 0) {
                sum[2 + p] += product;
                sum[6 + p] += product;
            } else {
                sum[2 + p] -= product;
                sum[6 + p] -= product;
            }
        }
    } else {
        for (int p = 0; p < 4; ++p) {
            const double2 product = x * load2(column + 2 * p);
            sum[p] += product;
            sum[4 + p] -= product;
        }
    }
}

// matrix_any_rows with the products of rows i0..i0+3, 15-i0..12-i0 and their
// mirrors shared; column c multiplies matrix column k = c (c < 16) or k = c + 17.
void matrix_quartered_rows(const filterbank_state& fb, double y16,
                           const std::array<double, 31>& folded, std::array<double, 32>& out) {
#pragma GCC unroll 1
    for (int q = 0; q < 2; ++q) {
        std::array<double2, 8> sum;
        for (double2& s : sum) s = splat2(y16);
        const auto& columns = fb.quarter_columns[q];
#pragma GCC unroll 1
        for (int c = 0; c < 16; c += 4) {
            matrix_column_quarters<0>(sum, folded[c], columns[c].data());
            matrix_column_quarters<1>(sum, folded[c + 1], columns[c + 1].data());
            matrix_column_quarters<2>(sum, folded[c + 2], columns[c + 2].data());
            matrix_column_quarters<3>(sum, folded[c + 3], columns[c + 3].data());
        }
#pragma GCC unroll 1
        for (int c = 16; c < 28; c += 4) {
            matrix_column_quarters<1>(sum, folded[c], columns[c].data());
            matrix_column_quarters<2>(sum, folded[c + 1], columns[c + 1].data());
            matrix_column_quarters<3>(sum, folded[c + 2], columns[c + 2].data());
            matrix_column_quarters<0>(sum, folded[c + 3], columns[c + 3].data());
        }
        matrix_column_quarters<1>(sum, folded[28], columns[28].data());
        matrix_column_quarters<2>(sum, folded[29], columns[29].data());
        matrix_column_quarters<3>(sum, folded[30], columns[30].data());
        const int i0 = 4 * q;
        for (int p = 0; p < 2; ++p) {
            store2(&out[i0 + 2 * p], sum[p]);
            store2(&out[14 - i0 - 2 * p], reversed(sum[2 + p]));
            store2(&out[30 - i0 - 2 * p], reversed(sum[4 + p]));
            store2(&out[16 + i0 + 2 * p], sum[6 + p]);
        }
    }
}

void filter_block(filterbank_state& fb, const std::int16_t* pos, int ch,
                  std::array<double, 32>& out) {
    const int o = push_samples<double2>(fb, pos, ch);
    // Read as aligned, C's loads go into the multiplications.
    const auto* window =
        static_cast<const double*>(__builtin_assume_aligned(analysis_window.data(), 64));
    std::array<double, 64> y;
    partial_sums<double2>(fb.filter_fifo[ch], o, window, y);
    std::array<double, 31> folded;
    fold_partial_sums(y, folded);
    if (fb.mirrored_rows && fb.quartered_rows) {
        matrix_quartered_rows(fb, y[16], folded, out);
    } else {
        matrix_any_rows<double2>(fb, y[16], folded, out);
    }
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
