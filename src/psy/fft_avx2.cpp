// The FFT kernels with eight floats a step (AVX2; this file alone is compiled
// for it): the steps of 32 points and more, the transforms of 8, 16 and 32
// points in registers, and the energies of the spectrum read in place. Each
// lane does what the baseline (fft.cpp) does to its line, the same operations
// on the same values; plain twin: tests/reference/plain_fft.cpp.
#include <array>
#include <cstdint>
#include <immintrin.h>

#include "psy/fft_kernels.h"
#include "psy/fft_lanes.h"

namespace quaver {
namespace {

// The transforms of 4, 8 and 16 points in AVX2 registers: each lane does what
// transform4, transform8 and srfft_core do to one line, the same operations on
// the same values (a - b as a + (-b), which IEEE arithmetic defines it to be);
// lanes whose result belongs to another form of the step are replaced by blends.
// transform4 on lanes 0..3 and, independently, on lanes 4..7.
inline void transform4_pair(__m256& r, __m256& i) {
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
inline void transform8_regs(__m256& r, __m256& i) {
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
    r = _mm256_blend_ps(rr,
                        _mm256_add_ps(_mm256_permute_ps(rr, 0xA0),
                                      _mm256_xor_ps(_mm256_permute_ps(rr, 0xF5), neg13)),
                        0xF0);
    i = _mm256_blend_ps(ii,
                        _mm256_add_ps(_mm256_permute_ps(ii, 0xA0),
                                      _mm256_xor_ps(_mm256_permute_ps(ii, 0xF5), neg13)),
                        0xF0);
}

void transform8_wide(float* re, float* im) {
    __m256 r = _mm256_loadu_ps(re);
    __m256 i = _mm256_loadu_ps(im);
    transform8_regs(r, i);
    _mm256_storeu_ps(re, r);
    _mm256_storeu_ps(im, i);
}

// srfft_core of 16 points on lines 0..7 (rl, il) and 8..15 (rh, ih) in
// registers; t holds the rows of size 16.
inline void transform16_regs(const float* t, __m256& rl, __m256& rh, __m256& il, __m256& ih) {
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

inline void transform16_wide(const float* t, float* re, float* im) {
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
inline void transform32_wide(const float* t5, const float* t4, float* re, float* im) {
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
QUAVER_ALWAYS_INLINE void small_transform_wide(const std::array<const float*, 26>& rows, float* re,
                                               float* im, int m) {
    if (m == 5) {
        transform32_wide(rows[5], rows[4], re, im);
    } else if (m == 4) {
        transform16_wide(rows[4], re, im);
    } else if (m == 3) {
        transform8_wide(re, im);
    } else {
        small_transform(rows, re, im, m);
    }
}

// core_step_narrow of 2^m points (m >= 6), eight lines at a time in one pass: the
// fold of both halves, the turn of the upper quarters and their rotations for
// lines k..k + 7 of each quarter together; lanes of lines 0 and eighth take
// their own forms as in rotate_lines.
inline void core_step_wide(const float* t, float* re, float* im, int m) {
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
void srfft_core_wide(const std::array<const float*, 26>& rows, float* re, float* im, int m) {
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

// place_half_complex eight lines at a time where 2^logm / 8 is a multiple of 8.
void place_half_complex_wide(float* x, int logm) {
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
            lo,
            _mm256_blend_ps(a, _mm256_xor_ps(_mm256_permutevar8x32_ps(b, reverse), neg_all), 0xAA));
        _mm256_storeu_ps(hi, _mm256_blend_ps(b, _mm256_permutevar8x32_ps(a, reverse), 0x55));
    }
}

// real_step of 2^logm points (logm >= 6) eight lines at a time in one pass:
// the sums and differences of the halves, the negated upper quarter and the
// rotation together for lines k..k + 7 of each quarter; lanes of lines 0 and
// eighth take their own forms as in rotate_lines.
inline void real_step_wide(const float* rows, float* x, int logm) {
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
void real_transform_wide(fft_state& fft, float* x, int logm) {
    if (logm < 5) {
        fft_kernels_sse2.real_transform(fft, x, logm);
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

// short_energies eight lines at a time.
void short_energies_wide(const float* x, const std::int32_t* lo, const std::int32_t* hi,
                         float* sums, float* energy) {
    constexpr int h = 128;
    const __m256 floor = _mm256_set1_ps(energy_floor);
    // Lines 0..127; line 0 is put right below.
    for (int k = 0; k < h; k += 8) {
        const __m256 a =
            _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k)), 4);
        const __m256 b =
            _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k)), 4);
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
void long_energies_wide(const float* x, const std::int32_t* lo, const std::int32_t* hi,
                        float* energy) {
    for (int k = 8; k < 512; k += 8) {
        const __m256 a =
            _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k)), 4);
        const __m256 b =
            _mm256_i32gather_ps(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k)), 4);
        _mm256_storeu_ps(energy + k, _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)));
    }
}

// The transforms of the two sizes the model uses, each with its size known
// when compiling.
void short_transform(fft_state& fft, float* x, const std::int32_t* lo, const std::int32_t* hi,
                     float* sums, float* energy) {
    real_transform_wide(fft, x, 8);
    short_energies_wide(x, lo, hi, sums, energy);
}

void long_transform(fft_state& fft, float* x, const std::int32_t* lo, const std::int32_t* hi,
                    float* energy) {
    real_transform_wide(fft, x, 10);
    long_energies_wide(x, lo, hi, energy);
}

}  // namespace

const fft_kernels fft_kernels_avx2 = {
    .real_transform = real_transform_wide,
    .srfft_core = srfft_core_wide,
    .short_transform = short_transform,
    .long_transform = long_transform,
};

}  // namespace quaver
