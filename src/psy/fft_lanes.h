// The loops of the FFT that the baseline (fft.cpp) and the AVX2 kernels
// (fft_avx2.cpp) share: written once for a group of lanes, four floats or
// eight, and the small transforms of up to 16 points in four-float registers.
// Included by those two files only. Every lane computes what the plain twin
// (tests/reference/plain_fft.cpp) computes for its line; the width only decides
// how many lines go at once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/lanes.h"
#include "psy/fft.h"

namespace quaver {
namespace {

constexpr float sqrt_half = 0.7071067811865476f;
constexpr float energy_floor = 0.0005f;

#define QUAVER_ALWAYS_INLINE [[gnu::always_inline]] inline

struct lanes4 {
    using type = float4;
    static constexpr int width = 4;
};

struct lanes8 {
    using type = float8;
    static constexpr int width = 8;
};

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
    const float4 turned = bit_cast<float4>(
        bit_cast<bits4>(__builtin_shufflevector(kl_sum, kl_dif, 0, 5, 6, 3)) ^ negate3);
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

}  // namespace
}  // namespace quaver
