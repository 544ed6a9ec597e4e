// Elementary functions from exactly rounded operations only (see maths.h).
// The reductions and polynomial coefficients are fdlibm's (e_exp.c, e_log.c,
// k_sin.c, k_cos.c; Sun Microsystems, freely distributable).
#include "common/maths.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/bit_cast.h"

namespace quaver::math {
namespace {

constexpr double ln2_hi = 6.93147180369123816490e-01;  // ln 2, upper 32 bits
constexpr double ln2_lo = 1.90821492927058770002e-10;  // ln 2 - ln2_hi
constexpr double inv_ln2 = 1.44269504088896338700e+00;

// x * 2^n for an n in [-2044, 2046], exactly where the result is normal.
// Two steps, each a multiplication by a power of two that is itself normal.
double scaled(double x, int n) {
    auto power = [](int e) { return bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); };
    if (n > 1023) {
        x *= power(1023);
        n -= 1023;
    } else if (n < -1022) {
        x *= power(-1022);
        n += 1022;
        if (n < -1022) {
            x *= power(-1022);
            n += 1022;
        }
    }
    return x * power(n);
}

// Nearest integer of x (|x| < 2^31), halves away from zero: exact.
int rounded(double x) { return static_cast<int>(x < 0.0 ? x - 0.5 : x + 0.5); }

// A double-double: hi + lo with |lo| at most half a unit in hi's last place.
struct twofold {
    double hi;
    double lo;
};

// a = hi + lo with each half holding 26 bits (Veltkamp), for |a| < 2^995.
twofold split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// a * b exactly, as the rounded product and its error (Dekker).
twofold exact_product(double a, double b) {
    const double p = a * b;
    const twofold x = split(a);
    const twofold y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

twofold times(twofold a, twofold b) {
    twofold p = exact_product(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    const double s = p.hi + p.lo;
    return {s, p.lo - (s - p.hi)};
}

// 2^(m/4) for m = -2..2 as double-doubles (the quarter roots of 2 to 107 bits).
constexpr twofold quarter_powers[5] = {
    {0.7071067811865476, -4.833646656726457e-17},
    {0.8408964152537145, 4.099505010290748e-17},
    {1.0, 0.0},
    {1.189207115002721, 3.982015231465646e-17},
    {1.4142135623730951, -9.667293313452913e-17},
};

// r - r²·P(r²), the remainder from which e^r is rebuilt for |r| <= ln(2) / 2.
double exp_remainder(double r) {
    const double t = r * r;
    return r - t * (1.66666666666666019037e-01 +
                    t * (-2.77777777770155933842e-03 +
                         t * (6.61375632143793436117e-05 +
                              t * (-1.65339022054652515390e-06 + t * 4.13813679705723846039e-08))));
}

// e^(hi - lo) for |hi - lo| <= ln(2) / 2, the argument in two parts.
double exp_reduced(double hi, double lo) {
    const double r = hi - lo;
    const double c = exp_remainder(r);
    return 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
}

}  // namespace

double exp(double x) {
    if (x != x) return x;
    if (x > 709.782712893383973096) return std::numeric_limits<double>::infinity();
    if (x < -745.13321910194110842) return 0.0;
    // x = k ln 2 + r, |r| <= ln 2 / 2, r = hi - lo in two parts.
    double hi = x;
    double lo = 0.0;
    int k = 0;
    const double ax = x < 0.0 ? -x : x;
    if (ax > 0.5 * 6.93147180559945286227e-01) {
        k = rounded(inv_ln2 * x);
        hi = x - k * ln2_hi;  // exact: k has at most 11 bits, ln2_hi 32
        lo = k * ln2_lo;
    } else if (ax < 3.725290298461914e-09) {  // 2^-28: e^x = 1 + x to the last place
        return 1.0 + x;
    }
    if (k == 0) {
        const double r = hi;
        const double c = exp_remainder(r);
        return 1.0 - ((r * c) / (c - 2.0) - r);
    }
    return scaled(exp_reduced(hi, lo), k);
}

double log(double x) {
    if (x != x) return x;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (x == std::numeric_limits<double>::infinity()) return x;
    int k = 0;
    if (x < 2.2250738585072014e-308) {  // subnormal: scale up by 2^54 first
        x *= 18014398509481984.0;
        k = -54;
    }
    // x = 2^k m with m in [sqrt(2)/2, sqrt(2)).
    const std::uint64_t bits = bit_cast<std::uint64_t>(x);
    k += static_cast<int>(bits >> 52) - 1023;
    std::uint64_t mantissa_bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52);
    double m = bit_cast<double>(mantissa_bits);
    if (m > 1.41421356237309504880) {
        mantissa_bits -= std::uint64_t{1} << 52;  // m / 2, exactly
        m = bit_cast<double>(mantissa_bits);
        ++k;
    }
    const double f = m - 1.0;  // exact
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 =
        w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const double t2 =
        z * (6.666666666666735130e-01 +
             w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const double r = t2 + t1;
    const double hfsq = 0.5 * f * f;
    const double dk = k;
    return dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
}

double log2(double x) {
    // x = 2^k m, m in [sqrt(2)/2, sqrt(2)): k + log2 m, the integer part exact.
    if (!(x > 0.0) || x == std::numeric_limits<double>::infinity() || x < 2.2250738585072014e-308) {
        return log(x) * inv_ln2;
    }
    const std::uint64_t bits = bit_cast<std::uint64_t>(x);
    int k = static_cast<int>(bits >> 52) - 1023;
    std::uint64_t mantissa_bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52);
    if (bit_cast<double>(mantissa_bits) > 1.41421356237309504880) {
        mantissa_bits -= std::uint64_t{1} << 52;
        ++k;
    }
    return static_cast<double>(k) + log(bit_cast<double>(mantissa_bits)) * inv_ln2;
}

double log10(double x) {
    // x = 2^k m, m in [sqrt(2)/2, sqrt(2)): k log10(2) in two parts plus
    // ln(m) / ln(10), the small terms added first.
    if (!(x > 0.0) || x == std::numeric_limits<double>::infinity() || x < 2.2250738585072014e-308) {
        return log(x) * 4.34294481903251816668e-01;
    }
    const std::uint64_t bits = bit_cast<std::uint64_t>(x);
    int k = static_cast<int>(bits >> 52) - 1023;
    std::uint64_t mantissa_bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52);
    if (bit_cast<double>(mantissa_bits) > 1.41421356237309504880) {
        mantissa_bits -= std::uint64_t{1} << 52;
        ++k;
    }
    const double dk = k;
    constexpr double log10_2_hi = 3.01029995663611771306e-01;  // upper 32 bits
    constexpr double log10_2_lo = 3.69423907715893078616e-13;
    return dk * log10_2_hi +
           (dk * log10_2_lo + log(bit_cast<double>(mantissa_bits)) * 4.34294481903251816668e-01);
}

