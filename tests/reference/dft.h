// Direct discrete Fourier transform in double precision: the slow twin of the
// split-radix FFT, X[k] = sum over t of x[t]·e^(-2πi·k·t/n), unnormalised.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace quaver::reference {

inline std::vector<std::complex<double>> direct_dft(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // (k·t) mod n keeps the angle small and exact for large n.
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += x[t] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

}  // namespace quaver::reference
