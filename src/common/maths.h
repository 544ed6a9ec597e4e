// The elementary functions the encoder's results depend on, computed the same
// way on every machine. C libraries differ in the last place of exp, log, sin
// and the like (glibc, musl, and glibc's own variants for different x86-64
// processors), and one such bit can flip a quantizer decision. These are built
// only from operations IEEE 754 rounds exactly (+, -, *, /, sqrt, exact scaling
// by powers of two and conversions), with the code compiled without
// contraction into fused multiply-add (-ffp-contract=off), so each returns the
// very same double everywhere. Each is within about one unit in the last place
// of the true value: the classic argument reductions and minimax polynomials
// of the freely distributable fdlibm (Sun Microsystems, 1993).
#pragma once

namespace quaver::math {

// e^x. Overflows to +inf above 709.78, goes to 0 below -745.13.
double exp(double x);

// The natural logarithm: -inf at 0, NaN below it.
double log(double x);

// The base-2 logarithm: exact at powers of two, and otherwise the integer part
// plus the fraction's logarithm, rounded once more.
double log2(double x);

// The base-10 logarithm.
double log10(double x);

// x^y for x >= 0 (NaN for x < 0), with 0^y = 0 for y > 0 and x^0 = 1. Powers
// of two to within a place (exact where the result is one too), whole powers
// up to 64 by repeated squaring, everything else as e^(y ln x), whose error
// grows with |y ln x|.
double pow(double x, double y);

// x^(4/3) for x >= 0 within two units in the last place, more closely than
// pow gives it (x times a cube root refined by a Newton step).
double pow_four_thirds(double x);

// x^(3/4) for x >= 0 as the quantizer takes it: the square root of x times
// its square root (two correctly rounded roots and a product).
double pow_three_quarters(double x);

// sin x and cos x, for |x| below 2^20 (the arguments the tables take).
double sin(double x);
double cos(double x);

}  // namespace quaver::math
