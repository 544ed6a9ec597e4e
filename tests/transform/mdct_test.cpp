// The MDCT stage: its tables, the block transform against the direct formula,
// and the per-frame pass (frequency inversion once per granule, alias reduction
// for every block type but short, interleaved short lines, the overlap slot).
#include "transform/mdct.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference/analysis_reference.h"
#include "reference/hybrid_synthesis.h"
#include "reference/plain_transforms.h"
#include "support/levels.h"

namespace quaver {
namespace {

// Checks the tables that mdct_init builds, the plain block transforms against the direct formula,
// and mdct_transform at each available vector level. misc_row supplies reference numbers: it
// returns those after the first line starting with the key, or reports a failure and returns
// nothing, so callers check the size before indexing. In the frame tests new granules go into
// subband slots 1 and 2 of a channel, slot 0 carries the last granule of the frame before, and the
// results appear in the spectrum. The expected values come from separate copies of the input,
// because the frame pass changes its subband samples in place.
std::vector<double> misc_row(const std::string& key) {
    std::ifstream in(std::string(QUAVER_TEST_DATA_DIR) + "/misc.txt");
    // This reports without returning, as the fatal ASSERT forms need a void function; the loop
    // then reads nothing and the failure at the end is reported too.
    if (!in) ADD_FAILURE() << "missing test data misc.txt";
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != key) continue;
        std::vector<double> values;
        double v;
        while (fields >> v) values.push_back(v);
        return values;
    }
    ADD_FAILURE() << "no " << key << " in misc.txt";
    return {};
}

// The two arrays are indexed differently: subband by [channel][slot], spectrum by
// [granule][channel]. Their braces zero them, so the first granule of a stream overlaps silence.
struct mdct_fixture {
    mdct_state mdct;
    stream_params settings;
    subband_array subband{};
    spectrum_array spectrum{};
    side_info si{};
};

// Block types keep their initial value, type 0, so tests that set none run on long blocks.
std::unique_ptr<mdct_fixture> make_fixture(int channels, vector_level level) {
    auto f = std::make_unique<mdct_fixture>();
    mdct_init(f->mdct, level);
    f->settings.channels = channels;
    f->settings.granules_per_frame = 2;
    return f;
}

// Rows are the 18 time steps, columns the 32 subbands. The generator is taken by reference, so
// successive calls give different noise.
void fill_noise(array2<double, 18, 32>& granule, std::mt19937& gen) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (auto& row : granule) {
        for (double& v : row) v = dist(gen);
    }
}

// The frequency inversion that the frame pass applies to a new granule.
array2<double, 18, 32> inverted(array2<double, 18, 32> granule) {
    // Only samples with both an odd time and an odd subband change sign: [1][1] does, [1][2] and
    // [2][1] do not. The granule was passed by value, so the caller's samples stay as they were.
    for (int k = 1; k < 18; k += 2) {
        for (int sb = 1; sb < 32; sb += 2) granule[k][sb] = -granule[k][sb];
    }
    return granule;
}

// Direct MDCT of every subband of a granule, before alias reduction.
std::array<double, 576> direct_granule(const array2<double, 18, 32>& previous,
                                       const array2<double, 18, 32>& current, int block_type) {
    std::array<double, 576> lines{};
    for (int sb = 0; sb < 32; ++sb) {
        std::array<double, 36> in{};
        // The 36 inputs are the previous granule followed by the current one. Both must already be
        // frequency-inverted, since nothing here does it.
        for (int k = 0; k < 18; ++k) {
            in[k] = previous[k][sb];
            in[18 + k] = current[k][sb];
        }
        reference::mdct_reference(in.data(), lines.data() + 18 * sb, block_type);
    }
    return lines;
}

TEST(MdctTables, SpotValues) {
    mdct_state m;
    mdct_init(m, vector_level::sse2);
    // Windows are indexed by [block type][input]. This entry is sin(pi / 72), the start of the
    // long sine; input 24 of type 1 is sin(6.5 pi / 12), on its short falling slope. The two exact
    // comparisons after it hit the flat stretch of type 1 and the leading zeros of type 3.
    EXPECT_NEAR(m.mdct_window[0][0], 0.0436193873653, 1e-12);
    EXPECT_NEAR(m.mdct_window[1][24], 0.9914448613738, 1e-12);
    EXPECT_EQ(m.mdct_window[1][18], 1.0);
    EXPECT_EQ(m.mdct_window[3][5], 0.0);
    EXPECT_NEAR(m.mdct_cos_long[0][0], 0.0750655786239, 1e-12);
    EXPECT_NEAR(m.mdct_cos_short[0][0], 0.2029204763362, 1e-12);
    // The pair is 1 / sqrt(1 + c^2) and c / sqrt(1 + c^2) for c = -0.6, so the squares add up to 1
    // and the butterfly keeps the energy.
    EXPECT_NEAR(m.alias_cs[0], 0.85749292571254, 1e-13);
    EXPECT_NEAR(m.alias_ca[0], -0.51449575542752, 1e-13);
}

