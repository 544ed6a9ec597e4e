// Real-valued split-radix FFT (Sorensen et al.) with a complex split-radix
// inner transform, Evans' seed-table bit reversal, and the energies and phases
// that the psychoacoustic model (ISO/IEC 11172-3, Annex D, model 2) needs.
// Data and twiddle factors are 32-bit floats; transforms are unnormalised.
#include "psy/fft.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "driver/error.h"
#include "driver/lanes.h"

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

// The table of a slot laid out as rows by index (see fft_state), made from the
// table itself so that the factors are the same floats.
const float* table_rows(std::vector<float>& rows, const float* table, int logm, int per_index) {
    if (rows.empty()) {
        const int quarter = (1 << logm) / 4;
        const int eighth = quarter / 2;
        try {
            rows.assign(static_cast<std::size_t>(per_index) * static_cast<std::size_t>(quarter),
                        0.0f);
        } catch (const std::bad_alloc&) {
            throw fatal_error("cosine table memory error\n", console_stream::err, 1);
        }
        for (int i = 1; i < quarter; ++i) {
            if (i == eighth) continue;
            const float* t = table + per_index * twiddle_index(i, eighth);
            for (int f = 0; f < per_index; ++f) {
                rows[static_cast<std::size_t>(f * quarter + i)] = t[f];
            }
        }
    }
    return rows.data();
}

const float* real_rows(fft_state& fft, int logm) {
    return table_rows(fft.real_rows[static_cast<std::size_t>(logm)], real_table(fft, logm), logm,
                      3);
}

const float* complex_rows(fft_state& fft, int logm) {
    return table_rows(fft.complex_rows[static_cast<std::size_t>(logm)], complex_table(fft, logm),
                      logm, 6);
}

// Multiplies four neighbouring (re, im) by e^(-iθ) with the three-multiplication
// form; c, p, q are the rows of cos θ, -(sin θ + cos θ) and sin θ - cos θ.
void rotate4(float* re, float* im, const float* c, const float* p, const float* q) {
    const float4 a = load4(re);
    const float4 b = load4(im);
    const float4 s = (a + b) * load4(c);
    store4(re, s + load4(q) * b);
    store4(im, s + load4(p) * a);
}

// Lines 1..quarter - 1 of (re, im) rotated as rotate4() does, line `eighth` by
// the √½ form `special`; line 0 keeps its value. Four lines at a time: the
// lanes of lines 0 and eighth are computed with zero factors and then put right.
template <class Special>
void rotate_lines(float* re, float* im, const float* c, const float* p, const float* q, int quarter,
                  Special special) {
    const int eighth = quarter / 2;
    const float re0 = re[0];
    const float im0 = im[0];
    const float a = re[eighth];
    const float b = im[eighth];
    for (int i = 0; i < quarter; i += 4) rotate4(re + i, im + i, c + i, p + i, q + i);
    re[0] = re0;
    im[0] = im0;
    special(a, b, re[eighth], im[eighth]);
}

// The complex transform of 2, 4 and 8 points: the general step of srfft_core
// written out for these sizes (they need no twiddle table; the 8-point one
// rotates only its eighth, by √½).
void transform2(float* re, float* im) {
    const float r = re[0];
    const float i = im[0];
    re[0] = r + re[1];
    im[0] = i + im[1];
    re[1] = r - re[1];
    im[1] = i - im[1];
}

// (z[k], z[k + half]) becomes (z[k] + z[k + half], z[k] - z[k + half]) for k < half.
void fold_halves(float* re, float* im, int half) {
    for (int k = 0; k < half; ++k) {
        const float r = re[k];
        const float i = im[k];
        re[k] = r + re[k + half];
        im[k] = i + im[k + half];
        re[k + half] = r - re[k + half];
        im[k + half] = i - im[k + half];
    }
}

// z[a] = u - i·w and z[b] = u + i·w for u = z[a], w = z[b].
void turn_pair(float* re, float* im, int a, int b) {
    const float ur = re[a];
    const float ui = im[a];
    const float wr = re[b];
    const float wi = im[b];
    re[a] = ur + wi;
    im[a] = ui - wr;
    re[b] = ur - wi;
    im[b] = ui + wr;
}

void transform4(float* re, float* im) {
    fold_halves(re, im, 2);
    turn_pair(re, im, 2, 3);
    transform2(re, im);
}

void transform8(float* re, float* im) {
    fold_halves(re, im, 4);
    turn_pair(re, im, 4, 6);
    turn_pair(re, im, 5, 7);
    // e^(-iπ/4) and e^(-3iπ/4)
    float a = re[5];
    float b = im[5];
    re[5] = (a + b) * sqrt_half;
    im[5] = (b - a) * sqrt_half;
    a = re[7];
    b = im[7];
    re[7] = (b - a) * sqrt_half;
    im[7] = -(a + b) * sqrt_half;
    transform4(re, im);
    transform2(re + 4, im + 4);
    transform2(re + 6, im + 6);
}

