// The polyphase analysis filterbank: the window C[i] of Table C.1 against the
// reference data, the rounded matrixing coefficients, the ring's behaviour and
// the filter's output against the standard's direct form.
#include "transform/filterbank.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu.h"
#include "reference/analysis_reference.h"
#include "reference/plain_transforms.h"

namespace quaver {
namespace {

constexpr double sample_scale = 3.0517578e-05;

TEST(AnalysisWindow, SpotValuesAndSymmetry) {
    EXPECT_EQ(analysis_window[0], 0.0);
    EXPECT_EQ(analysis_window[1], -0.000000477);
    EXPECT_EQ(analysis_window[255], -0.035758972);
    EXPECT_EQ(analysis_window[256], 0.035780907);
    EXPECT_EQ(analysis_window[511], 0.000000477);
    for (int i = 1; i < 512; ++i) {
        EXPECT_EQ(std::fabs(analysis_window[i]), std::fabs(analysis_window[512 - i])) << "i " << i;
    }
}

TEST(AnalysisWindow, MatchesReferenceData) {
    std::ifstream in(std::string(QUAVER_TEST_DATA_DIR) + "/analysis_window.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int i = -1;
        std::string text;
        fields >> i >> text;
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 512);
        // The same nine-decimal text must give the same double.
        EXPECT_EQ(analysis_window[i], std::stod(text)) << "C[" << i << "]";
        ++count;
    }
    EXPECT_EQ(count, 512);
}

TEST(Filterbank, MatrixCoefficientsAreCosinesRoundedToNineDecimals) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    EXPECT_EQ(fb->matrix_coef[0][0], 707106781 * 1e-9);
    EXPECT_EQ(fb->matrix_coef[31][63], 671558955 * 1e-9);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        // The folding of the matrixing relies on these holding exactly.
        EXPECT_EQ(fb->matrix_coef[i][16], 1.0);
        EXPECT_EQ(fb->matrix_coef[i][48], 0.0);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(fb->matrix_coef[i][32 - k], fb->matrix_coef[i][k]);
        for (int j = 0; j < 15; ++j) {
            EXPECT_EQ(fb->matrix_coef[i][63 - j], -fb->matrix_coef[i][33 + j]);
        }
        // Rows i and 31 - i differ in the sign of the odd columns only.
        for (int k = 0; k < 64; ++k) {
            const double c = fb->matrix_coef[i][k];
            EXPECT_EQ(fb->matrix_coef[31 - i][k], k % 2 == 0 ? c : -c) << "k " << k;
        }
        for (int k = 0; k < 64; ++k) {
            const double exact = std::cos((2 * i + 1) * (k - 16) * std::numbers::pi / 64.0);
            const double c = fb->matrix_coef[i][k];
            EXPECT_NEAR(c, exact, 5e-10) << "k " << k;
            EXPECT_EQ(c, std::round(c * 1e9) * 1e-9) << "k " << k;
        }
    }
    EXPECT_TRUE(fb->mirrored_rows);
}

TEST(Filterbank, SilenceGivesExactZeros) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    const std::vector<std::int16_t> zeros(32 * 40, 0);
    std::array<double, 512> windowed{};
    for (int ch = 0; ch < 2; ++ch) {
        const std::int16_t* pos = zeros.data();
        for (int block = 0; block < 40; ++block) {
            window_input(*fb, pos, windowed, ch);
            std::array<double, 32> out;
            out.fill(1.0);
            filter_subbands(*fb, windowed, out);
            for (int sb = 0; sb < 32; ++sb) {
                EXPECT_EQ(out[sb], 0.0)
                    << "channel " << ch << " block " << block << " subband " << sb;
            }
        }
    }
}

TEST(Filterbank, FirstBlockSeesZeroHistory) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    const std::vector<std::int16_t> block(32, 1000);
    const std::int16_t* pos = block.data();
    std::array<double, 512> windowed{};
    window_input(*fb, pos, windowed, 1);
    EXPECT_EQ(pos, block.data() + 32);
    for (int i = 0; i < 512; ++i) {
        const double expected = i < 32 ? 1000 * sample_scale * analysis_window[i] : 0.0;
        EXPECT_EQ(windowed[i], expected) << "X[" << i << "]";
    }
}

TEST(Filterbank, ExtremeSamplesEnterTheRingScaled) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    std::vector<std::int16_t> block(32, 0);
    block[0] = 32767;    // oldest: lands at o + 31
    block[31] = -32768;  // newest: lands at o
    const std::int16_t* pos = block.data();
    std::array<double, 512> windowed{};
    window_input(*fb, pos, windowed, 0);
    EXPECT_NEAR(fb->filter_fifo[0][31], 0.999969478, 1e-9);
    EXPECT_NEAR(fb->filter_fifo[0][0], -0.999999995904, 1e-15);
    EXPECT_NE(fb->filter_fifo[0][0], -1.0);
    EXPECT_EQ(windowed[31], fb->filter_fifo[0][31] * analysis_window[31]);
}

TEST(Filterbank, OffsetWalksDownAndReturnsAfterSixteenBlocks) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    const std::vector<std::int16_t> samples(32 * 16, 7);
    const std::int16_t* pos = samples.data();
    std::array<double, 512> windowed{};
    EXPECT_EQ(fb->fifo_offset[0], 0);
    for (int block = 1; block <= 16; ++block) {
        window_input(*fb, pos, windowed, 0);
        EXPECT_EQ(fb->fifo_offset[0], (512 - 32 * block) % 512) << "block " << block;
    }
    EXPECT_EQ(fb->fifo_offset[1], 0);  // the other channel's ring has not moved
}

