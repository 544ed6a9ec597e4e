// Plain scalar twin of the split-radix FFT, in the operation order of the
// transform's definition.
#include "reference/plain_fft.h"

#include <cmath>
#include <utility>

namespace quaver::reference {
namespace {

constexpr double two_pi = 6.283185307179586;
constexpr float sqrt_half = 0.7071067811865476f;

int twiddle_index(int i, int eighth) { return i < eighth ? i - 1 : i - 2; }

// The table of a size: per index cos θ, -(sin θ + cos θ), sin θ - cos θ, and
// with `triple_angle` the same for 3θ.
std::vector<float> twiddles(int logm, bool triple_angle) {
    std::vector<float> table;
    const int n = 1 << logm;
    const int quarter = n / 4;
    const int eighth = n / 8;
    const int per_index = triple_angle ? 6 : 3;
    table.assign(static_cast<std::size_t>(per_index) * static_cast<std::size_t>(quarter - 2), 0.0f);
    for (int i = 1; i < quarter; ++i) {
        if (i == eighth) continue;
        float* t = table.data() + static_cast<std::size_t>(per_index) *
                                      static_cast<std::size_t>(twiddle_index(i, eighth));
        const double theta = two_pi * i / n;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        t[0] = static_cast<float>(c);
        t[1] = static_cast<float>(-(s + c));
        t[2] = static_cast<float>(s - c);
        if (triple_angle) {
            const double c3 = std::cos(3.0 * theta);
            const double s3 = std::sin(3.0 * theta);
            t[3] = static_cast<float>(c3);
            t[4] = static_cast<float>(-(s3 + c3));
            t[5] = static_cast<float>(s3 - c3);
        }
    }
    return table;
}

// Multiplies (re, im) by e^(-iθ) with the three-multiplication form; t points
// at cos θ, -(sin θ + cos θ), sin θ - cos θ.
void rotate(float& re, float& im, const float* t) {
    const float a = re;
    const float b = im;
    const float s = (a + b) * t[0];
    re = s + t[2] * b;
    im = s + t[1] * a;
}

}  // namespace

void plain_real_srfft(float* x, int logm) {
    if (logm == 0) return;
    if (logm == 1) {
        const float a = x[0];
        x[0] = a + x[1];
        x[1] = a - x[1];
        return;
    }
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    const std::vector<float> table = logm >= 4 ? twiddles(logm, false) : std::vector<float>();

    // Even lines come from the sum of the halves, odd lines from the difference.
    for (int i = 0; i < half; ++i) {
        const float a = x[i];
        x[i] = a + x[i + half];
        x[i + half] = a - x[i + half];
    }
    float* re = x + half;
    float* im = x + half + quarter;
    for (int i = 0; i < quarter; ++i) im[i] = -im[i];
    // Lines 4k + 1: the difference rotated by e^(-2πi·t/n).
    for (int i = 1; i < quarter; ++i) {
        if (i == eighth) {
            const float a = re[i];
            const float b = im[i];
            re[i] = (a + b) * sqrt_half;
            im[i] = (b - a) * sqrt_half;
        } else {
            rotate(re[i], im[i], table.data() + 3 * twiddle_index(i, eighth));
        }
    }
    plain_real_srfft(x, logm - 1);
    plain_srfft(re, im, logm - 2);
    // Place the complex results as the half-complex layout wants them.
    for (int i = 0; i < eighth; ++i) {
        const float t = x[half + quarter + i];
        x[half + quarter + i] = -x[n - 1 - i];
        x[n - 1 - i] = -t;
    }
    for (int i = 0; i < eighth; ++i) {
        const float t = x[half + 1 + 2 * i];
        x[half + 1 + 2 * i] = -x[n - 2 - 2 * i];
        x[n - 2 - 2 * i] = t;
    }
    if (logm == 2) x[3] = -x[3];
}

void plain_srfft(float* re, float* im, int logm) {
    int m = logm;
    // The last quarter of each stage is transformed by the next pass of this loop.
    for (;;) {
        if (m == 0) return;
        if (m == 1) {
            const float r = re[0];
            const float i = im[0];
            re[0] = r + re[1];
            im[0] = i + im[1];
            re[1] = r - re[1];
            im[1] = i - im[1];
            return;
        }
        const int n = 1 << m;
        const int half = n / 2;
        const int quarter = n / 4;
        const int eighth = n / 8;
        const std::vector<float> table = m >= 4 ? twiddles(m, true) : std::vector<float>();

        for (int k = 0; k < half; ++k) {
            const float r = re[k];
            const float i = im[k];
            re[k] = r + re[k + half];
            im[k] = i + im[k + half];
            re[k + half] = r - re[k + half];
            im[k + half] = i - im[k + half];
        }
        float* re1 = re + half;
        float* im1 = im + half;
        float* re3 = re + half + quarter;
        float* im3 = im + half + quarter;
        for (int k = 0; k < quarter; ++k) {
            // z1 = u - i·w, z3 = u + i·w
            const float ur = re1[k];
            const float ui = im1[k];
            const float wr = re3[k];
            const float wi = im3[k];
            re1[k] = ur + wi;
            im1[k] = ui - wr;
            re3[k] = ur - wi;
            im3[k] = ui + wr;
        }
        for (int k = 1; k < quarter; ++k) {
            if (k == eighth) {
                // e^(-iπ/4) and e^(-3iπ/4)
                float a = re1[k];
                float b = im1[k];
                re1[k] = (a + b) * sqrt_half;
                im1[k] = (b - a) * sqrt_half;
                a = re3[k];
                b = im3[k];
                re3[k] = (b - a) * sqrt_half;
                im3[k] = -(a + b) * sqrt_half;
            } else {
                const float* t = table.data() + 6 * twiddle_index(k, eighth);
                rotate(re1[k], im1[k], t);
                rotate(re3[k], im3[k], t + 3);
            }
        }
        if (m == 2) {
            // The 4-point transform ends with a 2-point one on z[0..1].
            plain_srfft(re, im, 1);
            return;
        }
        plain_srfft(re, im, m - 1);
        plain_srfft(re1, im1, m - 2);
        re = re3;
        im = im3;
        m -= 2;
    }
}

void plain_bit_reverse(float* x, int logm) {
    if (logm <= 1) return;
    const int seed_bits = (logm + 1) / 2;
    std::vector<int> seed_table(static_cast<std::size_t>(1 << seed_bits));
    for (int i = 0; i < (1 << seed_bits); ++i) {
        int r = 0;
        for (int b = 0; b < seed_bits; ++b) r |= ((i >> b) & 1) << (seed_bits - 1 - b);
        seed_table[static_cast<std::size_t>(i)] = r;
    }
    const int* seed = seed_table.data();
    if (logm % 2 == 0) {
        // i = k + s·l has the reversed index s·rev(k) + rev(l).
        const int s = 1 << seed_bits;
        for (int k = 1; k < s; ++k) {
            for (int l = 0; l < seed[k]; ++l) {
                std::swap(x[k + s * l], x[s * seed[k] + seed[l]]);
            }
        }
    } else {
        // Odd logm = 2h + 1: i = k + s·mid + 2s·l with the middle bit fixed;
        // the h-bit reversal of k < 2^h is seed[k] / 2.
        const int s = 1 << (seed_bits - 1);
        for (int k = 1; k < s; ++k) {
            const int rk = seed[k] >> 1;
            for (int mid = 0; mid < 2; ++mid) {
                for (int l = 0; l < rk; ++l) {
                    std::swap(x[k + s * mid + 2 * s * l], x[2 * s * rk + s * mid + (seed[l] >> 1)]);
                }
            }
        }
    }
}

}  // namespace quaver::reference
