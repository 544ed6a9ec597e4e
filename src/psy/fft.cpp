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

#if QUAVER_HAS_AVX2_PATHS
#include <immintrin.h>
#endif

namespace quaver {
namespace {

constexpr int max_logm = 25;
constexpr double two_pi = 6.283185307179586;
constexpr float sqrt_half = 0.7071067811865476f;
constexpr float energy_floor = 0.0005f;

// The loops below are written once for a group of lanes: four floats (SSE2) or,
// in the functions marked QUAVER_TARGET_AVX2, eight. Every lane computes what
// the scalar code would; the width only decides how many lines go at once.
#define QUAVER_ALWAYS_INLINE [[gnu::always_inline]] inline

struct lanes4 {
    using type = float4;
    static constexpr int width = 4;
};

#if QUAVER_HAS_AVX2_PATHS
struct lanes8 {
    using type = float8;
    static constexpr int width = 8;
};
#endif

// Loads and stores of a lane group, through references so that no vector is
// passed by value outside the AVX2 functions.
template <class V>
QUAVER_ALWAYS_INLINE void load_lanes(V& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}

template <class V>
QUAVER_ALWAYS_INLINE void store_lanes(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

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

// Multiplies L::width neighbouring (re, im) by e^(-iθ) with the
// three-multiplication form; c, p, q are the rows of cos θ, -(sin θ + cos θ) and
// sin θ - cos θ.
template <class L>
QUAVER_ALWAYS_INLINE void rotate_group(float* re, float* im, const float* c, const float* p,
                                       const float* q) {
    typename L::type a;
    load_lanes(a, re);
    typename L::type b;
    load_lanes(b, im);
    typename L::type fc;
    load_lanes(fc, c);
    typename L::type fp;
    load_lanes(fp, p);
    typename L::type fq;
    load_lanes(fq, q);
    const typename L::type s = (a + b) * fc;
    store_lanes(re, s + fq * b);
    store_lanes(im, s + fp * a);
}

// Lines 1..quarter - 1 of (re, im) rotated as rotate_group() does, line `eighth`
// by the √½ form `special`; line 0 keeps its value. A group of lines at a time:
// the lanes of lines 0 and eighth are computed with zero factors and then put
// right. quarter is a multiple of L::width.
template <class L, class Special>
QUAVER_ALWAYS_INLINE void rotate_lines(float* re, float* im, const float* c, const float* p,
                                       const float* q, int quarter, Special special) {
    const int eighth = quarter / 2;
    const float re0 = re[0];
    const float im0 = im[0];
    const float a = re[eighth];
    const float b = im[eighth];
    for (int i = 0; i < quarter; i += L::width) {
        rotate_group<L>(re + i, im + i, c + i, p + i, q + i);
    }
    re[0] = re0;
    im[0] = im0;
    special(a, b, re[eighth], im[eighth]);
}

// The complex transform of 2, 4 and 8 points: the general step of srfft_core
// written out for these sizes (they need no twiddle table; the 8-point one
// rotates only its eighth, by √½).
QUAVER_ALWAYS_INLINE void transform2(float* re, float* im) {
    const float r = re[0];
    const float i = im[0];
    re[0] = r + re[1];
    im[0] = i + im[1];
    re[1] = r - re[1];
    im[1] = i - im[1];
}

// The transforms of 4 and 8 points in four-float registers: each lane does
// what the steps of srfft_core do to one line, the same operations on the same
// values; the lanes are rearranged between the steps.
using bits4 = std::uint32_t __attribute__((vector_size(16)));

// transform4 of lines 0..3.
QUAVER_ALWAYS_INLINE void transform4_regs(float4& r, float4& i) {
    // The halves folded: p = z[0..1] + z[2..3], m = z[0..1] - z[2..3], real
    // parts in lanes 0 and 1, imaginary ones in lanes 2 and 3.
    const float4 x = __builtin_shufflevector(r, i, 0, 1, 4, 5);
    const float4 y = __builtin_shufflevector(r, i, 2, 3, 6, 7);
    const float4 p = x + y;
    const float4 m = x - y;
    // transform2 of lines 0, 1 and the turn of lines 2, 3 (z2 = u - i·w,
    // z3 = u + i·w): a ± b for a = (re0, re2, im0, im2), b = (re1, im3, im1, re3).
    const float4 a = __builtin_shufflevector(p, m, 0, 4, 2, 6);
    const float4 b = __builtin_shufflevector(p, m, 1, 7, 3, 5);
    const float4 s = a + b;
    const float4 d = a - b;
    r = __builtin_shufflevector(s, d, 0, 4, 1, 5);
    i = __builtin_shufflevector(s, d, 2, 6, 7, 3);
}

// transform8 of lines 0..3 (rl, il) and 4..7 (rh, ih).
QUAVER_ALWAYS_INLINE void transform8_regs(float4& rl, float4& rh, float4& il, float4& ih) {
    const float4 sum_r = rl + rh;
    const float4 sum_i = il + ih;
    const float4 br = rl - rh;
    const float4 bi = il - ih;
    // Lines 4..7: z4 = u - i·w and z6 = u + i·w for u = z4, w = z6, the same
    // for lines 5 and 7: u ± w for u = (re4, re5, im4, im5), w = (im6, im7, re6, re7).
    const float4 u = __builtin_shufflevector(br, bi, 0, 1, 4, 5);
    const float4 w = __builtin_shufflevector(bi, br, 2, 3, 6, 7);
    const float4 p = u + w;  // re4, re5, im6, im7
    const float4 m = u - w;  // re6, re7, im4, im5
    // Lines 5 and 7 rotated by e^(-iπ/4) and e^(-3iπ/4): (re5 + im5, im7 - re7,
    // im5 - re5, -(re7 + im7)) times √½.
    const float4 k = __builtin_shufflevector(p, m, 1, 3, 7, 5);
    const float4 l = __builtin_shufflevector(p, m, 7, 5, 1, 3);
    const float4 kl_sum = k + l;
    const float4 kl_dif = k - l;
    const bits4 negate3 = {0u, 0u, 0u, 0x80000000u};
    const float4 turned = std::bit_cast<float4>(
        std::bit_cast<bits4>(__builtin_shufflevector(kl_sum, kl_dif, 0, 5, 6, 3)) ^ negate3);
    const float4 y = turned * sqrt_half;  // re5, re7, im5, im7
    // transform2 of lines (4, 5) and (6, 7): x ± y for x = (re4, re6, im4, im6).
    const float4 x = __builtin_shufflevector(p, m, 0, 4, 6, 2);
    const float4 s = x + y;
    const float4 d = x - y;
    rh = __builtin_shufflevector(s, d, 0, 4, 1, 5);
    ih = __builtin_shufflevector(s, d, 2, 6, 3, 7);
    rl = sum_r;
    il = sum_i;
    transform4_regs(rl, il);
}

QUAVER_ALWAYS_INLINE void transform4(float* re, float* im) {
    float4 r = load4(re);
    float4 i = load4(im);
    transform4_regs(r, i);
    store4(re, r);
    store4(im, i);
}

QUAVER_ALWAYS_INLINE void transform8(float* re, float* im) {
    float4 rl = load4(re);
    float4 rh = load4(re + 4);
    float4 il = load4(im);
    float4 ih = load4(im + 4);
    transform8_regs(rl, rh, il, ih);
    store4(re, rl);
    store4(re + 4, rh);
    store4(im, il);
    store4(im + 4, ih);
}

// One step of the complex split-radix transform of 2^m points (m >= 5): the
// halves folded, the upper quarters turned by ∓i and rotated by the factors of
// θ and 3θ (t holds the rows of size 2^m), in one pass four lines of each
// quarter at a time; the lanes of lines 0 and eighth take their own forms as in
// rotate_lines.
QUAVER_ALWAYS_INLINE void core_step_narrow(const float* t, float* re, float* im, int m) {
    const int n = 1 << m;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    for (int k = 0; k < quarter; k += 4) {
        const float4 r0 = load4(re + k);
        const float4 r1 = load4(re + k + quarter);
        const float4 r2 = load4(re + k + half);
        const float4 r3 = load4(re + k + half + quarter);
        const float4 i0 = load4(im + k);
        const float4 i1 = load4(im + k + quarter);
        const float4 i2 = load4(im + k + half);
        const float4 i3 = load4(im + k + half + quarter);
        store4(re + k, r0 + r2);
        store4(re + k + quarter, r1 + r3);
        store4(im + k, i0 + i2);
        store4(im + k + quarter, i1 + i3);
        const float4 ur = r0 - r2;
        const float4 wr = r1 - r3;
        const float4 ui = i0 - i2;
        const float4 wi = i1 - i3;
        // z1 = u - i·w, z3 = u + i·w
        const float4 z1r = ur + wi;
        const float4 z1i = ui - wr;
        const float4 z3r = ur - wi;
        const float4 z3i = ui + wr;
        const float4 sum1 = z1r + z1i;  // a + b
        const float4 s1 = sum1 * load4(t + k);
        float4 y1r = s1 + load4(t + 2 * quarter + k) * z1i;
        float4 y1i = s1 + load4(t + quarter + k) * z1r;
        const float4 sum3 = z3r + z3i;
        const float4 s3 = sum3 * load4(t + 3 * quarter + k);
        float4 y3r = s3 + load4(t + 5 * quarter + k) * z3i;
        float4 y3i = s3 + load4(t + 4 * quarter + k) * z3r;
        if (k == 0) {
            // Line 0 keeps its value.
            y1r[0] = z1r[0];
            y1i[0] = z1i[0];
            y3r[0] = z3r[0];
            y3i[0] = z3i[0];
        } else if (k == eighth) {
            // e^(-iπ/4) and e^(-3iπ/4) at k = eighth
            y1r[0] = sum1[0] * sqrt_half;
            y1i[0] = (z1i[0] - z1r[0]) * sqrt_half;
            y3r[0] = (z3i[0] - z3r[0]) * sqrt_half;
            y3i[0] = -sum3[0] * sqrt_half;
        }
        store4(re + k + half, y1r);
        store4(im + k + half, y1i);
        store4(re + k + half + quarter, y3r);
        store4(im + k + half + quarter, y3i);
    }
}

// v with lane 0 of lane0 and lane 2 of lane2.
QUAVER_ALWAYS_INLINE float4 with_lanes_0_2(float4 v, float4 lane0, float4 lane2) {
    const float4 a = __builtin_shufflevector(lane0, lane2, 0, 6, 0, 6);
    return __builtin_shufflevector(a, v, 0, 5, 1, 7);
}

// srfft_core of 16 points in registers: lines 4j..4j + 3 in r[j] and i[j];
// t holds the rows of size 16.
QUAVER_ALWAYS_INLINE void transform16(const float* t, float* re, float* im) {
    const float4 r0 = load4(re);
    const float4 r1 = load4(re + 4);
    const float4 r2 = load4(re + 8);
    const float4 r3 = load4(re + 12);
    const float4 i0 = load4(im);
    const float4 i1 = load4(im + 4);
    const float4 i2 = load4(im + 8);
    const float4 i3 = load4(im + 12);
    // The halves folded.
    float4 ar0 = r0 + r2;
    float4 ar1 = r1 + r3;
    float4 ai0 = i0 + i2;
    float4 ai1 = i1 + i3;
    const float4 ur = r0 - r2;
    const float4 wr = r1 - r3;
    const float4 ui = i0 - i2;
    const float4 wi = i1 - i3;
    // z1 = u - i·w (lines 8..11), z3 = u + i·w (lines 12..15), rotated by θ and
    // 3θ; line 0 of each quarter keeps its value, line 2 takes the √½ form.
    const float4 z1r = ur + wi;
    const float4 z1i = ui - wr;
    const float4 z3r = ur - wi;
    const float4 z3i = ui + wr;
    const float4 sum1 = z1r + z1i;  // a + b
    const float4 s1 = sum1 * load4(t);
    float4 y1r = s1 + load4(t + 8) * z1i;
    float4 y1i = s1 + load4(t + 4) * z1r;
    const float4 sum3 = z3r + z3i;
    const float4 s3 = sum3 * load4(t + 12);
    float4 y3r = s3 + load4(t + 20) * z3i;
    float4 y3i = s3 + load4(t + 16) * z3r;
    // The √½ forms in all lanes, lane 2 kept; lanes 0 and 2 put in with
    // shuffles rather than through memory.
    const float4 half = {sqrt_half, sqrt_half, sqrt_half, sqrt_half};
    y1r = with_lanes_0_2(y1r, z1r, sum1 * half);
    y1i = with_lanes_0_2(y1i, z1i, (z1i - z1r) * half);
    y3r = with_lanes_0_2(y3r, z3r, (z3i - z3r) * half);
    y3i = with_lanes_0_2(y3i, z3i, -sum3 * half);
    transform8_regs(ar0, ar1, ai0, ai1);
    transform4_regs(y1r, y1i);
    transform4_regs(y3r, y3i);
    store4(re, ar0);
    store4(re + 4, ar1);
    store4(re + 8, y1r);
    store4(re + 12, y3r);
    store4(im, ai0);
    store4(im + 4, ai1);
    store4(im + 8, y1i);
    store4(im + 12, y3i);
}

// The transforms of up to 16 points, done where they are needed rather than
// in a call of srfft_core of their own.
QUAVER_ALWAYS_INLINE void small_transform(const std::array<const float*, 26>& rows, float* re,
                                          float* im, int m) {
    switch (m) {
        case 1:
            transform2(re, im);
            return;
        case 2:
            transform4(re, im);
            return;
        case 3:
            transform8(re, im);
            return;
        case 4:
            transform16(rows[4], re, im);
            return;
        default:
            return;
    }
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

#if QUAVER_HAS_AVX2_PATHS
// The transforms of 4, 8 and 16 points in AVX2 registers: each lane does what
// transform4, transform8 and srfft_core do to one line, the same operations on
// the same values (a - b as a + (-b), which IEEE arithmetic defines it to be);
// lanes whose result belongs to another form of the step are replaced by blends.
// transform4 on lanes 0..3 and, independently, on lanes 4..7.
QUAVER_TARGET_AVX2 inline void transform4_pair(__m256& r, __m256& i) {
    const __m256 neg23 = _mm256_setr_ps(0.0f, 0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f);
    const __m256 neg13 = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    const __m256 neg12 = _mm256_setr_ps(0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f, 0.0f);
    // The halves folded: (z0 + z2, z1 + z3, z0 - z2, z1 - z3)
    const __m256 r1 =
        _mm256_add_ps(_mm256_permute_ps(r, 0x44), _mm256_xor_ps(_mm256_permute_ps(r, 0xEE), neg23));
    const __m256 i1 =
        _mm256_add_ps(_mm256_permute_ps(i, 0x44), _mm256_xor_ps(_mm256_permute_ps(i, 0xEE), neg23));
    // transform2 of lines 0, 1 and the turn of lines 2, 3
    const __m256 r1odd = _mm256_permute_ps(r1, 0xF5);
    const __m256 i1odd = _mm256_permute_ps(i1, 0xF5);
    r = _mm256_add_ps(_mm256_permute_ps(r1, 0xA0),
                      _mm256_xor_ps(_mm256_blend_ps(r1odd, i1odd, 0xCC), neg13));
    i = _mm256_add_ps(_mm256_permute_ps(i1, 0xA0),
                      _mm256_xor_ps(_mm256_blend_ps(i1odd, r1odd, 0xCC), neg12));
}

// transform8 of lanes 0..7.
QUAVER_TARGET_AVX2 inline void transform8_regs(__m256& r, __m256& i) {
    const __m256 neg_hi = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, -0.0f, -0.0f, -0.0f, -0.0f);
    const __m256 neg23 = _mm256_setr_ps(0.0f, 0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f);
    const __m256 neg2345 = _mm256_setr_ps(0.0f, 0.0f, -0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f);
    const __m256 neg13 = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    const __m256 neg12 = _mm256_setr_ps(0.0f, -0.0f, -0.0f, 0.0f, 0.0f, -0.0f, -0.0f, 0.0f);
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    const __m256 half = _mm256_set1_ps(sqrt_half);
    // The halves folded.
    const __m256 r1 = _mm256_add_ps(_mm256_permute2f128_ps(r, r, 0x00),
                                    _mm256_xor_ps(_mm256_permute2f128_ps(r, r, 0x11), neg_hi));
    const __m256 i1 = _mm256_add_ps(_mm256_permute2f128_ps(i, i, 0x00),
                                    _mm256_xor_ps(_mm256_permute2f128_ps(i, i, 0x11), neg_hi));
    // Lines 4..7: the turns of lines 4, 6 and of lines 5, 7; lines 0..3: the
    // halves of transform4 folded.
    const __m256 r1hi = _mm256_permute_ps(r1, 0xEE);
    const __m256 i1hi = _mm256_permute_ps(i1, 0xEE);
    const __m256 r2 = _mm256_add_ps(_mm256_permute_ps(r1, 0x44),
                                    _mm256_xor_ps(_mm256_blend_ps(r1hi, i1hi, 0xF0), neg23));
    const __m256 i2 = _mm256_add_ps(_mm256_permute_ps(i1, 0x44),
                                    _mm256_xor_ps(_mm256_blend_ps(i1hi, r1hi, 0xF0), neg2345));
    // Lines 0..3: the rest of transform4.
    const __m256 r2odd = _mm256_permute_ps(r2, 0xF5);
    const __m256 i2odd = _mm256_permute_ps(i2, 0xF5);
    const __m256 r3 = _mm256_add_ps(_mm256_permute_ps(r2, 0xA0),
                                    _mm256_xor_ps(_mm256_blend_ps(r2odd, i2odd, 0xCC), neg13));
    const __m256 i3 = _mm256_add_ps(_mm256_permute_ps(i2, 0xA0),
                                    _mm256_xor_ps(_mm256_blend_ps(i2odd, r2odd, 0xCC), neg12));
    // Lines 5 and 7: e^(-iπ/4) and e^(-3iπ/4).
    const __m256 sum = _mm256_add_ps(r2, i2);  // a + b
    const __m256 dif = _mm256_sub_ps(i2, r2);  // b - a
    const __m256 sp = _mm256_mul_ps(sum, half);
    const __m256 dp = _mm256_mul_ps(dif, half);
    const __m256 nsp = _mm256_mul_ps(_mm256_xor_ps(sum, neg_all), half);
    __m256 rr = _mm256_blend_ps(r3, r2, 0x50);
    rr = _mm256_blend_ps(rr, sp, 0x20);
    rr = _mm256_blend_ps(rr, dp, 0x80);
    __m256 ii = _mm256_blend_ps(i3, i2, 0x50);
    ii = _mm256_blend_ps(ii, dp, 0x20);
    ii = _mm256_blend_ps(ii, nsp, 0x80);
    // Lines 4..7: transform2 of (4, 5) and of (6, 7).
    r = _mm256_blend_ps(
        rr,
        _mm256_add_ps(_mm256_permute_ps(rr, 0xA0), _mm256_xor_ps(_mm256_permute_ps(rr, 0xF5), neg13)),
        0xF0);
    i = _mm256_blend_ps(
        ii,
        _mm256_add_ps(_mm256_permute_ps(ii, 0xA0), _mm256_xor_ps(_mm256_permute_ps(ii, 0xF5), neg13)),
        0xF0);
}

QUAVER_TARGET_AVX2 void transform8_wide(float* re, float* im) {
    __m256 r = _mm256_loadu_ps(re);
    __m256 i = _mm256_loadu_ps(im);
    transform8_regs(r, i);
    _mm256_storeu_ps(re, r);
    _mm256_storeu_ps(im, i);
}

// srfft_core of 16 points on lines 0..7 (rl, il) and 8..15 (rh, ih) in
// registers; t holds the rows of size 16.
QUAVER_TARGET_AVX2 inline void transform16_regs(const float* t, __m256& rl, __m256& rh, __m256& il,
                                                __m256& ih) {
    const __m256 neg_lo = _mm256_setr_ps(-0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const __m256 neg_hi = _mm256_setr_ps(0.0f, 0.0f, 0.0f, 0.0f, -0.0f, -0.0f, -0.0f, -0.0f);
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    const __m256 half = _mm256_set1_ps(sqrt_half);
    __m256 ar = _mm256_add_ps(rl, rh);
    __m256 ai = _mm256_add_ps(il, ih);
    const __m256 dr = _mm256_sub_ps(rl, rh);
    const __m256 di = _mm256_sub_ps(il, ih);
    // Lines 8..11: z1 = u - i·w, lines 12..15: z3 = u + i·w.
    const __m256 ur = _mm256_add_ps(_mm256_permute2f128_ps(dr, dr, 0x00),
                                    _mm256_xor_ps(_mm256_permute2f128_ps(di, di, 0x11), neg_hi));
    const __m256 ui = _mm256_add_ps(_mm256_permute2f128_ps(di, di, 0x00),
                                    _mm256_xor_ps(_mm256_permute2f128_ps(dr, dr, 0x11), neg_lo));
    // The rotations by θ (lines 8..11) and 3θ (lines 12..15).
    const __m256 fc =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t)), _mm_loadu_ps(t + 12), 1);
    const __m256 fp =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + 4)), _mm_loadu_ps(t + 16), 1);
    const __m256 fq =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(t + 8)), _mm_loadu_ps(t + 20), 1);
    const __m256 sum = _mm256_add_ps(ur, ui);  // a + b
    const __m256 s = _mm256_mul_ps(sum, fc);
    const __m256 rot_r = _mm256_add_ps(s, _mm256_mul_ps(fq, ui));
    const __m256 rot_i = _mm256_add_ps(s, _mm256_mul_ps(fp, ur));
    const __m256 dif = _mm256_sub_ps(ui, ur);  // b - a
    const __m256 sp = _mm256_mul_ps(sum, half);
    const __m256 dp = _mm256_mul_ps(dif, half);
    const __m256 nsp = _mm256_mul_ps(_mm256_xor_ps(sum, neg_all), half);
    // Line 0 of each quarter keeps its value, line 2 takes the √½ form.
    __m256 zr = _mm256_blend_ps(rot_r, ur, 0x11);
    zr = _mm256_blend_ps(zr, sp, 0x04);
    zr = _mm256_blend_ps(zr, dp, 0x40);
    __m256 zi = _mm256_blend_ps(rot_i, ui, 0x11);
    zi = _mm256_blend_ps(zi, dp, 0x04);
    zi = _mm256_blend_ps(zi, nsp, 0x40);
    transform8_regs(ar, ai);
    transform4_pair(zr, zi);
    rl = ar;
    il = ai;
    rh = zr;
    ih = zi;
}

