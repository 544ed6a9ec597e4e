// Checks the split-radix FFT against a direct DFT: the half-complex layout for
// every small size, energies and phases of the model's two sizes, the standard
// signals, the bit-reversal permutation and the error reports.
#include "psy/fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "reference/dft.h"
#include "reference/fft_forms.h"
#include "reference/plain_fft.h"
#include "support/levels.h"

namespace quaver {
namespace {

using namespace reference;  // the entry points of the definition, on the kernels

// A fixed seed makes the samples repeatable from run to run, uniform in -1 to 1. Two calls with
// the same seed give the same leading samples whatever n is, so tests that need independent
// signals must vary the seed.
std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (float& v : x) v = dist(gen);
    return x;
}

// The samples are widened to double before the reference transform, so its own rounding stays far
// below the float tolerances used here.
std::vector<std::complex<double>> dft_of(const std::vector<float>& x) {
    return reference::direct_dft(std::vector<double>(x.begin(), x.end()));
}

// remainder wraps the difference into -pi to pi, so two phases on either side of the cut still
// compare as close: 3.14 against -3.14 is 6.28 apart and comes back as about -0.003.
double angle_difference(double a, double b) {
    return std::remainder(a - b, 2.0 * std::numbers::pi);
}

// Runs psy_fft and compares each written line with the direct transform.
void expect_matches_dft(fft_state& fft, const std::vector<float>& input) {
    // Only 1024 is treated as the long size; any other n is held to the rules of the short one, so
    // callers pass 1024 or 256.
    const int n = static_cast<int>(input.size());
    const auto ref = dft_of(input);
    std::vector<float> x = input;
    // Neither fill value can be a result: no energy is negative and no phase lies below -pi.
    // Entries that psy_fft leaves alone can therefore be recognised at the end.
    std::vector<float> energy(input.size(), -1.0f);
    std::vector<float> phase(input.size(), -100.0f);
    psy_fft(fft, x.data(), energy.data(), phase.data(), n);

    // The strongest line sets the absolute part of the tolerance. Rounding in a float transform
    // scales with the largest values in it, so a weak line beside a strong one cannot be held to a
    // purely relative bound.
    double peak = 0.0;
    for (const auto& c : ref) peak = std::max(peak, std::norm(c));
    const int energy_lines = n == 1024 ? 512 : n;
    const int phase_lines = n == 1024 ? 8 : n;
    for (int k = 0; k < energy_lines; ++k) {
        SCOPED_TRACE(testing::Message() << "n " << n << " line " << k);
        const double e = std::norm(ref[static_cast<std::size_t>(k)]);
        const bool floored = k != 0 && k != n / 2 && k < phase_lines && e < 0.0005;
        const double expected = floored ? 0.0005 : e;
        EXPECT_NEAR(energy[static_cast<std::size_t>(k)], expected, 1e-3 * expected + 1e-6 * peak);
        // The angle of a very weak line is mostly rounding error, and a floored line no longer
        // carries the angle of the transform, so neither is compared.
        if (k < phase_lines && !floored && e > 1e-6 * peak) {
            EXPECT_NEAR(angle_difference(phase[static_cast<std::size_t>(k)],
                                         std::arg(ref[static_cast<std::size_t>(k)])),
                        0.0, 1e-3);
        }
    }
    if (n == 1024) {
        for (int k = 512; k < 1024; ++k) {
            if (energy[static_cast<std::size_t>(k)] != -1.0f) {
                ADD_FAILURE() << "energy line " << k << " written";
            }
        }
        for (int k = 8; k < 1024; ++k) {
            if (phase[static_cast<std::size_t>(k)] != -100.0f) {
                ADD_FAILURE() << "phase line " << k << " written";
            }
        }
    }
}

TEST(Fft, RealTransformGivesHalfComplexSpectrumForEverySize) {
    fft_state fft;
    // One state serves sizes 1 to 4096 in rising order, so whatever it keeps from a smaller size
    // must not disturb a larger one.
    for (int logm = 0; logm <= 12; ++logm) {
        const int n = 1 << logm;
        SCOPED_TRACE(testing::Message() << "logm " << logm);
        const std::vector<float> input = noise(n, 100u + static_cast<unsigned>(logm));
        const auto ref = dft_of(input);
        std::vector<float> x = input;
        // The transform leaves its lines in bit-reversed order; only after bit_reverse does index
        // k hold line k, which the comparisons below rely on.
        real_srfft(fft, x.data(), logm);
        bit_reverse(fft, x.data(), logm);
        const double tolerance = 2e-6 * n;
        for (int k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(x[static_cast<std::size_t>(k)], ref[static_cast<std::size_t>(k)].real(),
                        tolerance)
                << "Re line " << k;
        }
        for (int k = 1; k < n / 2; ++k) {
            EXPECT_NEAR(x[static_cast<std::size_t>(n - k)],
                        -ref[static_cast<std::size_t>(k)].imag(), tolerance)
                << "Im line " << k;
        }
    }
}

TEST(Fft, ComplexTransformMatchesDftInBitReversedOrder) {
    fft_state fft;
    for (int logm = 0; logm <= 11; ++logm) {
        const int n = 1 << logm;
        SCOPED_TRACE(testing::Message() << "logm " << logm);
        std::vector<float> re = noise(n, 7u + static_cast<unsigned>(logm));
        std::vector<float> im = noise(n, 70u + static_cast<unsigned>(logm));
        std::vector<std::complex<double>> z(re.size());
        for (std::size_t t = 0; t < z.size(); ++t) z[t] = {re[t], im[t]};
        std::vector<std::complex<double>> ref(z.size());
        for (std::size_t k = 0; k < z.size(); ++k) {
            for (std::size_t t = 0; t < z.size(); ++t) {
                // The factor repeats every n steps, so k * t is reduced first and the angle stays
                // within one turn, where cos and sin lose no precision. For n = 8, k = 5, t = 7
                // the product 35 becomes 3.
                const double angle = -2.0 * std::numbers::pi *
                                     static_cast<double>((k * t) % z.size()) /
                                     static_cast<double>(n);
                ref[k] += z[t] * std::complex<double>(std::cos(angle), std::sin(angle));
            }
        }
        SRFFT(fft, re.data(), im.data(), logm);
        // bit_reverse permutes a single array, so the real and imaginary parts each need a call of
        // their own to stay paired.
        bit_reverse(fft, re.data(), logm);
        bit_reverse(fft, im.data(), logm);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(re[static_cast<std::size_t>(k)], ref[static_cast<std::size_t>(k)].real(),
                        2e-6 * n)
                << "line " << k;
            EXPECT_NEAR(im[static_cast<std::size_t>(k)], ref[static_cast<std::size_t>(k)].imag(),
                        2e-6 * n)
                << "line " << k;
        }
    }
}

