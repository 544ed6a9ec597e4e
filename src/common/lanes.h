// Two doubles or four floats computed side by side, for the kernels that run
// over independent outputs. Written in GCC's and Clang's vector extensions
// only, so they compile for every target these compilers know: such a group
// lives in one 128-bit register (SSE2 on x86-64, NEON on 64-bit ARM,
// WebAssembly's SIMD where enabled, or pairs of scalar registers elsewhere).
// Each lane is computed with the same IEEE operation as the scalar code would
// use, so results never depend on the machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/bit_cast.h"
#include "common/cpu.h"

namespace quaver {
// The files of one instruction set (*_avx2.cpp) compile these helpers for it:
// a namespace of its own keeps their copies apart from the baseline's at link
// time.
#if defined(__AVX2__)
inline namespace avx2_lanes {
#else
inline namespace baseline_lanes {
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
    return bit_cast<double2>(bit_cast<bits2>(v) & (~std::uint64_t{0} >> 1));
}

using float4 = float __attribute__((vector_size(16)));
using float2 = float __attribute__((vector_size(8)));

// p[0] and p[1] as doubles (exactly).
inline double2 widen2(const float* p) { return double2{p[0], p[1]}; }

// The two lanes rounded to float, in lanes 0 and 1 (2 and 3 are 0).
inline float4 narrow2(double2 v) {
    return __builtin_shufflevector(__builtin_convertvector(v, float2), float2{}, 0, 1, 2, 3);
}

// std::sqrt of each lane (correctly rounded). The library never reads errno
// (-fno-math-errno), so the compiler makes this one vector instruction.
inline double2 sqrt2(double2 v) { return double2{__builtin_sqrt(v[0]), __builtin_sqrt(v[1])}; }

using int4 = std::int32_t __attribute__((vector_size(16)));

inline int4 load4i(const std::int32_t* p) {
    int4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The sign bits of the four lanes, lane j in bit j. Compilers make no single
// instruction of the portable form, so x86-64 asks for its own (movmskps,
// SSE2) through the compiler's builtin.
inline std::uint32_t sign_bits4(int4 v) {
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(__builtin_ia32_movmskps(bit_cast<float4>(v)));
#else
    using uint4 = std::uint32_t __attribute__((vector_size(16)));
    const uint4 bits = (bit_cast<uint4>(v) >> 31) << uint4{0, 1, 2, 3};
    return bits[0] | bits[1] | bits[2] | bits[3];
#endif
}

inline float4 load4(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, float4 v) { std::memcpy(p, &v, sizeof v); }

// Makes v's value unknown to the optimiser, as if an empty asm statement had
// changed it, so that a loop storing it is not turned into a memset or memcpy
// call (which x86-64 libraries do byte by byte for these lengths: an
// instruction per byte in a profile). Where no register constraint is known
// for the target, nothing happens: the call is as good there.
template <class T>
inline void hide_value(T& v) {
#if defined(__x86_64__) || defined(__aarch64__)
    if constexpr (std::is_scalar_v<T>) {
        asm("" : "+r"(v));
    } else {
#if defined(__x86_64__)
        asm("" : "+x"(v));
#else
        asm("" : "+w"(v));
#endif
    }
#else
    (void)v;
#endif
}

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

}  // namespace baseline_lanes or avx2_lanes
}  // namespace quaver