QUAVER_TARGET_AVX2 inline void transform16_wide(const float* t, float* re, float* im) {
    __m256 rl = _mm256_loadu_ps(re);
    __m256 rh = _mm256_loadu_ps(re + 8);
    __m256 il = _mm256_loadu_ps(im);
    __m256 ih = _mm256_loadu_ps(im + 8);
    transform16_regs(t, rl, rh, il, ih);
    _mm256_storeu_ps(re, rl);
    _mm256_storeu_ps(im, il);
    _mm256_storeu_ps(re + 8, rh);
    _mm256_storeu_ps(im + 8, ih);
}

// srfft_core of 32 points; t5 and t4 hold the rows of sizes 32 and 16.
QUAVER_TARGET_AVX2 inline void transform32_wide(const float* t5, const float* t4, float* re,
                                                float* im) {
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    const __m256 half = _mm256_set1_ps(sqrt_half);
    const __m256 r0 = _mm256_loadu_ps(re);
    const __m256 r1 = _mm256_loadu_ps(re + 8);
    const __m256 r2 = _mm256_loadu_ps(re + 16);
    const __m256 r3 = _mm256_loadu_ps(re + 24);
    const __m256 i0 = _mm256_loadu_ps(im);
    const __m256 i1 = _mm256_loadu_ps(im + 8);
    const __m256 i2 = _mm256_loadu_ps(im + 16);
    const __m256 i3 = _mm256_loadu_ps(im + 24);
    // The halves folded.
    __m256 ar0 = _mm256_add_ps(r0, r2);
    __m256 ar1 = _mm256_add_ps(r1, r3);
    __m256 ai0 = _mm256_add_ps(i0, i2);
    __m256 ai1 = _mm256_add_ps(i1, i3);
    const __m256 ur = _mm256_sub_ps(r0, r2);
    const __m256 wr = _mm256_sub_ps(r1, r3);
    const __m256 ui = _mm256_sub_ps(i0, i2);
    const __m256 wi = _mm256_sub_ps(i1, i3);
    // z1 = u - i·w (lines 16..23), z3 = u + i·w (lines 24..31).
    const __m256 z1r = _mm256_add_ps(ur, wi);
    const __m256 z1i = _mm256_sub_ps(ui, wr);
    const __m256 z3r = _mm256_sub_ps(ur, wi);
    const __m256 z3i = _mm256_add_ps(ui, wr);
    // Rotations by θ and 3θ; line 0 of each quarter keeps its value, line 4
    // takes the √½ form.
    const __m256 sum1 = _mm256_add_ps(z1r, z1i);  // a + b
    const __m256 s1 = _mm256_mul_ps(sum1, _mm256_loadu_ps(t5));
    __m256 y1r = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(t5 + 16), z1i));
    __m256 y1i = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(t5 + 8), z1r));
    const __m256 dif1 = _mm256_sub_ps(z1i, z1r);  // b - a
    y1r = _mm256_blend_ps(y1r, z1r, 0x01);
    y1r = _mm256_blend_ps(y1r, _mm256_mul_ps(sum1, half), 0x10);
    y1i = _mm256_blend_ps(y1i, z1i, 0x01);
    y1i = _mm256_blend_ps(y1i, _mm256_mul_ps(dif1, half), 0x10);
    const __m256 sum3 = _mm256_add_ps(z3r, z3i);
    const __m256 s3 = _mm256_mul_ps(sum3, _mm256_loadu_ps(t5 + 24));
    __m256 y3r = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(t5 + 40), z3i));
    __m256 y3i = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(t5 + 32), z3r));
    const __m256 dif3 = _mm256_sub_ps(z3i, z3r);
    y3r = _mm256_blend_ps(y3r, z3r, 0x01);
    y3r = _mm256_blend_ps(y3r, _mm256_mul_ps(dif3, half), 0x10);
    y3i = _mm256_blend_ps(y3i, z3i, 0x01);
    y3i = _mm256_blend_ps(y3i, _mm256_mul_ps(_mm256_xor_ps(sum3, neg_all), half), 0x10);
    transform16_regs(t4, ar0, ar1, ai0, ai1);
    transform8_regs(y1r, y1i);
    transform8_regs(y3r, y3i);
    _mm256_storeu_ps(re, ar0);
    _mm256_storeu_ps(re + 8, ar1);
    _mm256_storeu_ps(re + 16, y1r);
    _mm256_storeu_ps(re + 24, y3r);
    _mm256_storeu_ps(im, ai0);
    _mm256_storeu_ps(im + 8, ai1);
    _mm256_storeu_ps(im + 16, y1i);
    _mm256_storeu_ps(im + 24, y3i);
}

