// Plain-loop twins of the filterbank and the MDCT: one term at a time, in the
// order the fast kernels (src/transform/transform_lanes.h) keep.
#include "reference/plain_transforms.h"

namespace quaver::reference {

// Recurses on half sizes until n is 1, writing through separate arrays, so a stays unchanged. With
// x = (2i + 1)π/(2n), the identity 2 cos x cos((2m + 1)x) = cos(2mx) + cos((2m + 2)x) turns the
// odd terms into a half-size transform of neighbour sums, divided by 2 cos x.
void plain_dct3(const filterbank_state& fb, const double* a, double* out, int n) {
    if (n == 1) {
        out[0] = a[0];
        return;
    }
    const int h = n / 2;
    // Half-size buffers of 16 limit n to 32.
    std::array<double, 16> even{}, odd{}, e{}, o{};
    for (int m = 0; m < h; ++m) {
        even[m] = a[2 * m];
        // Adding -0.0 leaves every value's bits alone, whereas +0.0 would turn a -0.0 into +0.0.
        odd[m] = a[2 * m + 1] + (m == 0 ? -0.0 : a[2 * m - 1]);
    }
    plain_dct3(fb, even.data(), e.data(), h);
    plain_dct3(fb, odd.data(), o.data(), h);
    for (int i = 0; i < h; ++i) {
        // The scales for all sizes lie end to end: h = 1 uses index 0, h = 2 uses 1 and 2, h = 16
        // uses 15 to 30.
        const double t = o[i] * fb.dct_scales[h - 1 + i];
        out[i] = e[i] + t;
        // Mirroring i to n - 1 - i keeps the even cosines and negates the odd ones.
        out[n - 1 - i] = e[i] - t;
    }
}

void plain_filter_block(const filterbank_state& fb, plain_filter& f, const std::int16_t* samples,
                        std::array<double, 512>& windowed, std::array<double, 32>& out) {
    const int o = f.offset;
    // The newest sample lands at o, so a higher ring index means an older sample. The offset stays
    // a multiple of 32, so this write needs no wrap; the 512-value read below does.
    for (int i = 0; i < 32; ++i) f.ring[o + 31 - i] = samples[i] * 3.0517578e-05;
    for (int i = 0; i < 512; ++i) windowed[i] = f.ring[(o + i) & 511] * analysis_window[i];
    // Steps back one block, from 0 to 480, so the next block overwrites the oldest 32 samples.
    f.offset = (o + 512 - 32) & 511;

    std::array<double, 64> y{};
    for (int i = 0; i < 64; ++i) {
        double sum = windowed[i];
        for (int j = 1; j < 8; ++j) sum += windowed[i + 64 * j];
        y[i] = sum;
    }
    std::array<double, 32> a{};
    // The cosine is symmetric about y[16], which folds 64 values into 32. From k = 17 on, the
    // partner y[80 - k] has the opposite sign; y[48] is left out because its cosine is zero for
    // every output.
    a[0] = y[16];
    for (int k = 1; k <= 16; ++k) a[k] = y[16 - k] + y[16 + k];
    for (int k = 17; k < 32; ++k) a[k] = y[16 + k] - y[80 - k];
    plain_dct3(fb, a.data(), out.data(), 32);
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
                // Window w reads 12 inputs from 6 + 6w, so the three overlap by six and inputs 0
                // to 5 and 30 to 35 go unused. Outputs interleave by window.
                sum += (window[k] * m.mdct_cos_short[n][k]) * in[6 + 6 * w + k];
            }
            out[3 * n + w] = sum;
        }
    }
}

// The long block's MDCT as the fast kernels compute it, one subband.
void plain_fast_long_block(const mdct_state& m, const double* in, double* out, int block_type) {
    const std::array<double, 36>& window = m.mdct_window[block_type];
    std::array<double, 36> z;
    for (int k = 0; k < 36; ++k) z[k] = in[k] * window[k];
    std::array<double, 18> u;
    for (int j = 0; j < 9; ++j) {
        u[j] = -(z[26 - j] + z[27 + j]);
        u[9 + j] = z[j] - z[17 - j];
    }
    // a · (c - i s)
    const auto rotate = [](double& re, double& im, double c, double s) {
        const double r = re * c + im * s;
        const double i = im * c - re * s;
        re = r;
        im = i;
    };
    std::array<double, 9> re, im;
    for (int q = 0; q < 9; ++q) {
        re[q] = u[2 * q];
        im[q] = u[17 - 2 * q];
        rotate(re[q], im[q], m.pre_cos[q], m.pre_sin[q]);
    }
    const double h = m.half_root3;
    const auto dft3 = [&](int i0, int i1, int i2) {
        const double sum_re = re[i1] + re[i2];
        const double sum_im = im[i1] + im[i2];
        const double dif_re = re[i1] - re[i2];
        const double dif_im = im[i1] - im[i2];
        const double mid_re = re[i0] - 0.5 * sum_re;
        const double mid_im = im[i0] - 0.5 * sum_im;
        re[i0] = re[i0] + sum_re;
        im[i0] = im[i0] + sum_im;
        re[i1] = mid_re + h * dif_im;
        im[i1] = mid_im - h * dif_re;
        re[i2] = mid_re - h * dif_im;
        im[i2] = mid_im + h * dif_re;
    };
    for (int q = 0; q < 3; ++q) dft3(q, q + 3, q + 6);
    // v[3 k1 + q] times exp(-2πi q k1 / 9)
    for (int k1 = 1; k1 < 3; ++k1) {
        for (int q = 1; q < 3; ++q) {
            const int i = 3 * k1 + q;
            rotate(re[i], im[i], m.twiddle9_cos[q * k1], m.twiddle9_sin[q * k1]);
        }
    }
    for (int k1 = 0; k1 < 3; ++k1) dft3(3 * k1, 3 * k1 + 1, 3 * k1 + 2);
    for (int k = 0; k < 9; ++k) {
        // The two radix-3 stages leave the results digit-reversed: output k = 5 sits at 3 · 2 + 1
        // = 7.
        const int i = 3 * (k % 3) + k / 3;
        double r = re[i];
        double s = im[i];
        rotate(r, s, m.post_cos[k], m.post_sin[k]);
        out[2 * k] = r;
        out[17 - 2 * k] = -s;
    }
}

void plain_mdct_granule(const mdct_state& m, const array2<double, 18, 32>& previous,
                        array2<double, 18, 32>& current, std::array<double, 576>& lines,
                        int block_type) {
    // Changes current in place, so previous must already carry this inversion from its own call;
    // it is not applied here.
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 1; sb < 32; sb += 2) current[k][sb] = -current[k][sb];
    }
    for (int sb = 0; sb < 32; ++sb) {
        std::array<double, 36> in;
        for (int k = 0; k < 18; ++k) {
            in[k] = previous[k][sb];
            in[18 + k] = current[k][sb];
        }
        if (block_type == 2) {
            plain_mdct_block(m, in.data(), lines.data() + 18 * sb, block_type);
        } else {
            plain_fast_long_block(m, in.data(), lines.data() + 18 * sb, block_type);
        }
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
