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

#include "common/error.h"
#include "common/lanes.h"
#include "common/maths.h"
#include "psy/fft_kernels.h"
#include "psy/fft_lanes.h"

namespace quaver {
namespace {

constexpr double two_pi = 6.283185307179586;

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
        const double c = math::cos(theta);
        const double s = math::sin(theta);
        t[0] = static_cast<float>(c);
        t[1] = static_cast<float>(-(s + c));
        t[2] = static_cast<float>(s - c);
        if (triple_angle) {
            const double c3 = math::cos(3.0 * theta);
            const double s3 = math::sin(3.0 * theta);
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

// The complex transform without the bound check; rows[m] are the row tables
// of size 2^m for m >= 4.
void srfft_core(const std::array<const float*, 26>& rows, float* re, float* im, int m) {
    // The last quarter of each stage is transformed by the next pass of this loop.
    for (;;) {
        if (m <= 4) {
            small_transform(rows, re, im, m);
            return;
        }
        core_step_narrow(rows[static_cast<std::size_t>(m)], re, im, m);
        const int half = (1 << m) / 2;
        const int quarter = half / 2;
        if (m - 1 <= 4) {
            small_transform(rows, re, im, m - 1);
        } else {
            srfft_core(rows, re, im, m - 1);
        }
        if (m - 2 <= 4) {
            small_transform(rows, re + half, im + half, m - 2);
        } else {
            srfft_core(rows, re + half, im + half, m - 2);
        }
        re += half + quarter;
        im += half + quarter;
        m -= 2;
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

// real_step of 2^logm points (logm >= 5) four lines at a time in one pass: the
// sums and differences of the halves, the negated upper quarter and the
// rotation together for lines k..k + 3 of each quarter; the lanes of lines 0
// and eighth take their own forms as in rotate_lines.
QUAVER_ALWAYS_INLINE void real_step_narrow(const float* rows, float* x, int logm) {
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    for (int k = 0; k < quarter; k += 4) {
        const float4 a0 = load4(x + k);
        const float4 a1 = load4(x + k + quarter);
        const float4 b0 = load4(x + k + half);
        const float4 b1 = load4(x + k + half + quarter);
        store4(x + k, a0 + b0);
        store4(x + k + quarter, a1 + b1);
        const float4 a = a0 - b0;
        const float4 b = -(a1 - b1);
        const float4 sum = a + b;
        const float4 s = sum * load4(rows + k);
        float4 yr = s + load4(rows + 2 * quarter + k) * b;
        float4 yi = s + load4(rows + quarter + k) * a;
        if (k == 0) {
            yr[0] = a[0];
            yi[0] = b[0];
        } else if (k == eighth) {
            yr[0] = sum[0] * sqrt_half;
            yi[0] = (b[0] - a[0]) * sqrt_half;
        }
        store4(x + k + half, yr);
        store4(x + k + half + quarter, yi);
    }
}

// place_half_complex four lines at a time (logm >= 5).
QUAVER_ALWAYS_INLINE void place_half_complex_narrow(float* x, int logm) {
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    // x[half + quarter + i] = -x[n - 1 - i] and x[n - 1 - i] = -x[half + quarter + i].
    for (int i = 0; i < eighth; i += 4) {
        float* lo = x + half + quarter + i;
        float* hi = x + n - 4 - i;
        const float4 a = load4(lo);
        const float4 b = load4(hi);
        store4(lo, -__builtin_shufflevector(b, b, 3, 2, 1, 0));
        store4(hi, -__builtin_shufflevector(a, a, 3, 2, 1, 0));
    }
    // x[half + 1 + 2i] = -x[n - 2 - 2i] and x[n - 2 - 2i] = x[half + 1 + 2i]: the
    // odd lanes of a group at half + 2i against the even lanes, reversed, of
    // the group at n - 4 - 2i; two i at a time.
    for (int i = 0; i < eighth; i += 2) {
        float* lo = x + half + 2 * i;
        float* hi = x + n - 4 - 2 * i;
        const float4 a = load4(lo);
        const float4 b = load4(hi);
        store4(lo, __builtin_shufflevector(a, -b, 0, 6, 2, 4));
        store4(hi, __builtin_shufflevector(a, b, 3, 5, 1, 7));
    }
}

// The row tables that real_transform of 2^logm points reaches: real ones of
// sizes 2^4..2^logm, complex ones of sizes 2^4..2^(logm - 2).
void make_row_pointers(fft_state& fft, int logm) {
    fft_state::row_table_pointers& p = fft.row_pointers;
    if (p.owner != &fft) p = fft_state::row_table_pointers{.owner = &fft};
    while (p.real_top < logm) {
        ++p.real_top;
        p.real[static_cast<std::size_t>(p.real_top)] = real_rows(fft, p.real_top);
    }
    while (p.complex_top < logm - 2) {
        ++p.complex_top;
        p.complex[static_cast<std::size_t>(p.complex_top)] = complex_rows(fft, p.complex_top);
    }
}

// fft_kernels::real_transform; make_row_pointers(fft, logm) has run.
// The transforms of up to 16 points run with their sizes known when compiling.
// real_transform of 2^logm points (logm <= 4) with the size known when
// compiling; rows4 holds the real rows of size 16.
template <int logm>
QUAVER_ALWAYS_INLINE void real_fixed(const float* rows4, float* x) {
    if constexpr (logm == 1) {
        const float a = x[0];
        x[0] = a + x[1];
        x[1] = a - x[1];
    } else if constexpr (logm >= 2) {
        constexpr int n = 1 << logm;
        constexpr int half = n / 2;
        constexpr int quarter = n / 4;
        constexpr int eighth = n / 8;
        float* re = x + half;
        float* im = x + half + quarter;
        if constexpr (logm >= 4) {
            real_step<lanes4>(rows4, x, logm);
        } else {
            for (int i = 0; i < half; ++i) {
                const float a = x[i];
                x[i] = a + x[i + half];
                x[i + half] = a - x[i + half];
            }
            for (int i = 0; i < quarter; ++i) im[i] = -im[i];
            if constexpr (eighth == 1) {
                const float a = re[1];
                const float b = im[1];
                re[1] = (a + b) * sqrt_half;
                im[1] = (b - a) * sqrt_half;
            }
        }
        real_fixed<logm - 1>(rows4, x);
        if constexpr (logm - 2 == 2) {
            transform4(re, im);
        } else if constexpr (logm - 2 == 1) {
            transform2(re, im);
        }
        place_half_complex(x, logm);
    }
}

// real_fixed on a copy in a local array, which nothing else can reach.
template <int logm>
void real_small(const float* rows4, float* x) {
    float local[1 << logm];
    std::memcpy(local, x, sizeof local);
    real_fixed<logm>(rows4, local);
    std::memcpy(x, local, sizeof local);
}

void real_transform(fft_state& fft, float* x, int logm) {
    if (logm <= 4) {
        const float* rows4 = fft.row_pointers.real[4];
        switch (logm) {
            case 0:
                return;
            case 1:
                real_small<1>(rows4, x);
                return;
            case 2:
                real_small<2>(rows4, x);
                return;
            case 3:
                real_small<3>(rows4, x);
                return;
            default:
                real_small<4>(rows4, x);
                return;
        }
    }
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    float* re = x + half;
    float* im = x + half + quarter;
    real_step_narrow(fft.row_pointers.real[static_cast<std::size_t>(logm)], x, logm);
    real_transform(fft, x, logm - 1);
    srfft_core(fft.row_pointers.complex, re, im, logm - 2);
    place_half_complex_narrow(x, logm);
}

// For the transforms that read the spectrum in place: entries 0..n/2 hold the
// position of line k, r(k), entries n/2 + 1 + k (k = 0..n/2) that of line n - k,
// r(n - k), with line n read as line 0.
const std::int32_t* line_indices(fft_state& fft, int logm) {
    std::vector<std::int32_t>& t = fft.line_index[static_cast<std::size_t>(logm)];
    if (t.empty()) {
        const int n = 1 << logm;
        const int h = n / 2;
        const std::uint16_t* r = reversed_indices(fft, logm);
        t.resize(static_cast<std::size_t>(2 * (h + 1)));
        for (int k = 0; k <= h; ++k) {
            t[static_cast<std::size_t>(k)] = r[k];
            t[static_cast<std::size_t>(h + 1 + k)] = r[(n - k) & (n - 1)];
        }
    }
    return t.data();
}

// Lines k..k + 3 (k a multiple of 4, k + 4 <= n/2) of an n-point spectrum in
// bit-reversed order: a = x[r(k + l)], b = x[r(n - k - l)], l = 0..3, for the
// tables of line_indices. As k + l = 4j + l has the bits of 4j and of l apart,
// r(k + l) = r(k) + r(l) with r(1), r(2), r(3) = n/2, n/4, 3n/4; likewise
// n - k - l = (n - k - 4) + (4 - l) for l = 1..3.
template <int n>
QUAVER_ALWAYS_INLINE void line_groups(const float* x, const std::int32_t* lo,
                                      const std::int32_t* hi, int k, float4& a, float4& b) {
    const float* p = x + lo[k];
    a = float4{p[0], p[n / 2], p[n / 4], p[3 * n / 4]};
    const float* q = x + hi[k + 4];
    b = float4{x[hi[k]], q[3 * n / 4], q[n / 4], q[n / 2]};
}

// Energies of the 256-point transform read in place: sums[k] = |X(k)|² for
// k = 1..127, energy[k] the same with the floor, energy[0] and energy[128]
// the squares of the real lines, energy[128 + k] = energy[128 - k]. Four lines
// at a time; line 0 is put right after.
void short_energies(const float* x, const std::int32_t* lo, const std::int32_t* hi, float* sums,
                    float* energy) {
    constexpr int h = 128;
    const float4 floor = {energy_floor, energy_floor, energy_floor, energy_floor};
    for (int k = 0; k < h; k += 4) {
        float4 a;
        float4 b;
        line_groups<256>(x, lo, hi, k, a, b);
        const float4 e = a * a + b * b;
        store4(sums + k, e);
        store4(energy + k, e < floor ? floor : e);
    }
    energy[0] = x[lo[0]] * x[lo[0]];
    energy[h] = x[lo[h]] * x[lo[h]];
    // energy[h + k] = energy[h - k]: lines 129..252 from 124..5 reversed, four
    // at a time, then the last three.
    for (int k = 1; k + 4 <= h; k += 4) {
        const float4 v = load4(energy + h - k - 3);
        store4(energy + h + k, __builtin_shufflevector(v, v, 3, 2, 1, 0));
    }
    for (int k = 125; k < h; ++k) energy[h + k] = energy[h - k];
}

// Energies of lines 8..511 of the 1024-point transform read in place, four
// lines at a time.
void long_energies(const float* x, const std::int32_t* lo, const std::int32_t* hi, float* energy) {
    for (int k = 8; k < 512; k += 4) {
        float4 a;
        float4 b;
        line_groups<1024>(x, lo, hi, k, a, b);
        store4(energy + k, a * a + b * b);
    }
}

// The transforms of the two sizes the model uses, each with its size known
// when compiling.
void short_transform(fft_state& fft, float* x, const std::int32_t* lo, const std::int32_t* hi,
                     float* sums, float* energy) {
    real_transform(fft, x, 8);
    short_energies(x, lo, hi, sums, energy);
}

void long_transform(fft_state& fft, float* x, const std::int32_t* lo, const std::int32_t* hi,
                    float* energy) {
    real_transform(fft, x, 10);
    long_energies(x, lo, hi, energy);
}

}  // namespace

const fft_kernels fft_kernels_sse2 = {
    .real_transform = real_transform,
    .srfft_core = srfft_core,
    .short_transform = short_transform,
    .long_transform = long_transform,
};

const fft_kernels& fft_kernels_for(vector_level level) {
    if constexpr (avx2_kernels_built) {
        if (level == vector_level::avx2) return fft_kernels_avx2;
    }
    return fft_kernels_sse2;
}

void prepare_transforms(fft_state& fft, int logm) { make_row_pointers(fft, logm); }

const float* complex_row_table(fft_state& fft, int m) { return complex_rows(fft, m); }

void short_fft(fft_state& fft, float* x, float* energy, float* cos_phase, float* sin_phase,
               int first, int end) {
    constexpr int n = 256;
    constexpr int h = n / 2;
    make_row_pointers(fft, 8);
    // The energies and phases of the spectrum in natural order, read where the
    // bit reversal would move x[r(i)] to i; the phases only where asked for.
    const std::int32_t* lo = line_indices(fft, 8);
    const std::int32_t* hi = lo + h + 1;
    std::array<float, h> sums;  // |X(k)|² of lines 1..h - 1 before the floor
    fft.kernels->short_transform(fft, x, lo, hi, sums.data(), energy);
    for (int k = first; k < end; ++k) {
        const float e = sums[static_cast<std::size_t>(k)];
        if (e < energy_floor) {
            cos_phase[k] = 1.0f;
            sin_phase[k] = 0.0f;
        } else {
            const float inverse = 1.0f / std::sqrt(e);
            cos_phase[k] = x[lo[k]] * inverse;
            sin_phase[k] = -x[hi[k]] * inverse;
        }
    }
}

void long_fft(fft_state& fft, float* x, float* energy, float* cos_phase, float* sin_phase,
              int phase_end) {
    constexpr int h = 512;
    make_row_pointers(fft, 10);
    // The energies and phases read where the bit reversal would move x[r(i)]
    // to i.
    const std::int32_t* lo = line_indices(fft, 10);
    const std::int32_t* hi = lo + h + 1;
    fft.kernels->long_transform(fft, x, lo, hi, energy);
    energy[0] = x[lo[0]] * x[lo[0]];
    // The phase of a real line: 0, or pi where its sign is negative (-0 too).
    cos_phase[0] = std::signbit(x[lo[0]]) ? -1.0f : 1.0f;
    sin_phase[0] = 0.0f;
    for (int k = 1; k < 8; ++k) {
        const float e = x[lo[k]] * x[lo[k]] + x[hi[k]] * x[hi[k]];
        if (e < energy_floor) {
            energy[k] = energy_floor;
            if (k < phase_end) {
                cos_phase[k] = 1.0f;
                sin_phase[k] = 0.0f;
            }
        } else {
            energy[k] = e;
            if (k < phase_end) {
                const float inverse = 1.0f / std::sqrt(e);
                cos_phase[k] = x[lo[k]] * inverse;
                sin_phase[k] = -x[hi[k]] * inverse;
            }
        }
    }
}

}  // namespace quaver
