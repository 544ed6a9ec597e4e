// The polyphase analysis filterbank: the window C[i] of Table C.1 against the
// reference data, the rounded matrixing coefficients, and at every vector level
// the ring's behaviour, the output against the standard's direct form and the
// bits of the plain loops.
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

#include "reference/analysis_reference.h"
#include "reference/plain_transforms.h"
#include "support/levels.h"

namespace quaver {
namespace {

// Checks the analysis window table, then the plain cosine transform against its sums, and then
// filter_subbands at each vector level the machine offers. The level-dependent tests run through
// the FilterbankKernel fixture, which builds a new state per call, so no test sees another's ring.
// Each filter_subbands call consumes 32 samples, moves the caller's pointer past them and updates
// the ring and offset of one channel, so a channel's blocks must be fed in order. The results are
// judged twice: within a tolerance against a direct filter, and bit for bit against plain loops.
constexpr double sample_scale = 3.0517578e-05;

TEST(AnalysisWindow, SpotValuesAndSymmetry) {
    // Exact comparison works because equal decimal literals give equal doubles.
    EXPECT_EQ(analysis_window[0], 0.0);
    EXPECT_EQ(analysis_window[1], -0.000000477);
    EXPECT_EQ(analysis_window[255], -0.035758972);
    EXPECT_EQ(analysis_window[256], 0.035780907);
    EXPECT_EQ(analysis_window[511], 0.000000477);
    // Only magnitudes mirror: entries 1 and 511 have opposite signs. The loop starts at 1 because
    // the partner of 0 would be entry 512, which is outside the table.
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
        // The index comes from the file, so its range is asserted, which ends the test, before it
        // is used on the table.
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 512);
        // The same nine-decimal text must give the same double.
        EXPECT_EQ(analysis_window[i], std::stod(text)) << "C[" << i << "]";
        ++count;
    }
    // Without this count an empty or shortened file would pass, as the loop would simply compare
    // less.
    EXPECT_EQ(count, 512);
}

// The fast matrixing is the cosine transform it stands for.
TEST(Filterbank, FastCosineTransformMatchesItsSums) {
    // plain_dct3 takes the filterbank state, so it has to be initialised first even though no
    // audio is filtered here.
    auto fb = std::make_unique<filterbank_state>();
    filterbank_init(*fb, vector_level::sse2);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Each length is tested by itself, so a failure shows the size at which it begins. For n = 1
    // the sum is just a[0]; for n = 2 the first output is a[0] + a[1] cos(pi / 4).
    for (const int n : {1, 2, 4, 8, 16, 32}) {
        for (int trial = 0; trial < 10; ++trial) {
            std::array<double, 32> a{}, out{};
            for (int k = 0; k < n; ++k) a[k] = dist(gen);
            reference::plain_dct3(*fb, a.data(), out.data(), n);
            for (int i = 0; i < n; ++i) {
                double sum = 0.0;
                for (int k = 0; k < n; ++k) {
                    sum += a[k] * std::cos((2 * i + 1) * k * std::numbers::pi / (2.0 * n));
                }
                EXPECT_NEAR(out[i], sum, 1e-13) << "n " << n << " i " << i;
            }
        }
    }
}

// The filter at each level of its kernels.
class FilterbankKernel : public testing::TestWithParam<vector_level> {
protected:
    // Each call gives a state of its own, set up for the level the test is running at. It lives on
    // the heap because the two rings alone hold 1024 doubles.
    std::unique_ptr<filterbank_state> make_filterbank() const {
        auto fb = std::make_unique<filterbank_state>();
        filterbank_init(*fb, GetParam());
        return fb;
    }
};

TEST_P(FilterbankKernel, SilenceGivesExactZeros) {
    auto fb = make_filterbank();
    // 40 blocks go round the 16-block ring two and a half times, so every ring position is used.
    const std::vector<std::int16_t> zeros(32 * 40, 0);
    for (int ch = 0; ch < 2; ++ch) {
        const std::int16_t* pos = zeros.data();
        for (int block = 0; block < 40; ++block) {
            std::array<double, 32> out;
            // Filled with ones so that an output the filter fails to write shows up instead of
            // passing as a leftover zero.
            out.fill(1.0);
            filter_subbands(*fb, pos, ch, out);
            for (int sb = 0; sb < 32; ++sb) {
                EXPECT_EQ(out[sb], 0.0)
                    << "channel " << ch << " block " << block << " subband " << sb;
            }
        }
    }
}

