// Two doubles computed side by side, for the loops that run over independent
// outputs (filterbank, MDCT, quantizer). GCC and Clang keep such a pair in one
// vector register where the target has them (SSE2 on every x86-64) and split it
// otherwise; either way each lane is computed with the same IEEE operation as the
// scalar code would use, so results never depend on the machine.
#pragma once

#include <cstring>

namespace quaver {

using double2 = double __attribute__((vector_size(16)));

inline double2 load2(const double* p) {
    double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, double2 v) { std::memcpy(p, &v, sizeof v); }

inline double2 splat2(double x) { return double2{x, x}; }

}  // namespace quaver
