// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// pair shifts 32 samples into the channel's ring, windows the last 512 with
// C[i] (Table C.1), forms the 64 partial sums and matrixes them into 32
// subband samples.
#include "transform/filterbank.h"

#include <cmath>

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;         // the value the analysis transforms use
constexpr double sample_scale = 3.0517578e-05;  // 1/32768 to eight digits: 16-bit range to about ±1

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
    // windowed[i] is the standard's Z[i] = C[i]·X[i], X[0] the newest sample.
    for (int i = 0; i < 512; ++i) {
        windowed[i] = ring[(o + i) & 511] * analysis_window[i];
    }
    fb.fifo_offset[ch] = (o + 512 - 32) & 511;
}

void filter_subbands(const filterbank_state& fb, const std::array<double, 512>& windowed,
                     std::array<double, 32>& out) {
    std::array<double, 64> y{};
    for (int i = 0; i < 64; ++i) {
        double sum = windowed[i];
        for (int j = 1; j < 8; ++j) sum += windowed[i + 64 * j];
        y[i] = sum;
    }
    // The matrix is symmetric about k = 16 and antisymmetric about k = 48, where
    // its entries are 1 and 0.
    std::array<double, 16> a{};
    for (int k = 0; k < 16; ++k) {
        a[k] = y[k] + y[32 - k];
    }
    std::array<double, 15> d{};
    for (int j = 0; j < 15; ++j) {
        d[j] = y[33 + j] - y[63 - j];
    }
    for (int i = 0; i < 32; ++i) {
        const std::array<double, 64>& row = fb.matrix_coef[i];
        double sum = y[16];
        for (int k = 0; k < 16; ++k) sum += a[k] * row[k];
        for (int j = 0; j < 15; ++j) {
            sum += d[j] * row[33 + j];
        }
        out[i] = sum;
    }
}

}  // namespace quaver