TEST(Fft, BitReverseMovesEveryElementToItsReversedIndex) {
    fft_state fft;
    for (int logm = 0; logm <= 11; ++logm) {
        const int n = 1 << logm;
        SCOPED_TRACE(testing::Message() << "logm " << logm);
        std::vector<float> x(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i);
        bit_reverse(fft, x.data(), logm);
        for (int i = 0; i < n; ++i) {
            int r = 0;
            // Bit b of i moves to bit logm - 1 - b. With logm = 3, index 6 (110) gives r = 3
            // (011), so x[3] must hold 6. Floats represent these small integers exactly, which
            // allows the exact comparison.
            for (int b = 0; b < logm; ++b) r |= ((i >> b) & 1) << (logm - 1 - b);
            EXPECT_EQ(x[static_cast<std::size_t>(r)], static_cast<float>(i)) << "index " << i;
        }
    }
}

TEST(Fft, EnergiesAndPhasesMatchDftForBothSizes) {
    fft_state fft;
    for (int n : {1024, 256}) {
        std::vector<float> x = noise(n, static_cast<unsigned>(n));
        for (float& v : x) v *= 20000.0f;  // the model feeds 16-bit sample values
        expect_matches_dft(fft, x);
    }
}

TEST(Fft, ConsecutiveLongAndShortTransformsStayCorrect) {
    fft_state fft;
    // One long and three short transforms per call, as the model does, twice over.
    for (unsigned round = 0; round < 2; ++round) {
        expect_matches_dft(fft, noise(1024, 11u + round));
        // The seeds do not repeat between rounds: 20 to 22 in the first, 23 to 25 in the second.
        for (unsigned w = 0; w < 3; ++w) expect_matches_dft(fft, noise(256, 20u + 3 * round + w));
    }
}

