// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// pair shifts 32 samples into the channel's ring, windows the last 512 with
// C[i] (Table C.1), forms the 64 partial sums and matrixes them into 32
// subband samples.
#include "transform/filterbank.h"

#include <cmath>

#include "driver/lanes.h"

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;         // the value the analysis transforms use
constexpr double sample_scale = 3.0517578e-05;  // 1/32768 to eight digits: 16-bit range to about ±1

// z[i] = x[i] * c[i] for i < n, n a multiple of 32.
void multiply(const double* x, const double* c, double* z, int n) {
    for (int b = 0; b < n; b += 32) {
        for (int i = b; i < b + 32; i += 2) store2(z + i, load2(x + i) * load2(c + i));
    }
}

}  // namespace

void filterbank_init(filterbank_state& fb) {
    for (auto& ring : fb.filter_fifo) ring.fill(0.0);
    fb.fifo_offset.fill(0);
    // cos((2i + 1)(k - 16)π/64), rounded half away from zero to nine decimals.
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 64; ++k) {
            const int b = (2 * i + 1) * (16 - k);
            const double v = std::cos(b * (pi / 64.0)) * 1e9;
            const double rounded = v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
            fb.matrix_coef[i][k] = rounded * 1e-9;
        }
    }
    for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 16; ++k) fb.matrix_columns[k][i] = fb.matrix_coef[i][k];
        for (int j = 0; j < 15; ++j) fb.matrix_columns[16 + j][i] = fb.matrix_coef[i][33 + j];
    }
}

void window_input(filterbank_state& fb, const std::int16_t*& pos, std::array<double, 512>& windowed,
                  int ch) {
    std::array<double, 512>& ring = fb.filter_fifo[ch];
    const int o = fb.fifo_offset[ch];
    // Newest sample at o, oldest of the block at o + 31.
    for (int i = 0; i < 32; ++i) {
        ring[o + 31 - i] = pos[i] * sample_scale;
    }
    pos += 32;
    // windowed[i] is the standard's Z[i] = C[i]·X[i], X[0] the newest sample:
    // ring positions o..511, then 0..o-1, in blocks of 32.
    const int tail = 512 - o;
    multiply(ring.data() + o, analysis_window.data(), windowed.data(), tail);
    multiply(ring.data(), analysis_window.data() + tail, windowed.data() + tail, o);
    fb.fifo_offset[ch] = (o + 512 - 32) & 511;
}

void filter_subbands(const filterbank_state& fb, const std::array<double, 512>& windowed,
                     std::array<double, 32>& out) {
    // Each partial sum adds its eight terms in order of j, two neighbouring i
    // at a time.
    std::array<double, 64> y;
    for (int i = 0; i < 64; i += 2) {
        double2 sum = load2(&windowed[i]);
        for (int j = 1; j < 8; ++j) sum += load2(&windowed[i + 64 * j]);
        store2(&y[i], sum);
    }
    // The matrix is symmetric about k = 16 and antisymmetric about k = 48, where
    // its entries are 1 and 0.
    std::array<double, 31> folded;
    for (int k = 0; k < 16; ++k) {
        folded[k] = y[k] + y[32 - k];
    }
    for (int j = 0; j < 15; ++j) {
        folded[16 + j] = y[33 + j] - y[63 - j];
    }
    // Every output starts from y[16] and adds its 31 products in column order;
    // sixteen outputs at a time stay in registers.
    for (int i0 = 0; i0 < 32; i0 += 16) {
        std::array<double2, 8> sum;
        for (double2& s : sum) s = splat2(y[16]);
        for (int k = 0; k < 31; ++k) {
            const double2 f = splat2(folded[k]);
            const double* column = fb.matrix_columns[k].data() + i0;
            for (int p = 0; p < 8; ++p) sum[p] += f * load2(column + 2 * p);
        }
        for (int p = 0; p < 8; ++p) store2(&out[i0 + 2 * p], sum[p]);
    }
}

}  // namespace quaver