TEST(MdctTables, AliasCoefficientsMatchReferenceData) {
    mdct_state m;
    mdct_init(m, vector_level::sse2);
    const std::vector<double> cs = misc_row("ALIAS_CS");
    const std::vector<double> ca = misc_row("ALIAS_CA");
    // misc_row returns an empty vector on failure, so the sizes are asserted before the loop
    // indexes them.
    ASSERT_EQ(cs.size(), 8u);
    ASSERT_EQ(ca.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(m.alias_cs[i], cs[i], 1e-12) << "i " << i;
        EXPECT_NEAR(m.alias_ca[i], ca[i], 1e-12) << "i " << i;
    }
}

TEST(MdctTables, WindowsFollowTheirDefinitions) {
    mdct_state m;
    mdct_init(m, vector_level::sse2);
    for (int bt = 0; bt < 4; ++bt) {
        // Type 2 windows a short transform of 12 inputs, so only its first 12 entries are
        // compared.
        const int used = bt == 2 ? 12 : 36;
        for (int i = 0; i < used; ++i) {
            EXPECT_NEAR(m.mdct_window[bt][i], reference::block_window(bt, i), 1e-13)
                << "type " << bt << " i " << i;
        }
    }
}

// The plain twin of the kernels against the definition.
TEST(Mdct, PlainBlockMatchesDirectTransformForEveryBlockType) {
    mdct_state m;
    mdct_init(m, vector_level::sse2);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int bt = 0; bt < 4; ++bt) {
        for (int trial = 0; trial < 20; ++trial) {
            std::array<double, 36> in;
            for (double& v : in) v = dist(gen);
            std::array<double, 18> out, fast, expected;
            reference::plain_mdct_block(m, in.data(), out.data(), bt);
            reference::mdct_reference(in.data(), expected.data(), bt);
            // The fast form covers only the long types. For type 2 the array stays unset, which is
            // why the comparison below has the same condition.
            if (bt != 2) reference::plain_fast_long_block(m, in.data(), fast.data(), bt);
            for (int j = 0; j < 18; ++j) {
                EXPECT_NEAR(out[j], expected[j], 1e-13) << "type " << bt << " line " << j;
                if (bt != 2) {
                    EXPECT_NEAR(fast[j], expected[j], 1e-13) << "type " << bt << " line " << j;
                }
            }
        }
    }
}

// The kernels leave out the terms outside long_term_range: there the window is 0.
TEST(MdctTables, LongWindowsAreZeroOutsideTheSummedTerms) {
    mdct_state m;
    mdct_init(m, vector_level::sse2);
    // Type 2 is left out because its window belongs to the 12-input transforms.
    for (int bt : {0, 1, 3}) {
        for (int k = 0; k < 36; ++k) {
            // The range is half open, and the comparison works in both directions: a non-zero
            // weight outside it would be a lost term, a zero inside it a wasted one. Input 5 of
            // type 3, for instance, has weight 0 and must lie outside.
            const bool summed = k >= long_term_range[bt][0] && k < long_term_range[bt][1];
            EXPECT_EQ(m.mdct_window[bt][k] != 0.0, summed) << "type " << bt << " k " << k;
        }
    }
}

// The frame pass at each level of its kernels.
class MdctKernel : public testing::TestWithParam<vector_level> {};