TEST_P(FilterbankKernel, SamplesEnterTheRingNewestFirstAndScaled) {
    auto fb = make_filterbank();
    // The two ends get distinct extremes and the middle a common value, so reversed order or a
    // shift by one sample is visible.
    std::vector<std::int16_t> block(32, 1000);
    block[0] = 32767;    // oldest: lands at o + 31
    block[31] = -32768;  // newest: lands at o
    const std::int16_t* pos = block.data();
    std::array<double, 32> out;
    filter_subbands(*fb, pos, 1, out);
    EXPECT_EQ(pos, block.data() + 32);
    // A new state starts at offset 0, so o in the notes above is 0 and the block fills ring[0] to
    // ring[31].
    const std::array<double, 512>& ring = fb->filter_fifo[1];
    // The factor is slightly less than 1 / 32768: 32768 times it is 0.999999995904. The exact
    // power of two would give -1.0 for the newest sample, which the EXPECT_NE below rules out.
    EXPECT_NEAR(ring[31], 0.999969478, 1e-9);
    EXPECT_NEAR(ring[0], -0.999999995904, 1e-15);
    EXPECT_NE(ring[0], -1.0);
    // Exact equality holds only if the ring value comes from one multiplication by this very
    // constant.
    for (int i = 1; i < 31; ++i) EXPECT_EQ(ring[i], 1000 * sample_scale) << "i " << i;
    for (int i = 32; i < 512; ++i) EXPECT_EQ(ring[i], 0.0) << "i " << i;
    for (double v : fb->filter_fifo[0]) EXPECT_EQ(v, 0.0);  // the other channel's ring
}

TEST_P(FilterbankKernel, OffsetWalksDownAndReturnsAfterSixteenBlocks) {
    auto fb = make_filterbank();
    const std::vector<std::int16_t> samples(32 * 16, 7);
    const std::int16_t* pos = samples.data();
    std::array<double, 32> out;
    EXPECT_EQ(fb->fifo_offset[0], 0);
    for (int block = 1; block <= 16; ++block) {
        filter_subbands(*fb, pos, 0, out);
        // The offset goes down by one block per call: 480 after the first, 32 after the fifteenth
        // and 0 again after the sixteenth.
        EXPECT_EQ(fb->fifo_offset[0], (512 - 32 * block) % 512) << "block " << block;
    }
    EXPECT_EQ(fb->fifo_offset[1], 0);  // the other channel's ring has not moved
}

TEST_P(FilterbankKernel, MatchesDirectAnalysisFilterOnBothChannels) {
    auto fb = make_filterbank();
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
    // The direct filter keeps its own history per channel, so both filters must see the same
    // blocks in the same order. It is addressed by block number, while pos relies on
    // filter_subbands to advance it.
    std::array<reference::analysis_filter, 2> direct{};
    std::array<const std::int16_t*, 2> pos = {input[0].data(), input[1].data()};
    double worst = 0.0;
    for (int block = 0; block < blocks; ++block) {
        for (int ch = 0; ch < 2; ++ch) {
            std::array<double, 32> expected;
            reference::analysis_filter_block(direct[ch], input[ch].data() + 32 * block, expected);
            std::array<double, 32> out;
            filter_subbands(*fb, pos[ch], ch, out);
            for (int sb = 0; sb < 32; ++sb) {
                worst = std::max(worst, std::fabs(out[sb] - expected[sb]));
                EXPECT_NEAR(out[sb], expected[sb], 1e-12)
                    << "channel " << ch << " block " << block << " subband " << sb;
            }
        }
    }
    // Formatted through a stream because a difference this small would print as 0.000000 in fixed
    // notation.
    std::ostringstream text;
    text << worst;
    RecordProperty("worst_difference", text.str());
}

// The lane-wise loops make every sum and product in the order of the plain
// loops, so their outputs, rings and offsets are the same to the last bit.
TEST_P(FilterbankKernel, MatchesThePlainLoopsBitForBit) {
    constexpr int blocks = 40;  // the ring wraps every 16 blocks
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::array<std::vector<std::int16_t>, 2> input;
    for (auto& samples : input) {
        for (int t = 0; t < 32 * blocks; ++t) {
            samples.push_back(static_cast<std::int16_t>(dist(gen)));
        }
    }
    // Random draws need not hit the two limits of the sample range, so both are placed in the
    // first block of channel 1.
    input[1][5] = -32768;
    input[1][6] = 32767;
    {
        auto fb = make_filterbank();
        std::array<reference::plain_filter, 2> plain;
        std::array<const std::int16_t*, 2> pos = {input[0].data(), input[1].data()};
        for (int block = 0; block < blocks; ++block) {
            for (int ch = 0; ch < 2; ++ch) {
                SCOPED_TRACE(testing::Message() << "block " << block << " channel " << ch);
                std::array<double, 512> windowed;
                std::array<double, 32> expected;
                reference::plain_filter_block(*fb, plain[ch], input[ch].data() + 32 * block,
                                              windowed, expected);
                std::array<double, 32> out;
                filter_subbands(*fb, pos[ch], ch, out);
                EXPECT_EQ(pos[ch], input[ch].data() + 32 * (block + 1));
                // Comparing bytes also tells 0.0 from -0.0, which EXPECT_EQ on doubles treats as
                // equal.
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), sizeof out), 0);
                EXPECT_EQ(fb->fifo_offset[ch], plain[ch].offset);
                // The whole ring is compared after each block, so a stray write outside the 32 new
                // entries is caught at the block that made it.
                EXPECT_EQ(std::memcmp(&fb->filter_fifo[ch], &plain[ch].ring, sizeof plain[ch].ring),
                          0);
            }
        }
    }
}

// The tests are repeated per available level, with Sse2 or Avx2 ending their names; a machine
// without AVX2 has only the Sse2 set.
INSTANTIATE_TEST_SUITE_P(Levels, FilterbankKernel,
                         testing::ValuesIn(test_support::available_vector_levels()),
                         test_support::vector_level_name);

}  // namespace
}  // namespace quaver