// The transforms below 64 points, done where they are needed rather than in
// a call of srfft_core_wide of their own.
QUAVER_ALWAYS_INLINE QUAVER_TARGET_AVX2 void small_transform_wide(
    const std::array<const float*, 26>& rows, float* re, float* im, int m) {
    if (m == 5) {
        transform32_wide(rows[5], rows[4], re, im);
    } else if (m == 4) {
        transform16_wide(rows[4], re, im);
    } else if (m == 3) {
        transform8_wide(re, im);
    } else {
        srfft_core(rows, re, im, m);
    }
}

// core_step_narrow of 2^m points (m >= 6), eight lines at a time in one pass: the
// fold of both halves, the turn of the upper quarters and their rotations for
// lines k..k + 7 of each quarter together; lanes of lines 0 and eighth take
// their own forms as in rotate_lines.
QUAVER_TARGET_AVX2 inline void core_step_wide(const float* t, float* re, float* im, int m) {
    const int n = 1 << m;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    const __m256 root = _mm256_set1_ps(sqrt_half);
    for (int k = 0; k < quarter; k += 8) {
        const __m256 r0 = _mm256_loadu_ps(re + k);
        const __m256 r1 = _mm256_loadu_ps(re + k + quarter);
        const __m256 r2 = _mm256_loadu_ps(re + k + half);
        const __m256 r3 = _mm256_loadu_ps(re + k + half + quarter);
        const __m256 i0 = _mm256_loadu_ps(im + k);
        const __m256 i1 = _mm256_loadu_ps(im + k + quarter);
        const __m256 i2 = _mm256_loadu_ps(im + k + half);
        const __m256 i3 = _mm256_loadu_ps(im + k + half + quarter);
        _mm256_storeu_ps(re + k, _mm256_add_ps(r0, r2));
        _mm256_storeu_ps(re + k + quarter, _mm256_add_ps(r1, r3));
        _mm256_storeu_ps(im + k, _mm256_add_ps(i0, i2));
        _mm256_storeu_ps(im + k + quarter, _mm256_add_ps(i1, i3));
        const __m256 ur = _mm256_sub_ps(r0, r2);
        const __m256 wr = _mm256_sub_ps(r1, r3);
        const __m256 ui = _mm256_sub_ps(i0, i2);
        const __m256 wi = _mm256_sub_ps(i1, i3);
        // z1 = u - i·w, z3 = u + i·w
        const __m256 z1r = _mm256_add_ps(ur, wi);
        const __m256 z1i = _mm256_sub_ps(ui, wr);
        const __m256 z3r = _mm256_sub_ps(ur, wi);
        const __m256 z3i = _mm256_add_ps(ui, wr);
        const __m256 sum1 = _mm256_add_ps(z1r, z1i);  // a + b
        const __m256 s1 = _mm256_mul_ps(sum1, _mm256_loadu_ps(t + k));
        __m256 y1r = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(t + 2 * quarter + k), z1i));
        __m256 y1i = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(t + quarter + k), z1r));
        const __m256 sum3 = _mm256_add_ps(z3r, z3i);
        const __m256 s3 = _mm256_mul_ps(sum3, _mm256_loadu_ps(t + 3 * quarter + k));
        __m256 y3r = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(t + 5 * quarter + k), z3i));
        __m256 y3i = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(t + 4 * quarter + k), z3r));
        if (k == 0) {
            // Line 0 keeps its value.
            y1r = _mm256_blend_ps(y1r, z1r, 0x01);
            y1i = _mm256_blend_ps(y1i, z1i, 0x01);
            y3r = _mm256_blend_ps(y3r, z3r, 0x01);
            y3i = _mm256_blend_ps(y3i, z3i, 0x01);
        } else if (k == eighth) {
            // e^(-iπ/4) and e^(-3iπ/4) at k = eighth
            const __m256 dif1 = _mm256_sub_ps(z1i, z1r);  // b - a
            const __m256 dif3 = _mm256_sub_ps(z3i, z3r);
            y1r = _mm256_blend_ps(y1r, _mm256_mul_ps(sum1, root), 0x01);
            y1i = _mm256_blend_ps(y1i, _mm256_mul_ps(dif1, root), 0x01);
            y3r = _mm256_blend_ps(y3r, _mm256_mul_ps(dif3, root), 0x01);
            y3i = _mm256_blend_ps(y3i, _mm256_mul_ps(_mm256_xor_ps(sum3, neg_all), root), 0x01);
        }
        _mm256_storeu_ps(re + k + half, y1r);
        _mm256_storeu_ps(im + k + half, y1i);
        _mm256_storeu_ps(re + k + half + quarter, y3r);
        _mm256_storeu_ps(im + k + half + quarter, y3i);
    }
}