TEST(Filterbank, MatchesDirectAnalysisFilterOnBothChannels) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    constexpr int blocks = 300;  // past the 16 blocks of the ring, many times over
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::array<std::vector<std::int16_t>, 2> input;
    for (int ch = 0; ch < 2; ++ch) {
        for (int t = 0; t < 32 * blocks; ++t) {
            // Channel 1 is a full-scale square wave, channel 0 noise.
            const int v = ch == 0 ? dist(gen) : ((t / 50) % 2 ? 32767 : -32768);
            input[ch].push_back(static_cast<std::int16_t>(v));
        }
    }
    std::array<reference::analysis_filter, 2> direct{};
    std::array<const std::int16_t*, 2> pos = {input[0].data(), input[1].data()};
    std::array<double, 512> windowed{};
    double worst = 0.0;
    for (int block = 0; block < blocks; ++block) {
        for (int ch = 0; ch < 2; ++ch) {
            std::array<double, 32> expected;
            reference::analysis_filter_block(direct[ch], input[ch].data() + 32 * block, expected);
            window_input(*fb, pos[ch], windowed, ch);
            std::array<double, 32> out;
            filter_subbands(*fb, windowed, out);
            for (int sb = 0; sb < 32; ++sb) {
                worst = std::max(worst, std::fabs(out[sb] - expected[sb]));
                // The matrix is rounded to nine decimals: at most 5e-10 per coefficient.
                EXPECT_NEAR(out[sb], expected[sb], 2e-9)
                    << "channel " << ch << " block " << block << " subband " << sb;
            }
        }
    }
    std::ostringstream text;
    text << worst;
    RecordProperty("worst_difference", text.str());
}

// The folded, lane-wise loops add every sum in the order of the plain loops, so
// their results are the same to the last bit.
TEST(Filterbank, MatchesThePlainLoopsBitForBit) {
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, wide_vectors_available());
    constexpr int blocks = 100;  // the ring wraps every 16 blocks
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<std::int16_t> input(32 * blocks);
    for (std::int16_t& v : input) v = static_cast<std::int16_t>(dist(gen));
    reference::plain_filter plain;
    const std::int16_t* pos = input.data();
    std::array<double, 512> windowed{};
    std::array<double, 512> plain_windowed{};
    for (int block = 0; block < blocks; ++block) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        std::array<double, 32> expected;
        reference::plain_filter_block(*fb, plain, input.data() + 32 * block, plain_windowed,
                                      expected);
        window_input(*fb, pos, windowed, 1);
        std::array<double, 32> out;
        filter_subbands(*fb, windowed, out);
        EXPECT_EQ(std::memcmp(windowed.data(), plain_windowed.data(), sizeof windowed), 0);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof out), 0);
    }
}

// The combined filter of the encoder, with two and four lanes, with and without
// the products shared by mirrored rows, against window_input and filter_subbands
// (two lanes, mirrored): the same outputs, ring and offsets, to the bit.
TEST(Filterbank, CombinedFilterGivesTheBitsOfTheSeparateSteps) {
    constexpr int blocks = 40;  // the ring wraps every 16 blocks
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::array<std::vector<std::int16_t>, 2> input;
    for (auto& samples : input) {
        for (int t = 0; t < 32 * blocks; ++t) {
            samples.push_back(static_cast<std::int16_t>(dist(gen)));
        }
    }
    input[1][5] = -32768;
    input[1][6] = 32767;
    auto separate = std::make_unique<filterbank_state>();
    filterbank_init(*separate, false);
    // Variants: two lanes, four lanes; each with and without the mirror.
    std::vector<std::unique_ptr<filterbank_state>> combined;
    for (int variant = 0; variant < 4; ++variant) {
        const bool wide = variant >= 2;
        if (wide && !wide_vectors_available()) break;
        combined.push_back(std::make_unique<filterbank_state>());
        filterbank_init(*combined.back(), wide);
        EXPECT_TRUE(combined.back()->mirrored_rows);
        if (variant % 2 == 1) combined.back()->mirrored_rows = false;
    }
    std::array<const std::int16_t*, 2> pos = {input[0].data(), input[1].data()};
    std::vector<std::array<const std::int16_t*, 2>> combined_pos(combined.size(), pos);
    std::array<double, 512> windowed{};
    for (int block = 0; block < blocks; ++block) {
        for (int ch = 0; ch < 2; ++ch) {
            std::array<double, 32> expected;
            window_input(*separate, pos[ch], windowed, ch);
            filter_subbands(*separate, windowed, expected);
            for (std::size_t v = 0; v < combined.size(); ++v) {
                SCOPED_TRACE(testing::Message()
                             << "variant " << v << " block " << block << " channel " << ch);
                std::array<double, 32> out;
                filter_subbands(*combined[v], combined_pos[v][ch], ch, out);
                EXPECT_EQ(combined_pos[v][ch], pos[ch]);
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof out), 0);
                EXPECT_EQ(combined[v]->fifo_offset, separate->fifo_offset);
                EXPECT_EQ(std::memcmp(&combined[v]->filter_fifo, &separate->filter_fifo,
                                      sizeof separate->filter_fifo),
                          0);
            }
        }
    }
}

}  // namespace
}  // namespace quaver
