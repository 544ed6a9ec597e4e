// Two doubles or four floats computed side by side, for the loops that run over
// independent outputs (filterbank, MDCT, FFT). GCC and Clang keep such a group in
// one vector register where the target has them (SSE2 on every x86-64) and split
// it otherwise; either way each lane is computed with the same IEEE operation as
// the scalar code would use, so results never depend on the machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/cpu.h"

namespace quaver {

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

inline float4 load4(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, float4 v) { std::memcpy(p, &v, sizeof v); }

// Four doubles or eight floats side by side, for the same loops on machines with
// AVX2 (see common/cpu.h). Use them only inside functions marked QUAVER_TARGET_AVX2.
#if QUAVER_HAS_AVX2_PATHS
using double4 = double __attribute__((vector_size(32)));

QUAVER_TARGET_AVX2 inline double4 load4d(const double* p) {
    double4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QUAVER_TARGET_AVX2 inline void store4d(double* p, double4 v) { std::memcpy(p, &v, sizeof v); }

QUAVER_TARGET_AVX2 inline double4 splat4d(double x) { return double4{x, x, x, x}; }

using float8 = float __attribute__((vector_size(32)));

QUAVER_TARGET_AVX2 inline float8 load8(const float* p) {
    float8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QUAVER_TARGET_AVX2 inline void store8(float* p, float8 v) { std::memcpy(p, &v, sizeof v); }
#endif

}  // namespace quaver