TEST(Fft, ImpulseGivesUnitSpectrum) {
    fft_state fft;
    for (int n : {1024, 256}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
        // An impulse at sample 0 adds 1 to the real part of every line and nothing to the
        // imaginary part, so each energy is 1 and each phase 0.
        x[0] = 1.0f;
        std::vector<float> energy(x.size()), phase(x.size());
        psy_fft(fft, x.data(), energy.data(), phase.data(), n);
        for (int k = 0; k < n; ++k) {
            // psy_fft works in place and leaves the half-complex spectrum in x: ones for the real
            // parts up to n/2, zeros for the imaginary parts above.
            EXPECT_EQ(x[static_cast<std::size_t>(k)], k <= n / 2 ? 1.0f : 0.0f) << "x " << k;
        }
        const int lines = n == 1024 ? 512 : n;
        for (int k = 0; k < lines; ++k) {
            EXPECT_EQ(energy[static_cast<std::size_t>(k)], 1.0f) << "energy " << k;
        }
        for (int k = 0; k < (n == 1024 ? 8 : n); ++k) {
            EXPECT_EQ(phase[static_cast<std::size_t>(k)], 0.0f) << "phase " << k;
        }
    }
}

TEST(Fft, CosineIsUnnormalisedAtItsLine) {
    fft_state fft;
    struct cosine_case {
        int n;
        int line;
        float amplitude;
    };
    for (const cosine_case c : {cosine_case{1024, 5, 1000.0f}, cosine_case{1024, 100, 0.5f},
                                cosine_case{256, 3, 32767.0f}, cosine_case{256, 77, 2.0f}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " line " << c.line);
        std::vector<float> x(static_cast<std::size_t>(c.n));
        for (int t = 0; t < c.n; ++t) {
            x[static_cast<std::size_t>(t)] = static_cast<float>(
                c.amplitude * std::cos(2.0 * std::numbers::pi * c.line * t / c.n));
        }
        std::vector<float> energy(x.size()), phase(x.size());
        psy_fft(fft, x.data(), energy.data(), phase.data(), c.n);
        const double peak = static_cast<double>(c.amplitude) * c.n / 2.0;
        EXPECT_NEAR(x[static_cast<std::size_t>(c.line)], peak, 1e-5 * peak);
        EXPECT_NEAR(energy[static_cast<std::size_t>(c.line)], peak * peak, 1e-4 * peak * peak);
        if (c.line < 8 || c.n == 256) {
            EXPECT_NEAR(phase[static_cast<std::size_t>(c.line)], 0.0f, 1e-5);
        }
        for (int k = 0; k < c.n / 2; ++k) {
            if (k != c.line) {
                // The bound must stay above the energy floor of 0.0005. The smallest peak here is
                // 256 (amplitude 2 at n 256, or 0.5 at n 1024), which gives 1e-8 * 65536, about
                // 0.00066; a much smaller amplitude would make floored lines fail.
                EXPECT_LT(energy[static_cast<std::size_t>(k)], 1e-8 * peak * peak) << "line " << k;
            }
        }
    }
}