double pow(double x, double y) {
    if (y == 0.0) return 1.0;
    if (x != x || y != y) return x + y;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return y > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    if (x == 1.0) return 1.0;
    if (x == std::numeric_limits<double>::infinity()) return y > 0.0 ? x : 0.0;
    // A power of two, 2^e: 2^n 2^f with n + f = e y, |f| <= 1/2, e y exact
    // for the small e and y here (else the general form below).
    const std::uint64_t bits = bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>(bits >> 52);
    if ((bits & ((std::uint64_t{1} << 52) - 1)) == 0 && biased != 0 && y > -2048.0 && y < 2048.0) {
        const int e = biased - 1023;
        const double t = e * y;
        if (e >= -64 && e <= 64 && t / e == y && t > -1075.0 && t < 1024.0) {
            const int n = rounded(t);
            const double f = t - n;  // exact
            if (f == 0.0) return scaled(1.0, n);
            // 2^f = 2^(m/4) 2^g with |g| <= 1/8: the quarter power from a
            // double-double table, 2^g = e^(g ln 2) with the product in two
            // parts, their product rounded once.
            const int m = rounded(4.0 * f);
            const double g = f - 0.25 * m;  // exact
            const twofold q = quarter_powers[static_cast<std::size_t>(m + 2)];
            if (g == 0.0) return scaled(q.hi + q.lo, n);
            const twofold p = exact_product(g, ln2_hi);
            const double e_g = exp_reduced(p.hi, -(p.lo + g * ln2_lo));
            const twofold product = times(q, twofold{e_g, 0.0});
            return scaled(product.hi + product.lo, n);
        }
    }
    // A small whole power: repeated squaring in double-double arithmetic,
    // rounded once at the end.
    const double magnitude = y < 0.0 ? -y : y;
    if (magnitude <= 64.0 && magnitude == static_cast<double>(static_cast<int>(magnitude)) &&
        x > 1.0e-4 && x < 1.0e4) {
        int n = static_cast<int>(magnitude);
        twofold result{1.0, 0.0};
        twofold power{x, 0.0};
        while (n != 0) {
            if ((n & 1) != 0) result = times(result, power);
            n >>= 1;
            if (n != 0) power = times(power, power);
        }
        return y < 0.0 ? 1.0 / (result.hi + result.lo) : result.hi + result.lo;
    }
    return exp(y * log(x));
}

