// Two doubles or four floats computed side by side, for the kernels that run
// over independent outputs. GCC and Clang keep such a group in one SSE2
// register (the x86-64 floor); each lane is computed with the same IEEE
// operation as the scalar code would use, so results never depend on the
// machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <type_traits>
#include <utility>

#include "common/cpu.h"

namespace quaver {
// The files of one instruction set (*_avx2.cpp) compile these helpers for it:
// a namespace of its own keeps their copies apart from the baseline's at link
// time.
#if defined(__AVX2__)
inline namespace avx2_lanes {
#else
inline namespace sse2_lanes {
#endif

using double2 = double __attribute__((vector_size(16)));

inline double2 load2(const double* p) {
    double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, double2 v) { std::memcpy(p, &v, sizeof v); }

inline double2 splat2(double x) { return double2{x, x}; }

// std::fabs of each lane: the sign bit cleared.
inline double2 abs2(double2 v) {
    using bits2 = std::uint64_t __attribute__((vector_size(16)));
    return std::bit_cast<double2>(std::bit_cast<bits2>(v) & (~std::uint64_t{0} >> 1));
}

using float4 = float __attribute__((vector_size(16)));

// p[0] and p[1] as doubles (exactly).
inline double2 widen2(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The two lanes rounded to float, in lanes 0 and 1 (2 and 3 are 0).
inline float4 narrow2(double2 v) { return _mm_cvtpd_ps(v); }

// std::sqrt of each lane (correctly rounded).
inline double2 sqrt2(double2 v) { return _mm_sqrt_pd(v); }

using int4 = std::int32_t __attribute__((vector_size(16)));

inline int4 load4i(const std::int32_t* p) {
    int4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The sign bits of the four lanes, lane j in bit j.
inline std::uint32_t sign_bits4(int4 v) {
    return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(std::bit_cast<__m128i>(v))));
}

inline float4 load4(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, float4 v) { std::memcpy(p, &v, sizeof v); }

// Four doubles or eight floats side by side, for the same loops in the files
// compiled for AVX2 (*_avx2.cpp).
using double4 = double __attribute__((vector_size(32)));
using float8 = float __attribute__((vector_size(32)));

// The same for templates on the vector type V, where a kernel is written once
// for every width: V is double2 or double4 (float4, float8), W its lane count.
template <class V>
using lane_type = std::remove_cvref_t<decltype(std::declval<V>()[0])>;

template <class V>
inline constexpr int lane_count = static_cast<int>(sizeof(V) / sizeof(lane_type<V>));

template <class V>
inline V load(const lane_type<V>* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
inline void store(lane_type<V>* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Lanes 0..n-1 of v to p[0..n-1].
template <int n, class V>
inline void store_first(lane_type<V>* p, V v) {
    static_assert(n > 0 && n <= lane_count<V>);
    std::memcpy(p, &v, n * sizeof(lane_type<V>));
}

template <class V>
inline V splat(lane_type<V> x) {
    if constexpr (lane_count<V> == 2) {
        return V{x, x};
    } else if constexpr (lane_count<V> == 4) {
        return V{x, x, x, x};
    } else {
        static_assert(lane_count<V> == 8);
        return V{x, x, x, x, x, x, x, x};
    }
}

// The lanes in reverse order.
template <class V>
inline V reversed(V v) {
    if constexpr (lane_count<V> == 2) {
        return __builtin_shufflevector(v, v, 1, 0);
    } else {
        static_assert(lane_count<V> == 4);
        return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    }
}

}  // namespace sse2_lanes or avx2_lanes
}  // namespace quaver