TEST(Fft, SilenceGivesFlooredLowLines) {
    fft_state fft;
    {
        // The outputs start at -1, so a zero found below was written by psy_fft and is not left
        // over.
        std::vector<float> x(1024, 0.0f), energy(1024, -1.0f), phase(1024, -1.0f);
        psy_fft(fft, x.data(), energy.data(), phase.data(), 1024);
        EXPECT_EQ(energy[0], 0.0f);
        EXPECT_EQ(phase[0], 0.0f);
        for (int k = 1; k < 8; ++k) {
            EXPECT_EQ(energy[static_cast<std::size_t>(k)], 0.0005f) << "line " << k;
            EXPECT_EQ(phase[static_cast<std::size_t>(k)], 0.0f) << "line " << k;
        }
        // Lines from 8 on get no phase at this size and no floor either, so silence stays exactly
        // zero there.
        for (int k = 8; k < 512; ++k) {
            EXPECT_EQ(energy[static_cast<std::size_t>(k)], 0.0f) << "line " << k;
        }
    }
    {
        std::vector<float> x(256, 0.0f), energy(256, -1.0f), phase(256, -1.0f);
        psy_fft(fft, x.data(), energy.data(), phase.data(), 256);
        for (int k : {0, 128}) {
            EXPECT_EQ(energy[static_cast<std::size_t>(k)], 0.0f) << "line " << k;
            EXPECT_EQ(phase[static_cast<std::size_t>(k)], 0.0f) << "line " << k;
        }
        for (int k = 1; k < 256; ++k) {
            if (k == 128) continue;
            EXPECT_EQ(energy[static_cast<std::size_t>(k)], 0.0005f) << "line " << k;
            EXPECT_EQ(phase[static_cast<std::size_t>(k)], 0.0f) << "line " << k;
        }
    }
}

TEST(Fft, NegativeDcHasPhasePiAndShortUpperHalfMirrors) {
    fft_state fft;
    std::vector<float> x = noise(256, 5u);
    for (float& v : x) v -= 2.0f;  // DC well below zero
    std::vector<float> energy(256), phase(256);
    psy_fft(fft, x.data(), energy.data(), phase.data(), 256);
    EXPECT_FLOAT_EQ(phase[0], static_cast<float>(std::numbers::pi));
    for (int k = 1; k < 128; ++k) {
        EXPECT_EQ(energy[static_cast<std::size_t>(128 + k)],
                  energy[static_cast<std::size_t>(128 - k)]);
        EXPECT_EQ(phase[static_cast<std::size_t>(128 + k)],
                  -phase[static_cast<std::size_t>(128 - k)]);
    }
}

// The FFT at each level of its kernels.
class FftKernel : public testing::TestWithParam<vector_level> {
protected:
    fft_state fft_at_level() const {
        fft_state fft;
        // The state holds only a pointer to the kernel table, so the table must outlive every
        // state made here.
        fft.kernels = &fft_kernels_for(GetParam());
        return fft;
    }
};

// Lane groups and the written-out small transforms must not change a bit of
// any line, for every size and for both transforms.
TEST_P(FftKernel, TransformsMatchThePlainLoopsBitForBit) {
    fft_state fft = fft_at_level();
    for (int logm = 0; logm <= 12; ++logm) {
        SCOPED_TRACE(testing::Message() << "logm " << logm);
        const int n = 1 << logm;
        for (unsigned seed = 0; seed < 4; ++seed) {
            // The seeds differ for each size and round, and the largest, 300 + 96 + 3 = 399, stays
            // below the first seed of the complex input.
            std::vector<float> x = noise(n, 300u + 8u * static_cast<unsigned>(logm) + seed);
            std::vector<float> plain = x;
            real_srfft(fft, x.data(), logm);
            reference::plain_real_srfft(plain.data(), logm);
            // memcmp also tells -0.0 from 0.0, which == would not. Checking before the reordering
            // as well shows whether the transform or the permutation differs.
            EXPECT_EQ(std::memcmp(x.data(), plain.data(), x.size() * sizeof(float)), 0);
            bit_reverse(fft, x.data(), logm);
            reference::plain_bit_reverse(plain.data(), logm);
            EXPECT_EQ(std::memcmp(x.data(), plain.data(), x.size() * sizeof(float)), 0);

            // One array holds the real parts in its first n entries and the imaginary parts in the
            // next n, so a single comparison covers both.
            std::vector<float> z = noise(2 * n, 400u + 8u * static_cast<unsigned>(logm) + seed);
            std::vector<float> plain_z = z;
            SRFFT(fft, z.data(), z.data() + n, logm);
            reference::plain_srfft(plain_z.data(), plain_z.data() + n, logm);
            EXPECT_EQ(std::memcmp(z.data(), plain_z.data(), z.size() * sizeof(float)), 0);
        }
    }
}