double pow_four_thirds(double x) {
    if (!(x > 0.0) || x == std::numeric_limits<double>::infinity()) return pow(x, 4.0 / 3.0);
    // The cube root from e^(ln(x) / 3), one Newton step to the last place,
    // times x.
    double c = exp(log(x) / 3.0);
    c -= (c - x / (c * c)) / 3.0;
    return x * c;
}

double pow_three_quarters(double x) { return __builtin_sqrt(__builtin_sqrt(x) * x); }

namespace {

// sin and cos of x + y on [-pi/4, pi/4], y the tail of the reduced argument.
double kernel_sin(double x, double y) {
    const double z = x * x;
    const double v = z * x;
    const double r =
        8.33333333332248946124e-03 +
        z * (-1.98412698298579493134e-04 +
             z * (2.75573137070700676789e-06 +
                  z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    return x - ((z * (0.5 * y - v * r) - y) - v * -1.66666666666666324348e-01);
}

double kernel_cos(double x, double y) {
    const double z = x * x;
    const double r =
        z * (4.16666666666666019037e-02 +
             z * (-1.38888888888741095749e-03 +
                  z * (2.48015872894767294178e-05 +
                       z * (-2.75573143513906633035e-07 +
                            z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + (z * r - x * y));
}

// x = n pi/2 + (hi + lo), |hi + lo| <= pi/4 (for |x| < 2^20 pi/2): pi/2 in
// three parts, each product with n exact.
int reduce(double x, double& hi, double& lo) {
    constexpr double pio2_1 = 1.57079632673412561417e+00;   // first 33 bits of pi/2
    constexpr double pio2_2 = 6.07710050630396597660e-11;   // next 33 bits
    constexpr double pio2_2t = 2.02226624879595063154e-21;  // pi/2 - pio2_1 - pio2_2
    const int n = rounded(x * 6.36619772367581382433e-01);
    const double dn = n;
    const double r = x - dn * pio2_1;
    const double w = dn * pio2_2;
    const double t = r;
    const double r2 = t - w;
    const double w2 = dn * pio2_2t - ((t - r2) - w);
    hi = r2 - w2;
    lo = (r2 - hi) - w2;
    return n;
}

}  // namespace

double sin(double x) {
    double hi = 0.0;
    double lo = 0.0;
    switch (reduce(x, hi, lo) & 3) {
        case 0: return kernel_sin(hi, lo);
        case 1: return kernel_cos(hi, lo);
        case 2: return -kernel_sin(hi, lo);
        default: return -kernel_cos(hi, lo);
    }
}

double cos(double x) {
    double hi = 0.0;
    double lo = 0.0;
    switch (reduce(x, hi, lo) & 3) {
        case 0: return kernel_cos(hi, lo);
        case 1: return -kernel_sin(hi, lo);
        case 2: return -kernel_cos(hi, lo);
        default: return kernel_sin(hi, lo);
    }
}

}  // namespace quaver::math