// srfft_core with the steps of 64 points and more eight lines at a time and
// the transforms of 8, 16 and 32 points in registers.
QUAVER_TARGET_AVX2 void srfft_core_wide(const std::array<const float*, 26>& rows, float* re,
                                        float* im, int m) {
    for (;;) {
        if (m < 6) {
            small_transform_wide(rows, re, im, m);
            return;
        }
        core_step_wide(rows[static_cast<std::size_t>(m)], re, im, m);
        const int half = (1 << m) / 2;
        const int quarter = half / 2;
        if (m - 1 < 6) {
            small_transform_wide(rows, re, im, m - 1);
        } else {
            srfft_core_wide(rows, re, im, m - 1);
        }
        if (m - 2 < 6) {
            small_transform_wide(rows, re + half, im + half, m - 2);
        } else {
            srfft_core_wide(rows, re + half, im + half, m - 2);
        }
        re += half + quarter;
        im += half + quarter;
        m -= 2;
    }
}
#endif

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

// The first step of the real transform of 2^logm points (logm >= 4, 2^logm / 4
// a multiple of L::width): even lines from the sum of the halves, odd lines
// from the difference, lines 4k + 1 rotated by e^(-2πi·t/n).
template <class L>
QUAVER_ALWAYS_INLINE void real_step(const float* rows, float* x, int logm) {
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    float* re = x + half;
    float* im = x + half + quarter;
    for (int i = 0; i < half; i += L::width) {
        typename L::type a;
        load_lanes(a, x + i);
        typename L::type b;
        load_lanes(b, x + i + half);
        store_lanes(x + i, a + b);
        store_lanes(x + i + half, a - b);
    }
    for (int i = 0; i < quarter; i += L::width) {
        typename L::type v;
        load_lanes(v, im + i);
        store_lanes(im + i, -v);
    }
    rotate_lines<L>(re, im, rows, rows + quarter, rows + 2 * quarter, quarter,
                    [](float a, float b, float& r, float& i) {
                        r = (a + b) * sqrt_half;
                        i = (b - a) * sqrt_half;
                    });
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

// Places the complex results of the upper half as the half-complex layout
// wants them (logm >= 2).
QUAVER_ALWAYS_INLINE void place_half_complex(float* x, int logm) {
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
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

#if QUAVER_HAS_AVX2_PATHS
// place_half_complex eight lines at a time where 2^logm / 8 is a multiple of 8.
QUAVER_TARGET_AVX2 void place_half_complex_wide(float* x, int logm) {
    if (logm < 6) {
        place_half_complex(x, logm);
        return;
    }
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    // x[half + quarter + i] = -x[n - 1 - i] and x[n - 1 - i] = -x[half + quarter + i].
    for (int i = 0; i < eighth; i += 8) {
        float* lo = x + half + quarter + i;
        float* hi = x + n - 8 - i;
        const __m256 a = _mm256_loadu_ps(lo);
        const __m256 b = _mm256_loadu_ps(hi);
        _mm256_storeu_ps(lo, _mm256_xor_ps(_mm256_permutevar8x32_ps(b, reverse), neg_all));
        _mm256_storeu_ps(hi, _mm256_xor_ps(_mm256_permutevar8x32_ps(a, reverse), neg_all));
    }
    // x[half + 1 + 2i] = -x[n - 2 - 2i] and x[n - 2 - 2i] = x[half + 1 + 2i]: the
    // odd lanes of a group at half + 2i against the even lanes, reversed, of
    // the group at n - 8 - 2i; four i at a time.
    for (int i = 0; i < eighth; i += 4) {
        float* lo = x + half + 2 * i;
        float* hi = x + n - 8 - 2 * i;
        const __m256 a = _mm256_loadu_ps(lo);
        const __m256 b = _mm256_loadu_ps(hi);
        _mm256_storeu_ps(
            lo, _mm256_blend_ps(a, _mm256_xor_ps(_mm256_permutevar8x32_ps(b, reverse), neg_all), 0xAA));
        _mm256_storeu_ps(hi, _mm256_blend_ps(b, _mm256_permutevar8x32_ps(a, reverse), 0x55));
    }
}
#endif

// real_srfft without the bound check; make_row_pointers(fft, logm) has run.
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

#if QUAVER_HAS_AVX2_PATHS
// real_step of 2^logm points (logm >= 6) eight lines at a time in one pass:
// the sums and differences of the halves, the negated upper quarter and the
// rotation together for lines k..k + 7 of each quarter; lanes of lines 0 and
// eighth take their own forms as in rotate_lines.
QUAVER_TARGET_AVX2 inline void real_step_wide(const float* rows, float* x, int logm) {
    const int n = 1 << logm;
    const int half = n / 2;
    const int quarter = n / 4;
    const int eighth = n / 8;
    const __m256 neg_all = _mm256_set1_ps(-0.0f);
    const __m256 root = _mm256_set1_ps(sqrt_half);
    for (int k = 0; k < quarter; k += 8) {
        const __m256 a0 = _mm256_loadu_ps(x + k);
        const __m256 a1 = _mm256_loadu_ps(x + k + quarter);
        const __m256 b0 = _mm256_loadu_ps(x + k + half);
        const __m256 b1 = _mm256_loadu_ps(x + k + half + quarter);
        _mm256_storeu_ps(x + k, _mm256_add_ps(a0, b0));
        _mm256_storeu_ps(x + k + quarter, _mm256_add_ps(a1, b1));
        const __m256 a = _mm256_sub_ps(a0, b0);
        const __m256 b = _mm256_xor_ps(_mm256_sub_ps(a1, b1), neg_all);
        const __m256 sum = _mm256_add_ps(a, b);
        const __m256 s = _mm256_mul_ps(sum, _mm256_loadu_ps(rows + k));
        __m256 yr = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows + 2 * quarter + k), b));
        __m256 yi = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(rows + quarter + k), a));
        if (k == 0) {
            yr = _mm256_blend_ps(yr, a, 0x01);
            yi = _mm256_blend_ps(yi, b, 0x01);
        } else if (k == eighth) {
            yr = _mm256_blend_ps(yr, _mm256_mul_ps(sum, root), 0x01);
            yi = _mm256_blend_ps(yi, _mm256_mul_ps(_mm256_sub_ps(b, a), root), 0x01);
        }
        _mm256_storeu_ps(x + k + half, yr);
        _mm256_storeu_ps(x + k + half + quarter, yi);
    }
}