// The product tables and lane-wise sums give the bits of the plain per-term
// loops, also for inputs with zeros, signed zeros and tiny values: mixed block
// types over several frames, the overlap slot included.
TEST_P(MdctKernel, MatchesThePlainLoopsBitForBit) {
    auto f = make_fixture(2, GetParam());
    // Starts as zeros to match slot 0 of the new fixture.
    std::array<array2<double, 18, 32>, 2> plain_previous{};  // [ch]
    std::mt19937 gen(23);
    // Each frame takes four entries, channel 0's two granules first, so seven frames go through
    // the list exactly twice. 14 is no multiple of 4, so in the second pass each entry falls on
    // the other channel.
    const int types[] = {0, 1, 2, 3, 3, 0, 2, 2, 1, 0, 0, 3, 2, 1};
    int next = 0;
    for (int frame = 0; frame < 7; ++frame) {
        std::array<std::array<array2<double, 18, 32>, 2>, 2> fresh;  // [ch][gr]
        for (int ch = 0; ch < 2; ++ch) {
            for (int gr = 0; gr < 2; ++gr) {
                fill_noise(fresh[ch][gr], gen);
                // All inputs are negative zeros, so a sum or sign change done differently shows in
                // the sign bit of a result that is otherwise just zero.
                if (frame == 1) {
                    for (auto& row : fresh[ch][gr]) row.fill(-0.0);
                }
                if (frame == 2) {
                    for (int k = 0; k < 18; k += 2) fresh[ch][gr][k].fill(0.0);
                }
                if (frame == 3) {
                    for (auto& row : fresh[ch][gr]) {
                        // Brings the inputs close to the bottom of the double range, where a
                        // different order of products could round differently.
                        for (double& v : row) v *= 1e-300;
                    }
                }
                // The transform works on this copy; fresh keeps the original samples for the plain
                // loops.
                f->subband[ch][gr + 1] = fresh[ch][gr];
                f->si.granules[gr][ch].block_type = static_cast<std::uint32_t>(types[next++ % 14]);
            }
        }
        mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);
        for (int ch = 0; ch < 2; ++ch) {
            for (int gr = 0; gr < 2; ++gr) {
                const int bt = static_cast<int>(f->si.granules[gr][ch].block_type);
                SCOPED_TRACE(testing::Message() << "frame " << frame << " gr " << gr << " ch " << ch
                                                << " type " << bt);
                std::array<double, 576> expected;
                reference::plain_mdct_granule(f->mdct, plain_previous[ch], fresh[ch][gr], expected,
                                              bt);
                // Must follow the plain transform, which leaves fresh frequency-inverted. That
                // inverted form is what the next granule overlaps and what slot 0 is compared with
                // after the loop.
                plain_previous[ch] = fresh[ch][gr];
                EXPECT_EQ(std::memcmp(expected.data(), f->spectrum[gr][ch].data(), sizeof expected),
                          0);
            }
            EXPECT_EQ(
                std::memcmp(&f->subband[ch][0], &plain_previous[ch], sizeof plain_previous[ch]), 0);
        }
    }
}

TEST_P(MdctKernel, ShortBlockIgnoresTheOuterSixInputsOfEachEnd) {
    auto f = make_fixture(1, GetParam());
    // Slot 0 supplies inputs 0 to 17 and slot 1 inputs 18 to 35, so these rows are inputs 0, 5, 30
    // and 35: both ends of the two stretches that the short windows, covering 6 to 29, leave out.
    for (int k : {0, 5}) f->subband[0][0][k].fill(1.0);
    for (int k : {12, 17}) f->subband[0][1][k].fill(1.0);
    for (auto& g : f->si.granules) g[0].block_type = 2;
    // Filled with ones so that the zeros expected below must have been written. Only granule 0 is
    // checked, because granule 1 overlaps slot 1 differently.
    f->spectrum[0][0].fill(1.0);
    mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);
    for (int j = 0; j < 576; ++j) EXPECT_EQ(f->spectrum[0][0][j], 0.0) << "line " << j;
}

TEST_P(MdctKernel, SilenceGivesZeroSpectrumForEveryBlockType) {
    for (int bt = 0; bt < 4; ++bt) {
        auto f = make_fixture(2, GetParam());
        for (auto& g : f->si.granules) {
            for (auto& gi : g) gi.block_type = static_cast<std::uint32_t>(bt);
        }
        // The fives make an unwritten line fail. The comparison with 0.0 accepts negative zeros as
        // well.
        for (auto& g : f->spectrum) {
            for (auto& ch : g) ch.fill(5.0);
        }
        mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                for (int j = 0; j < 576; ++j) {
                    EXPECT_EQ(f->spectrum[gr][ch][j], 0.0)
                        << "type " << bt << " gr " << gr << " ch " << ch << " line " << j;
                }
            }
        }
    }
}