// long_fft and short_fft read the spectrum in place: the energies of the plain
// transform, bit-reversed, through energy_phase, and its phases as unit
// vectors through phase_vectors.
TEST_P(FftKernel, LongAndShortFftGiveThePlainEnergiesAndPhases) {
    fft_state fft = fft_at_level();
    for (unsigned seed = 0; seed < 8; ++seed) {
        for (const int n : {256, 1024}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            const int logm = n == 256 ? 8 : 10;
            std::vector<float> x = noise(n, 500u + seed);
            // Some lines below the energy floor, some exactly zero.
            for (int k = 0; k < n; k += 5) x[static_cast<std::size_t>(k)] *= 1e-4f;
            if (seed == 1) std::fill(x.begin(), x.end(), 0.0f);
            if (seed == 2) x[0] = -x[0];  // a line 0 of either sign
            std::vector<float> plain = x;
            // Every output and its plain counterpart start from the same 3.0, so whole arrays can
            // be compared and a write outside the expected lines shows up as a difference.
            std::vector<float> energy(static_cast<std::size_t>(n), 3.0f), cos_phase(energy),
                sin_phase(energy);
            std::vector<float> plain_energy(energy), plain_phase(energy), plain_cos(energy),
                plain_sin(energy);
            if (n == 256) {
                // The last two arguments are the first line and the end of the lines whose unit
                // vectors are wanted; long_fft takes no such range.
                short_fft(fft, x.data(), energy.data(), cos_phase.data(), sin_phase.data(), 1, 128);
            } else {
                long_fft(fft, x.data(), energy.data(), cos_phase.data(), sin_phase.data());
            }
            reference::plain_real_srfft(plain.data(), logm);
            // This copy is taken before the reordering, because x must still be in the transform's
            // own order afterwards. energy_phase and phase_vectors below read the reordered
            // spectrum instead.
            std::vector<float> in_place = plain;
            EXPECT_EQ(std::memcmp(x.data(), in_place.data(), x.size() * sizeof(float)), 0);
            reference::plain_bit_reverse(plain.data(), logm);
            energy_phase(plain.data(), plain_energy.data(), plain_phase.data(), n);
            // long_fft writes lines 0..7, short_fft 1..127; the others keep 3.
            const int first = n == 256 ? 1 : 0;
            const int end = n == 256 ? 128 : 8;
            reference::phase_vectors(plain.data(), plain_cos.data(), plain_sin.data(), n, first,
                                     end);
            if (n == 1024) {
                // long_fft leaves the energies above line 511 as they were.
                std::fill(plain_energy.begin() + 512, plain_energy.end(), 3.0f);
            }
            EXPECT_EQ(
                std::memcmp(energy.data(), plain_energy.data(), energy.size() * sizeof(float)), 0);
            EXPECT_EQ(cos_phase, plain_cos);
            EXPECT_EQ(sin_phase, plain_sin);
            // The unit vectors are also checked against the cosine and sine of the angle from
            // energy_phase, a second route to the same value, so only to within rounding.
            for (int k = first; k < end; ++k) {
                const auto i = static_cast<std::size_t>(k);
                EXPECT_NEAR(cos_phase[i], std::cos(plain_phase[i]), 2e-6) << "line " << k;
                EXPECT_NEAR(sin_phase[i], std::sin(plain_phase[i]), 2e-6) << "line " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FftKernel,
                         testing::ValuesIn(test_support::available_vector_levels()),
                         test_support::vector_level_name);

// long_fft gives psy_fft's energies and the unit vectors of its phases.
TEST(Fft, LongFftMatchesPsyFft) {
    fft_state fft;
    std::vector<float> x = noise(1024, 12u);
    for (int k = 0; k < 1024; k += 3) x[static_cast<std::size_t>(k)] *= 1e-4f;
    // Both transforms overwrite their input, so each needs its own copy.
    std::vector<float> y = x;
    std::vector<float> energy(1024), phase(1024), long_energy(1024), cos_phase(8), sin_phase(8);
    psy_fft(fft, x.data(), energy.data(), phase.data(), 1024);
    long_fft(fft, y.data(), long_energy.data(), cos_phase.data(), sin_phase.data());
    for (int k = 0; k < 512; ++k) {
        EXPECT_EQ(long_energy[static_cast<std::size_t>(k)], energy[static_cast<std::size_t>(k)])
            << "line " << k;
    }
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_NEAR(cos_phase[k], std::cos(phase[k]), 2e-6) << "line " << k;
        EXPECT_NEAR(sin_phase[k], std::sin(phase[k]), 2e-6) << "line " << k;
    }
}

// short_fft gives psy_fft's energies and, on the lines asked for, the unit
// vectors of its phases.
TEST(Fft, ShortFftMatchesPsyFftOnTheLinesItWrites) {
    fft_state fft;
    std::vector<float> x = noise(256, 9u);
    for (int k = 60; k < 256; ++k) x[static_cast<std::size_t>(k)] *= 1e-3f;  // some floored lines
    std::vector<float> y = x;
    // No cosine or sine can be 7, so the fill marks the lines that short_fft must leave untouched.
    std::vector<float> energy(256), phase(256), short_energy(256), cos_phase(256, 7.0f),
        sin_phase(256, 7.0f);
    psy_fft(fft, x.data(), energy.data(), phase.data(), 256);
    short_fft(fft, y.data(), short_energy.data(), cos_phase.data(), sin_phase.data(), 2, 52);
    // The line range limits only the unit vectors; the energies must match on all 256 lines.
    EXPECT_EQ(short_energy, energy);
    for (int k = 0; k < 256; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (k >= 2 && k < 52) {
            EXPECT_NEAR(cos_phase[i], std::cos(phase[i]), 2e-6) << "line " << k;
            EXPECT_NEAR(sin_phase[i], std::sin(phase[i]), 2e-6) << "line " << k;
        } else {
            EXPECT_EQ(cos_phase[i], 7.0f) << "line " << k;
            EXPECT_EQ(sin_phase[i], 7.0f) << "line " << k;
        }
    }
}

TEST(Fft, TwiddleTablesAreBuiltOncePerSizeTheRecursionReaches) {
    fft_state fft;
    std::vector<float> x = noise(1024, 3u), energy(1024), phase(1024);
    psy_fft(fft, x.data(), energy.data(), phase.data(), 1024);
    for (int logm = 0; logm < 26; ++logm) {
        SCOPED_TRACE(testing::Message() << "logm " << logm);
        // A size of 16 has 16 / 4 - 2 = 2 slots and 1024 has 254; sizes below 16 need no table.
        const std::size_t slots = logm >= 4 ? (std::size_t{1} << logm) / 4 - 2 : 0;
        // The split-radix step turns a real transform of n into a real one of n / 2 and a complex
        // one of n / 4. From 1024 the real tables thus reach logm 10, with 3 * 254 = 762 entries,
        // and the complex ones logm 8, with 6 * 62 = 372.
        EXPECT_EQ(fft.real_twiddles[logm].size(), logm <= 10 ? 3 * slots : 0);
        EXPECT_EQ(fft.complex_twiddles[logm].size(), logm <= 8 ? 6 * slots : 0);
    }
    const float* kept = fft.real_twiddles[10].data();
    x = noise(1024, 4u);
    psy_fft(fft, x.data(), energy.data(), phase.data(), 1024);
    // A second transform of the same size must reuse the table where it lies; a changed address
    // would mean it was allocated again.
    EXPECT_EQ(fft.real_twiddles[10].data(), kept);
}

}  // namespace
}  // namespace quaver