// real_transform with the steps of 32 points and more eight lines at a time.
QUAVER_TARGET_AVX2 void real_transform_wide(fft_state& fft, float* x, int logm) {
    if (logm < 5) {
        real_transform(fft, x, logm);
        return;
    }
    const int half = (1 << logm) / 2;
    const int quarter = half / 2;
    if (logm >= 6) {
        real_step_wide(fft.row_pointers.real[static_cast<std::size_t>(logm)], x, logm);
    } else {
        real_step<lanes8>(fft.row_pointers.real[static_cast<std::size_t>(logm)], x, logm);
    }
    real_transform_wide(fft, x, logm - 1);
    srfft_core_wide(fft.row_pointers.complex, x + half, x + half + quarter, logm - 2);
    place_half_complex_wide(x, logm);
}
#endif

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

#if QUAVER_HAS_AVX2_PATHS
// short_energies eight lines at a time.
QUAVER_TARGET_AVX2 void short_energies_wide(const float* x, const std::int32_t* lo,
                                            const std::int32_t* hi, float* sums, float* energy) {
    constexpr int h = 128;
    const __m256 floor = _mm256_set1_ps(energy_floor);
    // Lines 0..127; line 0 is put right below.
    for (int k = 0; k < h; k += 8) {
        const __m256 a = _mm256_i32gather_ps(
            x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k)), 4);
        const __m256 b = _mm256_i32gather_ps(
            x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k)), 4);
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
        _mm256_storeu_ps(sums + k, e);
        _mm256_storeu_ps(energy + k,
                         _mm256_blendv_ps(e, floor, _mm256_cmp_ps(e, floor, _CMP_LT_OQ)));
    }
    energy[0] = x[lo[0]] * x[lo[0]];
    energy[h] = x[lo[h]] * x[lo[h]];
    // energy[h + k] = energy[h - k]: lines 129..248 from 120..9 reversed, eight
    // at a time, then the last seven.
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int k = 1; k + 8 <= h; k += 8) {
        _mm256_storeu_ps(energy + h + k,
                         _mm256_permutevar8x32_ps(_mm256_loadu_ps(energy + h - k - 7), reverse));
    }
    for (int k = 121; k < h; ++k) energy[h + k] = energy[h - k];
}

