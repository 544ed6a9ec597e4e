// Plain-loop twins of the filterbank and the MDCT block.
#include "reference/plain_transforms.h"

namespace quaver::reference {

void plain_filter_block(const filterbank_state& fb, plain_filter& f, const std::int16_t* samples,
                        std::array<double, 512>& windowed, std::array<double, 32>& out) {
    const int o = f.offset;
    for (int i = 0; i < 32; ++i) f.ring[o + 31 - i] = samples[i] * 3.0517578e-05;
    for (int i = 0; i < 512; ++i) windowed[i] = f.ring[(o + i) & 511] * analysis_window[i];
    f.offset = (o + 512 - 32) & 511;

    std::array<double, 64> y{};
    for (int i = 0; i < 64; ++i) {
        double sum = windowed[i];
        for (int j = 1; j < 8; ++j) sum += windowed[i + 64 * j];
        y[i] = sum;
    }
    std::array<double, 16> a{};
    for (int k = 0; k < 16; ++k) a[k] = y[k] + y[32 - k];
    std::array<double, 15> d{};
    for (int j = 0; j < 15; ++j) d[j] = y[33 + j] - y[63 - j];
    for (int i = 0; i < 32; ++i) {
        double sum = y[16];
        for (int k = 0; k < 16; ++k) sum += a[k] * fb.matrix_coef[i][k];
        for (int j = 0; j < 15; ++j) sum += d[j] * fb.matrix_coef[i][33 + j];
        out[i] = sum;
    }
}

void plain_mdct_block(const mdct_state& m, const double* in, double* out, int block_type) {
    const std::array<double, 36>& window = m.mdct_window[block_type];
    if (block_type != 2) {
        for (int n = 0; n < 18; ++n) {
            double sum = 0.0;
            for (int k = 0; k < 36; ++k) sum += (window[k] * m.mdct_cos_long[n][k]) * in[k];
            out[n] = sum;
        }
        return;
    }
    for (int w = 0; w < 3; ++w) {
        for (int n = 0; n < 6; ++n) {
            double sum = 0.0;
            for (int k = 0; k < 12; ++k) {
                sum += (window[k] * m.mdct_cos_short[n][k]) * in[6 + 6 * w + k];
            }
            out[3 * n + w] = sum;
        }
    }
}

}  // namespace quaver::reference
