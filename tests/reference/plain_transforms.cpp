// Plain-loop twins of the filterbank and the MDCT: one term at a time, in the
// order the fast kernels (src/transform/transform_lanes.h) keep.
#include "reference/plain_transforms.h"

namespace quaver::reference {

// Runs the analysis filterbank and the MDCT as plain loops whose sums are added in a fixed order,
// since floating-point addition can give other bits in another order. plain_filter_block turns 32
// new samples into 32 subband values and moves the ring's offset, so blocks must come in stream
// order. plain_mdct_granule joins two granules of subband values, passes each subband to
// plain_mdct_block and, for long blocks, mixes the lines at subband borders.
void plain_filter_block(const filterbank_state& fb, plain_filter& f, const std::int16_t* samples,
                        std::array<double, 512>& windowed, std::array<double, 32>& out) {
    const int o = f.offset;
    // Newest first: samples[31] lands at ring[o]. The offset stays a multiple of 32, so o + 31
    // needs no wrap.
    for (int i = 0; i < 32; ++i) f.ring[o + 31 - i] = samples[i] * 3.0517578e-05;
    for (int i = 0; i < 512; ++i) windowed[i] = f.ring[(o + i) & 511] * analysis_window[i];
    // Steps back 32 modulo 512 (0, 480, 448, ...), onto the oldest samples.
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
    // Pairs y[33] with y[63] up to y[47] with y[49]; y[48] enters no sum.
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
            // The three short windows start at inputs 6, 12 and 18 and overlap by 6.
            double sum = 0.0;
            for (int k = 0; k < 12; ++k) {
                sum += (window[k] * m.mdct_cos_short[n][k]) * in[6 + 6 * w + k];
            }
            out[3 * n + w] = sum;
        }
    }
}

void plain_mdct_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                        array2<double, 18, 32>& current, std::array<double, 576>& lines,
                        int block_type) {
    // Changes current in place; previous is read as it stands, so it must have had this inversion
    // already.
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 1; sb < 32; sb += 2) current[k][sb] = -current[k][sb];
    }
    for (int sb = 0; sb < 32; ++sb) {
        std::array<double, 36> in;
        for (int k = 0; k < 18; ++k) {
            in[k] = previous[k][sb];
            in[18 + k] = current[k][sb];
        }
        plain_mdct_block(m, in.data(), lines.data() + 18 * sb, block_type);
    }
    if (block_type == 2) return;
    for (int sb = 1; sb < 32; ++sb) {
        for (int i = 0; i < 8; ++i) {
            const double upper = lines[18 * sb - 1 - i];
            const double lower = lines[18 * sb + i];
            lines[18 * sb - 1 - i] = upper * m.alias_cs[i] + lower * m.alias_ca[i];
            lines[18 * sb + i] = lower * m.alias_cs[i] - upper * m.alias_ca[i];
        }
    }
}

}  // namespace quaver::reference