// Energies of lines 8..511 of the 1024-point transform read in place, eight
// lines at a time.
QUAVER_TARGET_AVX2 void long_energies_wide(const float* x, const std::int32_t* lo,
                                           const std::int32_t* hi, float* energy) {
    for (int k = 8; k < 512; k += 8) {
        const __m256 a = _mm256_i32gather_ps(
            x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k)), 4);
        const __m256 b = _mm256_i32gather_ps(
            x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k)), 4);
        _mm256_storeu_ps(energy + k, _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)));
    }
}
#endif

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
    make_row_pointers(fft, logm);
#if QUAVER_HAS_AVX2_PATHS
    if (fft.wide) {
        real_transform_wide(fft, x, logm);
        return;
    }
#endif
    real_transform(fft, x, logm);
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
#if QUAVER_HAS_AVX2_PATHS
    if (fft.wide) {
        srfft_core_wide(rows, re, im, logm);
        return;
    }
#endif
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
    const std::int32_t* lo = line_indices(fft, 8);
    const std::int32_t* hi = lo + h + 1;
    std::array<float, h> sums;  // |X(k)|² of lines 1..h - 1 before the floor
#if QUAVER_HAS_AVX2_PATHS
    if (fft.wide) {
        short_energies_wide(x, lo, hi, sums.data(), energy);
    } else {
        short_energies(x, lo, hi, sums.data(), energy);
    }