// The complex transform without the bound check; rows[m] are the row tables
// of size 2^m for m >= 4.
void srfft_core(const std::array<const float*, 26>& rows, float* re, float* im, int m) {
    // The last quarter of each stage is transformed by the next pass of this loop.
    for (;;) {
        switch (m) {
            case 0:
                return;
            case 1:
                transform2(re, im);
                return;
            case 2:
                transform4(re, im);
                return;
            case 3:
                transform8(re, im);
                return;
            default:
                break;
        }
        const int n = 1 << m;
        const int half = n / 2;
        const int quarter = n / 4;
        float* re1 = re + half;
        float* im1 = im + half;
        float* re3 = re + half + quarter;
        float* im3 = im + half + quarter;
        for (int k = 0; k < half; k += 4) {
            const float4 r = load4(re + k);
            const float4 i = load4(im + k);
            const float4 r2 = load4(re + k + half);
            const float4 i2 = load4(im + k + half);
            store4(re + k, r + r2);
            store4(im + k, i + i2);
            store4(re + k + half, r - r2);
            store4(im + k + half, i - i2);
        }
        for (int k = 0; k < quarter; k += 4) {
            // z1 = u - i·w, z3 = u + i·w
            const float4 ur = load4(re1 + k);
            const float4 ui = load4(im1 + k);
            const float4 wr = load4(re3 + k);
            const float4 wi = load4(im3 + k);
            store4(re1 + k, ur + wi);
            store4(im1 + k, ui - wr);
            store4(re3 + k, ur - wi);
            store4(im3 + k, ui + wr);
        }
        const float* t = rows[static_cast<std::size_t>(m)];
        // e^(-iπ/4) and e^(-3iπ/4) at k = eighth
        rotate_lines(re1, im1, t, t + quarter, t + 2 * quarter, quarter,
                     [](float a, float b, float& r, float& i) {
                         r = (a + b) * sqrt_half;
                         i = (b - a) * sqrt_half;
                     });
        rotate_lines(re3, im3, t + 3 * quarter, t + 4 * quarter, t + 5 * quarter, quarter,
                     [](float a, float b, float& r, float& i) {
                         r = (b - a) * sqrt_half;
                         i = -(a + b) * sqrt_half;
                     });
        srfft_core(rows, re, im, m - 1);
        srfft_core(rows, re1, im1, m - 2);
        re = re3;
        im = im3;
        m -= 2;
    }
}

// The seed table of a size (entry i is i with its ceil(logm / 2) bits
// reversed) and the exchanges that Evans' seed-table method makes with it, in
// its order; each pair of bit-reversed indices is exchanged once.
void build_reversal(fft_state& fft, int logm) {
    const std::size_t slot = static_cast<std::size_t>(logm);
    const int seed_bits = (logm + 1) / 2;
    const int size = 1 << seed_bits;
    std::vector<int>& seed = fft.seeds[slot];
    std::vector<std::array<std::uint16_t, 2>>& pairs = fft.reversal_pairs[slot];
    seed.assign(static_cast<std::size_t>(size), 0);
    for (int i = 0; i < size; ++i) {
        int r = 0;
        for (int b = 0; b < seed_bits; ++b) r |= ((i >> b) & 1) << (seed_bits - 1 - b);
        seed[static_cast<std::size_t>(i)] = r;
    }
    const auto add = [&pairs](int a, int b) {
        pairs.push_back({static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)});
    };
    const auto at = [&seed](int i) { return seed[static_cast<std::size_t>(i)]; };
    if (logm % 2 == 0) {
        // i = k + s·l has the reversed index s·rev(k) + rev(l).
        const int s = 1 << seed_bits;
        for (int k = 1; k < s; ++k) {
            for (int l = 0; l < at(k); ++l) add(k + s * l, s * at(k) + at(l));
        }
    } else {
        // Odd logm = 2h + 1: i = k + s·mid + 2s·l with the middle bit fixed;
        // the h-bit reversal of k < 2^h is seed[k] / 2.
        const int s = 1 << (seed_bits - 1);
        for (int k = 1; k < s; ++k) {
            const int rk = at(k) >> 1;
            for (int mid = 0; mid < 2; ++mid) {
                for (int l = 0; l < rk; ++l) {
                    add(k + s * mid + 2 * s * l, 2 * s * rk + s * mid + (at(l) >> 1));
                }
            }
        }
    }
}

