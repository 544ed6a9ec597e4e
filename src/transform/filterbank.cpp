// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// shifts 32 samples into the channel's ring, windows the last 512 with C[i]
// (Table C.1), forms the 64 partial sums and matrixes them into 32 subband
// samples. The loops are the transform kernels' (transform_kernels.h); this
// file builds their tables.
#include "transform/filterbank.h"

#include <cmath>

#include "common/maths.h"

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;  // the value the analysis transforms use

}  // namespace

void filterbank_init(filterbank_state& fb, vector_level level) {
    fb.kernels = &transform_kernels_for(level);
    for (auto& ring : fb.filter_fifo) ring.fill(0.0);
    fb.fifo_offset.fill(0);
    // cos((2i + 1)(k - 16)π/64), rounded half away from zero to nine decimals.
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 64; ++k) {
            const int b = (2 * i + 1) * (16 - k);
            const double v = math::cos(b * (pi / 64.0)) * 1e9;
            const double rounded = v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
            fb.matrix_coef[i][k] = rounded * 1e-9;
        }
    }
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 16; ++k) fb.matrix_columns[k][i] = fb.matrix_coef[i][k];
        for (int j = 0; j < 15; ++j) fb.matrix_columns[16 + j][i] = fb.matrix_coef[i][33 + j];
    }
    fb.mirrored_rows = true;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 64; ++k) {
            const double m = fb.matrix_coef[i][k];
            if (fb.matrix_coef[31 - i][k] != (k % 2 == 0 ? m : -m)) fb.mirrored_rows = false;
        }
    }
    fb.quartered_rows = true;
    for (int c = 0; c < 31; ++c) {
        const int k = c < 16 ? c : c + 17;
        for (int i = 0; i < 8; ++i) {
            const double m = fb.matrix_coef[i][k];
            if (k % 2 == 0 && fb.matrix_coef[15 - i][k] != (k % 4 == 0 ? m : -m)) {
                fb.quartered_rows = false;
            }
        }
        for (int q = 0; q < 2; ++q) {
            for (int n = 0; n < 4; ++n) {
                fb.quarter_columns[q][c][n] = fb.matrix_coef[4 * q + n][k];
                fb.quarter_columns[q][c][4 + n] = fb.matrix_coef[15 - 4 * q - n][k];
            }
        }
    }
}

void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out) {
    fb.kernels->filter_block(fb, pos, ch, out);
    pos += 32;
}

}  // namespace quaver
