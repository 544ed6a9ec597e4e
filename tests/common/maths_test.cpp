// The encoder's own elementary functions against the C library's (long
// double where that is more exact): within a unit in the last place (two for
// x^(4/3)) over the ranges the encoder uses and far beyond, exact where the result is
// representable, and the edge values the C functions give.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/maths.h"

namespace quaver {
namespace {

// Distance in units in the last place between two finite doubles.
std::int64_t ulps_apart(double a, double b) {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    if (x < 0) x = std::numeric_limits<std::int64_t>::min() - x;
    if (y < 0) y = std::numeric_limits<std::int64_t>::min() - y;
    return x > y ? x - y : y - x;
}

struct range_case {
    const char* name;
    double (*ours)(double);
    long double (*exact)(long double);
    double low;
    double high;
    bool log_spaced;  // x = 10^u, u uniform in [low, high]
    std::int64_t most_ulps = 1;
};

TEST(Maths, WithinAUnitInTheLastPlaceOfTheExactValue) {
    const range_case cases[] = {
        {"exp", math::exp, [](long double x) { return expl(x); }, -740.0, 709.0, false},
        {"exp near 0", math::exp, [](long double x) { return expl(x); }, -1.0, 1.0, false},
        {"log", math::log, [](long double x) { return logl(x); }, -300.0, 300.0, true},
        {"log near 1", math::log, [](long double x) { return logl(x); }, 0.5, 2.0, false},
        {"log2", math::log2, [](long double x) { return log2l(x); }, -300.0, 300.0, true},
        {"log10", math::log10, [](long double x) { return log10l(x); }, -300.0, 300.0, true},
        {"sin", math::sin, [](long double x) { return sinl(x); }, -2000.0, 2000.0, false},
        {"cos", math::cos, [](long double x) { return cosl(x); }, -2000.0, 2000.0, false},
        {"x^(4/3)", math::pow_four_thirds,
         [](long double x) { return powl(x, 4.0L / 3.0L); }, 0.0, 6.0, true, 2},
    };
    std::mt19937_64 rng(23);
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<double> u(c.low, c.high);
        std::int64_t worst = 0;
        for (int i = 0; i < 100000; ++i) {
            const double x = c.log_spaced ? std::pow(10.0, u(rng)) : u(rng);
            const double exact = static_cast<double>(c.exact(x));
            if (std::fabs(exact) < 1e-300) continue;  // sin, cos near a zero: relative error means little
            worst = std::max(worst, ulps_apart(c.ours(x), exact));
        }
        EXPECT_LE(worst, c.most_ulps);
    }
}

TEST(Maths, PowersOfTwoAndWholePowersAreAsCloseAsTheyCanBe) {
    for (int i = -400; i <= 400; ++i) {
        SCOPED_TRACE(i);
        const double exact = static_cast<double>(powl(2.0L, i / 4.0L));
        EXPECT_EQ(math::pow(2.0, i / 4.0), exact);  // correctly rounded: the quantizer's steps
        if (i % 4 == 0) {
            EXPECT_EQ(math::pow(2.0, i / 4.0), std::ldexp(1.0, i / 4));
        }
    }
    const double root2 = 1.4142135623730951;  // the scalefactor step
    for (int n = -40; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const long double exact = powl(static_cast<long double>(root2), n);
        EXPECT_LE(ulps_apart(math::pow(root2, n), static_cast<double>(exact)), 1);
    }
    for (int k = 0; k < 8207; ++k) {
        EXPECT_EQ(math::pow_three_quarters(k), std::sqrt(std::sqrt(k) * k));
    }
}

TEST(Maths, EdgeValuesAreTheCLibrarys) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(math::exp(0.0), 1.0);
    EXPECT_EQ(math::exp(1000.0), inf);
    EXPECT_EQ(math::exp(-1000.0), 0.0);
    EXPECT_EQ(math::exp(-inf), 0.0);
    EXPECT_TRUE(std::isnan(math::exp(std::nan(""))));
    EXPECT_EQ(math::log(1.0), 0.0);
    EXPECT_EQ(math::log(0.0), -inf);
    EXPECT_EQ(math::log(inf), inf);
    EXPECT_TRUE(std::isnan(math::log(-1.0)));
    EXPECT_EQ(math::log2(1024.0), 10.0);
    EXPECT_EQ(math::log2(0x1p-1074), -1074.0);  // the smallest subnormal
    EXPECT_EQ(math::log10(1000.0), 3.0);
    EXPECT_EQ(math::pow(0.0, 2.5), 0.0);
    EXPECT_EQ(math::pow(7.0, 0.0), 1.0);
    EXPECT_EQ(math::pow(3.0, 4.0), 81.0);
    EXPECT_EQ(math::sin(0.0), 0.0);
    EXPECT_EQ(math::cos(0.0), 1.0);
}

}  // namespace
}  // namespace quaver