// The bit-reversed index of every i of a size.
const std::uint16_t* reversed_indices(fft_state& fft, int logm) {
    std::vector<std::uint16_t>& r = fft.reversed_index[static_cast<std::size_t>(logm)];
    if (r.empty()) {
        const int n = 1 << logm;
        r.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            int v = 0;
            for (int b = 0; b < logm; ++b) v |= ((i >> b) & 1) << (logm - 1 - b);
            r[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(v);
        }
    }
    return r.data();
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
    float* re = x + half;
    float* im = x + half + quarter;
    if (logm >= 4) {
        const float* rows = real_rows(fft, logm);
        // Even lines come from the sum of the halves, odd lines from the difference.
        for (int i = 0; i < half; i += 4) {
            const float4 a = load4(x + i);
            const float4 b = load4(x + i + half);
            store4(x + i, a + b);
            store4(x + i + half, a - b);
        }
        for (int i = 0; i < quarter; i += 4) store4(im + i, -load4(im + i));
        // Lines 4k + 1: the difference rotated by e^(-2πi·t/n).
        rotate_lines(re, im, rows, rows + quarter, rows + 2 * quarter, quarter,
                     [](float a, float b, float& r, float& i) {
                         r = (a + b) * sqrt_half;
                         i = (b - a) * sqrt_half;
                     });
    } else {
        for (int i = 0; i < half; ++i) {
            const float a = x[i];
            x[i] = a + x[i + half];
            x[i + half] = a - x[i + half];
        }
        for (int i = 0; i < quarter; ++i) im[i] = -im[i];
        if (eighth == 1) {
            const float a = re[1];
            const float b = im[1];
            re[1] = (a + b) * sqrt_half;
            im[1] = (b - a) * sqrt_half;
        }
    }
    real_srfft(fft, x, logm - 1);
    std::array<const float*, 26> rows{};
    for (int m = 4; m <= logm - 2; ++m) rows[static_cast<std::size_t>(m)] = complex_rows(fft, m);
    srfft_core(rows, re, im, logm - 2);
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
    std::array<const float*, 26> rows{};
    for (int m = 4; m <= logm; ++m) rows[static_cast<std::size_t>(m)] = complex_rows(fft, m);
    srfft_core(rows, re, im, logm);
}

void bit_reverse(fft_state& fft, float* x, int logm) {
    if (logm <= 1) return;
    const std::size_t slot = static_cast<std::size_t>(logm);
    if (fft.seeds[slot].empty()) build_reversal(fft, logm);
    if (fft.seed_logm != logm) {
        fft.seed = fft.seeds[slot];
        fft.seed_logm = logm;
    }
    for (const std::array<std::uint16_t, 2>& p : fft.reversal_pairs[slot]) {
        std::swap(x[p[0]], x[p[1]]);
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

void short_fft(fft_state& fft, float* x, float* energy, float* phase, int first, int end) {
    constexpr int n = 256;
    constexpr int h = n / 2;
    real_srfft(fft, x, 8);
    // As energy_phase after bit_reverse, which would move x[r(i)] to i; the
    // phases only where asked for.
    const std::uint16_t* r = reversed_indices(fft, 8);
    const auto line = [&](int k) { return x[r[k]]; };
    energy[0] = line(0) * line(0);
    for (int k = 1; k < h; ++k) {
        const float e = line(k) * line(k) + line(n - k) * line(n - k);
        energy[k] = e < energy_floor ? energy_floor : e;
    }
    for (int k = first; k < end; ++k) {
        const float e = line(k) * line(k) + line(n - k) * line(n - k);
        phase[k] = e < energy_floor ? 0.0f : std::atan2(-line(n - k), line(k));
    }
    energy[h] = line(h) * line(h);
    for (int k = 1; k < h; ++k) energy[h + k] = energy[h - k];
}

void long_fft(fft_state& fft, float* x, float* energy, float* phase) {
    constexpr int n = 1024;
    real_srfft(fft, x, 10);
    // As energy_phase after bit_reverse, which would move x[r(i)] to i.
    const std::uint16_t* r = reversed_indices(fft, 10);
    const auto line = [&](int k) { return x[r[k]]; };
    energy[0] = line(0) * line(0);
    phase[0] = std::atan2(0.0f, line(0));
    for (int k = 1; k < 8; ++k) {
        const float e = line(k) * line(k) + line(n - k) * line(n - k);
        if (e < energy_floor) {
            energy[k] = energy_floor;
            phase[k] = 0.0f;
        } else {
            energy[k] = e;
            phase[k] = std::atan2(-line(n - k), line(k));
        }
    }
    for (int k = 8; k < 512; ++k) energy[k] = line(k) * line(k) + line(n - k) * line(n - k);
}

}  // namespace quaver
