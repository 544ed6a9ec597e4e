// Real-valued split-radix FFT (Sorensen et al.) with a complex split-radix
// inner transform, Evans' seed-table bit reversal, and the energies and phases
// that the psychoacoustic model (ISO/IEC 11172-3, Annex D, model 2) needs.
// Data and twiddle factors are 32-bit floats; transforms are unnormalised.
#include "psy/fft.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "driver/error.h"

namespace quaver {
namespace {

constexpr int max_logm = 25;
constexpr double two_pi = 6.283185307179586;
constexpr float sqrt_half = 0.7071067811865476f;
constexpr float energy_floor = 0.0005f;

// Position of the twiddle triple of index i (1..n/4-1, i != n/8) in a table.
int twiddle_index(int i, int eighth) { return i < eighth ? i - 1 : i - 2; }

// Fills a table slot for n = 2^logm (logm >= 4). With `triple_angle` each index
// also carries the factors of 3θ. Throws std::bad_alloc when memory runs out.
void build_twiddles(std::vector<float>& table, int logm, bool triple_angle) {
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

const float* real_table(fft_state& fft, int logm) {
    std::vector<float>& table = fft.real_twiddles[static_cast<std::size_t>(logm)];
    if (table.empty()) {
        try {
            build_twiddles(table, logm, false);
        } catch (const std::bad_alloc&) {
            throw fatal_error("cosine table memory error\n", console_stream::err, 1);
        }
    }
    return table.data();
}

const float* complex_table(fft_state& fft, int logm) {
    std::vector<float>& table = fft.complex_twiddles[static_cast<std::size_t>(logm)];
    if (table.empty()) {
        try {
            build_twiddles(table, logm, true);
        } catch (const std::bad_alloc&) {
            throw fatal_error("", console_stream::err, 1);
        }
    }
    return table.data();
}

}  // namespace

void psy_fft(fft_state& fft, float* x, float* energy, float* phase, int n) {
    int logm = 0;
    if (n == 1024) {
        logm = 10;
    } else if (n == 256) {
        logm = 8;
    } else {
        throw fatal_error("logm error\n", console_stream::out, 1);
    }
    real_srfft(fft, x, logm);
    bit_reverse(fft, x, logm);
    energy_phase(x, energy, phase, n);
}

void real_srfft(fft_state& fft, float* x, int logm) {
    if (logm < 0 || logm > max_logm) {
        char text[64];
        std::snprintf(text, sizeof text, "log out of range: %i\n", logm);
        throw fatal_error(text, console_stream::err, 1);
    }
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
    const float* table = logm >= 4 ? real_table(fft, logm) : nullptr;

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
            rotate(re[i], im[i], table + 3 * twiddle_index(i, eighth));
        }
    }
    real_srfft(fft, x, logm - 1);
    SRFFT(fft, re, im, logm - 2);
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

void SRFFT(fft_state& fft, float* re, float* im, int logm) {
    if (logm < 0 || logm > max_logm) {
        char text[96];
        std::snprintf(text, sizeof text, "Error: SRFFT logm = %d is out of bounds [%d %d]\n", logm,
                      0, max_logm);
        throw fatal_error(text, console_stream::err, 1);
    }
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
        const float* table = m >= 4 ? complex_table(fft, m) : nullptr;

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
                const float* t = table + 6 * twiddle_index(k, eighth);
                rotate(re1[k], im1[k], t);
                rotate(re3[k], im3[k], t + 3);
            }
        }
        if (m == 2) {
            // The 4-point transform ends with a 2-point one on z[0..1].
            SRFFT(fft, re, im, 1);
            return;
        }
        SRFFT(fft, re, im, m - 1);
        SRFFT(fft, re1, im1, m - 2);
        re = re3;
        im = im3;
        m -= 2;
    }
}

void bit_reverse(fft_state& fft, float* x, int logm) {
    if (logm <= 1) return;
    const int seed_bits = (logm + 1) / 2;
    if (fft.seed_logm != logm) {
        const int size = 1 << seed_bits;
        fft.seed.assign(static_cast<std::size_t>(size), 0);
        for (int i = 0; i < size; ++i) {
            int r = 0;
            for (int b = 0; b < seed_bits; ++b) r |= ((i >> b) & 1) << (seed_bits - 1 - b);
            fft.seed[static_cast<std::size_t>(i)] = r;
        }
        fft.seed_logm = logm;
    }
    const int* seed = fft.seed.data();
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

void energy_phase(const float* x, float* energy, float* phase, int n) {
    energy[0] = x[0] * x[0];
    phase[0] = std::atan2(0.0f, x[0]);
    const int phase_lines = n == 1024 ? 8 : n / 2;
    for (int k = 1; k < phase_lines; ++k) {
        const float e = x[k] * x[k] + x[n - k] * x[n - k];
        if (e < energy_floor) {
            energy[k] = energy_floor;
            phase[k] = 0.0f;
        } else {
            energy[k] = e;
            phase[k] = std::atan2(-x[n - k], x[k]);
        }
    }
    if (n == 1024) {
        for (int k = 8; k < 512; ++k) energy[k] = x[k] * x[k] + x[n - k] * x[n - k];
        return;
    }
    const int h = n / 2;
    energy[h] = x[h] * x[h];
    phase[h] = std::atan2(0.0f, x[h]);
    for (int k = 1; k < h; ++k) {
        energy[h + k] = energy[h - k];
        phase[h + k] = -phase[h - k];
    }
}

}  // namespace quaver
