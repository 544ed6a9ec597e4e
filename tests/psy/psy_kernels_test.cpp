// The psychoacoustic model's kernels at every vector level against their plain
// twins, to the bit, on random spectra with the edge cases the kernels single
// out: silent lines (0/0 in the prediction), zero energies and partitions.
#include "psy/psy_kernels.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "psy/psy_model.h"
#include "reference/plain_psy.h"
#include "support/levels.h"

namespace quaver {
namespace {

// Each case gets a fresh model state initialised for one vector level, fills plain arrays with
// seeded random data, and runs the same input through that level's kernel and its reference twin.
// Results are compared as raw bytes, so a vector path that rounds or orders its arithmetic
// differently fails. The short-line case also checks the reference itself against the textbook
// polar formula, and the partition case feeds its sums on into the two spreading kernels.
class PsyKernel : public testing::TestWithParam<vector_level> {
protected:
    void SetUp() override {
        psy = std::make_unique<psy_state>();
        stream_params settings;
        settings.sample_rate = 44100;
        settings.vectors = GetParam();
        psy_init(*psy, settings);
    }
    // Valid only after SetUp has run psy_init, which sets the table pointer.
    const psy_kernels& kernels() const { return *psy->kernels; }
    std::unique_ptr<psy_state> psy;
};

template <class T, std::size_t n>
bool same_bits(const std::array<T, n>& a, const std::array<T, n>& b) {
    // Bytes rather than ==, so 0.0 and -0.0 differ and identical NaNs match. The whole array
    // counts, including entries a kernel should leave alone.
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

TEST_P(PsyKernel, IsTheLevelsTable) {
    // Addresses are compared, so a silent fallback to another level's table fails here instead of
    // letting the other cases test the wrong code.
    EXPECT_EQ(psy->kernels, &psy_kernels_for(GetParam()));
    EXPECT_EQ(psy->fft.kernels, &fft_kernels_for(GetParam()));
}

TEST_P(PsyKernel, WindowMatchesThePlainLoop) {
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::array<std::int16_t, 1024> samples;
    for (auto& s : samples) s = static_cast<std::int16_t>(sample(gen));
    // Both ends of the 16-bit range are forced in, since 1024 random draws may miss them; -32768
    // has no positive counterpart in 16 bits.
    samples[3] = -32768;
    samples[4] = 32767;
    for (int count : {256, 1024}) {
        const float* w = count == 1024 ? psy->hann_window.data() : psy->hann_window_s.data();
        // Both outputs start zeroed: at count 256 the remaining 768 entries must still be zero,
        // which exposes a write past count.
        std::array<float, 1024> out{};
        std::array<float, 1024> expected{};
        kernels().window(samples.data(), w, out.data(), count);
        reference::plain_window(samples.data(), w, expected.data(), count);
        EXPECT_TRUE(same_bits(out, expected)) << "count " << count;
    }
}

TEST_P(PsyKernel, ShortLinePredictionMatchesThePlainLoop) {
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> energy(0.0f, 1e6f);
    std::uniform_real_distribution<float> angle(-std::numbers::pi_v<float>,
                                                std::numbers::pi_v<float>);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        array2<float, 3, 256> e{};
        array2<float, 3, 256> c{};
        array2<float, 3, 256> s{};
        array2<float, 3, 256> f{};
        for (int w = 0; w < 3; ++w) {
            for (int k = 0; k < 256; ++k) {
                e[w][k] = energy(gen);
                f[w][k] = angle(gen);
                c[w][k] = std::cos(f[w][k]);
                s[w][k] = std::sin(f[w][k]);
            }
        }
        // Silent lines in all three windows: r + |r_pred| = 0. And a line
        // where the prediction cancels: r_pred = 0 with r > 0.
        for (int k : {2, 17, 51}) e[0][k] = e[1][k] = e[2][k] = 0.0f;
        // 2 * sqrt(1) - sqrt(4) = 0, so the quotient is r / r, which is 1 for a nonzero middle
        // window.
        e[0][30] = 1.0f;
        e[2][30] = 4.0f;
        std::array<double, 513> out{};
        std::array<double, 513> expected{};
        kernels().predict_short_lines(e, c, s, out.data());
        reference::plain_predict_short_lines(e, c, s, expected.data());
        EXPECT_TRUE(same_bits(out, expected));
        // The unit vectors give the prediction of the polar form, phase
        // 2 f0 - f2, to the precision of the float vectors.
        for (int k = 2; k < 52; ++k) {
            // Window 1 holds the measured value; windows 0 and 2 give the prediction.
            const double r = std::sqrt(static_cast<double>(e[1][k]));
            // This can be negative: energies 1 and 9 give 2 - 3 = -1. The sign stays in re and im,
            // and only the divisor takes the magnitude.
            const double r_pred = 2.0 * std::sqrt(static_cast<double>(e[0][k])) -
                                  std::sqrt(static_cast<double>(e[2][k]));
            // The angle can reach three times pi in size, but needs no wrapping because only its
            // sine and cosine are used.
            const double f_pred = 2.0 * static_cast<double>(f[0][k]) - f[2][k];
            const double d = r + std::fabs(r_pred);
            const double re = r * std::cos(f[1][k]) - r_pred * std::cos(f_pred);
            const double im = r * std::sin(f[1][k]) - r_pred * std::sin(f_pred);
            // The distance between two vectors never exceeds the sum of their lengths, so apart
            // from rounding the quotient lies in 0..1.
            const double polar = d == 0.0 ? 0.0 : std::sqrt(re * re + im * im) / d;
            EXPECT_NEAR(expected[static_cast<std::size_t>(6 + 4 * (k - 2))], polar, 1e-5)
                << "line " << k;
        }
    }
}

TEST_P(PsyKernel, PartitionSumsAndSpreadingMatchThePlainLoops) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> energy(0.0f, 1e7f);
    std::uniform_real_distribution<double> unpredictability(0.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        std::array<float, 1024> e{};
        std::array<double, 513> u{};
        for (auto& v : e) v = energy(gen);
        for (auto& v : u) v = unpredictability(gen);
        // Trials 1, 5, 9, 13 and 17 silence the lowest 100 lines, and trials 2, 6, 10, 14 and 18
        // the whole spectrum.
        if (trial % 4 == 1) std::fill(e.begin(), e.begin() + 100, 0.0f);  // silent partitions
        if (trial % 4 == 2) std::fill(e.begin(), e.end(), 0.0f);
        std::array<double, psy_long_partitions> eb;
        std::array<float, psy_long_partitions> cb;
        std::array<double, psy_long_partitions> plain_eb;
        std::array<float, psy_long_partitions> plain_cb;
        eb.fill(7.0);  // every partition is written
        cb.fill(7.0f);
        kernels().partition_sums(*psy, u.data(), e.data(), eb.data(), cb.data());
        reference::plain_partition_sums(*psy, u.data(), e.data(), plain_eb.data(), plain_cb.data());
        EXPECT_TRUE(same_bits(eb, plain_eb));
        EXPECT_TRUE(same_bits(cb, plain_cb));

        std::array<float, psy_long_partitions> ecb;
        std::array<double, psy_long_partitions> ctb;
        std::array<float, psy_long_partitions> plain_ecb;
        std::array<double, psy_long_partitions> plain_ctb;
        // Both versions read the kernel's eb and cb, so a mismatch here comes from the spreading
        // and not from the sums before it.
        kernels().spread(*psy, eb.data(), cb.data(), ecb.data(), ctb.data());
        reference::plain_spread(*psy, eb.data(), cb.data(), plain_ecb.data(), plain_ctb.data());
        EXPECT_TRUE(same_bits(ecb, plain_ecb));
        EXPECT_TRUE(same_bits(ctb, plain_ctb));

        // Zeroed on both sides, so entries that neither version writes still compare equal.
        std::array<float, psy_long_partitions> ecb_s{};
        std::array<float, psy_long_partitions> plain_ecb_s{};
        kernels().spread_short(*psy, eb.data(), ecb_s.data());
        reference::plain_spread_short(*psy, eb.data(), plain_ecb_s.data());
        EXPECT_TRUE(same_bits(ecb_s, plain_ecb_s));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PsyKernel,
                         testing::ValuesIn(test_support::available_vector_levels()),
                         test_support::vector_level_name);

}  // namespace
}  // namespace quaver