#else
    short_energies(x, lo, hi, sums.data(), energy);
#endif
    for (int k = first; k < end; ++k) {
        phase[k] = sums[static_cast<std::size_t>(k)] < energy_floor
                       ? 0.0f
                       : std::atan2(-x[hi[k]], x[lo[k]]);
    }
}

void long_fft(fft_state& fft, float* x, float* energy, float* phase, int phase_end) {
    constexpr int h = 512;
    real_srfft(fft, x, 10);
    // As energy_phase after bit_reverse, which would move x[r(i)] to i.
    const std::int32_t* lo = line_indices(fft, 10);
    const std::int32_t* hi = lo + h + 1;
    energy[0] = x[lo[0]] * x[lo[0]];
    phase[0] = std::atan2(0.0f, x[lo[0]]);
    for (int k = 1; k < 8; ++k) {
        const float e = x[lo[k]] * x[lo[k]] + x[hi[k]] * x[hi[k]];
        if (e < energy_floor) {
            energy[k] = energy_floor;
            if (k < phase_end) phase[k] = 0.0f;
        } else {
            energy[k] = e;
            if (k < phase_end) phase[k] = std::atan2(-x[hi[k]], x[lo[k]]);
        }
    }
#if QUAVER_HAS_AVX2_PATHS
    if (fft.wide) {
        long_energies_wide(x, lo, hi, energy);
        return;
    }
#endif
    long_energies(x, lo, hi, energy);
}

}  // namespace quaver
