// Slow analysis filterbank and MDCT straight from the definitions of
// ISO/IEC 11172-3, Annex C (C.1.3 and C.1.5.3).
#include "reference/analysis_reference.h"

#include <cmath>
#include <numbers>

#include "transform/filterbank.h"

namespace quaver::reference {

using std::numbers::pi;

// The history in f carries over from call to call, so a signal must be passed in consecutive
// blocks of 32 samples.
void analysis_filter_block(analysis_filter& f, const std::int16_t* samples,
                           std::array<double, 32>& out) {
    // Runs downwards so that each value is read before it is overwritten; upwards, the first 32
    // would be repeated through the whole array.
    for (int i = 511; i >= 32; --i) f.x[i] = f.x[i - 32];
    // The factor is about 1/32768, which brings 16-bit samples into the range -1 to 1.
    for (int i = 0; i < 32; ++i) f.x[31 - i] = samples[i] * 3.0517578e-05;
    std::array<double, 512> z{};
    for (int i = 0; i < 512; ++i) z[i] = analysis_window[i] * f.x[i];
    std::array<double, 64> y{};
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 8; ++j) y[i] += z[i + 64 * j];
    }
    for (int i = 0; i < 32; ++i) {
        double s = 0.0;
        for (int k = 0; k < 64; ++k) s += std::cos((2 * i + 1) * (k - 16) * pi / 64.0) * y[k];
        out[i] = s;
    }
}

// Type 1 falls from the long slope through a flat part to a short slope and zeros, and the default
// branch is its mirror image: i = 6 there equals i = 29 here. Type 2 covers only 12 samples.
double block_window(int block_type, int i) {
    const double long_w = std::sin(pi / 36.0 * (i + 0.5));
    switch (block_type) {
        case 0:
            return long_w;
        case 1:
            if (i < 18) return long_w;
            if (i < 24) return 1.0;
            if (i < 30) return std::sin(pi / 12.0 * (i - 18 + 0.5));
            return 0.0;
        case 2:
            return i < 12 ? std::sin(pi / 12.0 * (i + 0.5)) : 0.0;
        default:
            if (i < 6) return 0.0;
            if (i < 12) return std::sin(pi / 12.0 * (i - 6 + 0.5));
            if (i < 18) return 1.0;
            return long_w;
    }
}

void mdct_reference(const double* in, double* out, int block_type) {
    if (block_type != 2) {
        // X[m] = (4/36) sum of w[k]·x[k]·cos(π/72·(2k + 1 + 18)(2m + 1))
        for (int m = 0; m < 18; ++m) {
            double s = 0.0;
            for (int k = 0; k < 36; ++k) {
                s += block_window(block_type, k) * in[k] *
                     std::cos(pi / 72.0 * (2 * k + 19) * (2 * m + 1));
            }
            out[m] = s * 4.0 / 36.0;
        }
        return;
    }
    // The three windows start at samples 6, 12 and 18 and overlap by half; samples 0 to 5 and 30
    // to 35 do not contribute.
    for (int w = 0; w < 3; ++w) {
        for (int m = 0; m < 6; ++m) {
            double s = 0.0;
            for (int k = 0; k < 12; ++k) {
                s += block_window(2, k) * in[6 + 6 * w + k] *
                     std::cos(pi / 24.0 * (2 * k + 7) * (2 * m + 1));
            }
            out[3 * m + w] = s * 4.0 / 12.0;
        }
    }
}

}  // namespace quaver::reference