// Two frames through the frame pass against the direct transform: the first
// granule of the stream overlaps zeros, every later one the inverted granule
// before it; short granules are interleaved and left without alias reduction.
TEST_P(MdctKernel, FramePassMatchesDirectTransformForEveryBlockType) {
    struct frame_case {
        std::array<std::array<int, 2>, 2> types;  // [frame][gr] for channel 0; channel 1 reversed
    };
    // In the first case channel 0 goes through types 0, 1, 2, 3 and channel 1 through 1, 0, 3, 2,
    // so a type read from the wrong channel or granule gives wrong lines.
    const frame_case cases[] = {
        {{{{0, 1}, {2, 3}}}},
        {{{{2, 2}, {3, 0}}}},
        {{{{1, 3}, {1, 2}}}},
    };
    std::mt19937 gen(17);
    for (const frame_case& c : cases) {
        // A new fixture per case restarts the stream with an empty slot 0, matching the zeroed
        // copy below.
        auto f = make_fixture(2, GetParam());
        std::array<array2<double, 18, 32>, 2> previous{};  // [ch]: the last granule, inverted
        for (int frame = 0; frame < 2; ++frame) {
            std::array<std::array<array2<double, 18, 32>, 2>, 2> fresh;  // [ch][gr]
            for (int ch = 0; ch < 2; ++ch) {
                for (int gr = 0; gr < 2; ++gr) {
                    fill_noise(fresh[ch][gr], gen);
                    f->subband[ch][gr + 1] = fresh[ch][gr];
                    const int bt = c.types[frame][ch == 0 ? gr : 1 - gr];
                    f->si.granules[gr][ch].block_type = static_cast<std::uint32_t>(bt);
                }
            }
            mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);
            for (int ch = 0; ch < 2; ++ch) {
                for (int gr = 0; gr < 2; ++gr) {
                    const int bt = static_cast<int>(f->si.granules[gr][ch].block_type);
                    SCOPED_TRACE(testing::Message() << "frame " << frame << " gr " << gr << " ch "
                                                    << ch << " type " << bt);
                    const array2<double, 18, 32> current = inverted(fresh[ch][gr]);
                    const std::array<double, 576> expected =
                        direct_granule(previous[ch], current, bt);
                    // A copy, because the alias reduction is undone in place. Short granules never
                    // had it applied, so their lines are compared directly.
                    std::array<double, 576> lines = f->spectrum[gr][ch];
                    if (bt != 2) reference::inverse_alias_reduction(lines);
                    for (int j = 0; j < 576; ++j)
                        EXPECT_NEAR(lines[j], expected[j], 1e-13) << "line " << j;
                    // Updated inside the granule loop, since granule 1 overlaps granule 0 of the
                    // same frame.
                    previous[ch] = current;
                }
                // Slot 0 now holds the frame's last granule, already inverted.
                EXPECT_EQ(f->subband[ch][0], previous[ch]);
            }
        }
    }
}

TEST_P(MdctKernel, AliasReductionTouchesOnlyLinesNearSubbandEdges) {
    auto f = make_fixture(1, GetParam());
    std::mt19937 gen(5);
    fill_noise(f->subband[0][1], gen);
    // Taken before the transform, which inverts the subband samples in place; inverted() then
    // repeats that step on the copy.
    const array2<double, 18, 32> input = f->subband[0][1];
    mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);  // long blocks
    const std::array<double, 576> plain = direct_granule({}, inverted(input), 0);
    const std::array<double, 576>& lines = f->spectrum[0][0];
    // Lines 8 and 9 of every subband are not part of any butterfly.
    for (int sb = 0; sb < 32; ++sb) {
        for (int j : {8, 9}) EXPECT_NEAR(lines[18 * sb + j], plain[18 * sb + j], 1e-13);
    }
    // Lines 0..7 of subband 0 and 10..17 of subband 31 have no neighbour.
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(lines[j], plain[j], 1e-13);
        EXPECT_NEAR(lines[18 * 31 + 10 + j], plain[18 * 31 + 10 + j], 1e-13);
    }
    EXPECT_GT(std::fabs(lines[17] - plain[17]), 1e-6);
}

TEST_P(MdctKernel, MonoLeavesTheSecondChannelAlone) {
    auto f = make_fixture(1, GetParam());
    std::mt19937 gen(9);
    for (int ch = 0; ch < 2; ++ch) {
        fill_noise(f->subband[ch][1], gen);
        fill_noise(f->subband[ch][2], gen);
    }
    // The copy covers all slots of both channels, so the comparison shows that channel 1 was
    // neither inverted nor had its last granule moved to slot 0.
    const subband_array before = f->subband;
    for (auto& g : f->spectrum) g[1].fill(5.0);
    mdct_transform(f->mdct, f->settings, f->subband, f->spectrum, f->si);
    EXPECT_EQ(f->subband[1], before[1]);
    for (int gr = 0; gr < 2; ++gr) {
        for (int j = 0; j < 576; ++j) EXPECT_EQ(f->spectrum[gr][1][j], 5.0);
    }
}

// Only the TEST_P cases repeat per level; the table tests and the plain block test above run once.
INSTANTIATE_TEST_SUITE_P(Levels, MdctKernel,
                         testing::ValuesIn(test_support::available_vector_levels()),
                         test_support::vector_level_name);

}  // namespace
}  // namespace quaver
