// Scalefactor coding: the first fitting scalefac_compress code and its
// overflow, the part 2 bit count with scfsi, and the scfsi decision.
#include "quantize/scalefactor_bits.h"

#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quaver {
namespace {

constexpr int overflow = -1;

TEST(ScalefacCompress, FirstFittingCodeOrOverflow) {
    struct compress_case {
        bool short_block;
        int max1;
        int max2;
        int expected;  // code, or overflow
    };
    // Codes in order: (slen1, slen2) = (0,0) (0,1) (0,2) (0,3) (3,0) (1,1) (1,2)
    // (1,3) (2,1) (2,2) (2,3) (3,1) (3,2) (3,3) (4,2) (4,3).
    const std::vector<compress_case> cases = {
        {false, 0, 0, 0},   {false, 0, 1, 1},         {false, 1, 0, 4},        {false, 2, 0, 4},
        {false, 1, 1, 5},   {false, 3, 3, 9},         {false, 7, 7, 13},       {false, 8, 0, 14},
        {false, 15, 7, 15}, {false, 16, 0, overflow}, {false, 0, 8, overflow}, {true, 1, 0, 4},
        {true, 15, 7, 15},  {true, 2, 8, overflow},   {true, 16, 1, overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.short_block ? "short" : "long") << " max1 " << c.max1
                                        << " max2 " << c.max2);
        scalefactors sf{};
        granule_info gi{};
        gi.window_switching_flag = c.short_block ? 1 : 0;
        gi.block_type = c.short_block ? 2 : 0;
        gi.scalefac_compress = 3;
        if (c.short_block) {
            sf.s[1][0][5][2] = c.max1;  // last band of the first group
            sf.s[1][0][6][0] = c.max2;  // first band of the second group
            sf.s[1][0][12][1] = 99;     // band 12 carries no scalefactor
        } else {
            sf.l[1][0][10] = c.max1;
            sf.l[1][0][11] = c.max2;
            sf.l[1][0][21] = 99;
        }
        const int result = choose_scalefac_compress(sf, gi, 1, 0);
        if (c.expected == overflow) {
            EXPECT_EQ(result, scalefactors_overflow);
            EXPECT_EQ(gi.scalefac_compress, 3u);  // unchanged
        } else {
            EXPECT_EQ(result, scalefactors_fit);
            EXPECT_EQ(gi.scalefac_compress, static_cast<unsigned>(c.expected));
        }
    }
}

TEST(ScalefactorBits, CodeLengthsTimesBandsLessTheTakenOverGroups) {
    struct bits_case {
        const char* name;
        bool short_block;
        int gr;
        std::array<std::uint32_t, 4> scfsi;
        std::uint32_t code;
        int bits;
    };
    const std::vector<bits_case> cases = {
        {"all zero", false, 0, {0, 0, 0, 0}, 0, 0},
        {"long, code 15", false, 0, {0, 0, 0, 0}, 15, 11 * 4 + 10 * 3},
        {"short, code 15", true, 0, {0, 0, 0, 0}, 15, 18 * 7},
        {"granule 1 takes over bands 0..10", false, 1, {1, 1, 0, 0}, 7, 5 * 3 + 5 * 3},
        {"granule 0 ignores scfsi", false, 0, {1, 1, 0, 0}, 7, 11 * 1 + 10 * 3},
        {"granule 1 takes over bands 16..20", false, 1, {0, 0, 0, 1}, 15, 11 * 4 + 5 * 3},
        {"short blocks ignore scfsi", true, 1, {1, 1, 1, 1}, 7, 18 * 4},
    };
    for (const auto& c : cases) {
        side_info si{};
        si.scfsi[1] = c.scfsi;
        granule_info& gi = si.granules[c.gr][1];
        gi.window_switching_flag = c.short_block ? 1 : 0;
        gi.block_type = c.short_block ? 2 : 0;
        gi.scalefac_compress = c.code;
        EXPECT_EQ(scalefactor_bits(scalefactors{}, c.gr, 1, si), c.bits) << c.name;
    }
}

class ScfsiTest : public testing::Test {
protected:
    // Both granules of channel ch: lines of magnitude 2 (every band energy
    // above 1, so scaling a band by 2^k moves its log2 by exactly k) and an
    // allowed distortion of 1 in every band.
    void SetUp() override {
        for (auto& granule : xr) granule.fill(2.0);
        for (auto& granule : allowed.l) {
            for (auto& channel : granule) channel.fill(1.0);
        }
    }
    void scale_band(int gr, int b, double factor) {
        for (int i = sfb_bounds[0].l[b]; i < sfb_bounds[0].l[b + 1]; ++i) xr[gr][i] *= factor;
    }
    std::array<std::uint32_t, 4> decide(int ch = 0) {
        choose_scfsi(stats, xr[0], si, allowed, ch, 0, sfb_bounds[0]);
        choose_scfsi(stats, xr[1], si, allowed, ch, 1, sfb_bounds[0]);
        return si.scfsi[ch];
    }
    std::array<granule_spectrum, 2> xr{};  // [gr]
    masking_ratio allowed{};
    side_info si{};
    scfsi_statistics stats{};
};

using flags = std::array<std::uint32_t, 4>;

TEST_F(ScfsiTest, StationaryGranulesShareEveryGroup) {
    EXPECT_EQ(decide(), (flags{1, 1, 1, 1}));
    EXPECT_EQ(decide(1), (flags{1, 1, 1, 1}));  // channel 1 has its own statistics
}

TEST_F(ScfsiTest, GroupsWhoseBandsChangeByTenOrMoreAreSentAgain) {
    // Bands 0..11 of granule 1 gain 2^8 in energy: a total change of 96.
    for (int b = 0; b <= 11; ++b) scale_band(1, b, 16.0);
    EXPECT_EQ(decide(), (flags{0, 0, 1, 1}));
    // One band more makes 104: the granules are no longer alike.
    scale_band(1, 12, 16.0);
    EXPECT_EQ(decide(), (flags{0, 0, 0, 0}));
}

TEST_F(ScfsiTest, AllowedDistortionChangesCountPerGroup) {
    allowed.l[1][0][11] = std::ldexp(1.0, 9);                                // S1 = 9 in group 2
    for (int b = 16; b <= 20; ++b) allowed.l[1][0][b] = std::ldexp(1.0, 2);  // S1 = 10 in group 3
    EXPECT_EQ(decide(), (flags{1, 1, 1, 0}));
}

TEST_F(ScfsiTest, ShortBlocksAndQuietGranulesShareNothing) {
    si.granules[1][0].window_switching_flag = 1;
    si.granules[1][0].block_type = 2;
    EXPECT_EQ(decide(), (flags{0, 0, 0, 0}));
    si.granules[1][0] = granule_info{};
    EXPECT_EQ(decide(), (flags{1, 1, 1, 1}));
    // A largest magnitude below 1 counts as silence.
    xr[0].fill(0.999);
    EXPECT_EQ(decide(), (flags{0, 0, 0, 0}));
}

TEST_F(ScfsiTest, FlagsStayUntilTheNextGranuleOne) {
    EXPECT_EQ(decide(), (flags{1, 1, 1, 1}));
    xr[0].fill(0.0);
    choose_scfsi(stats, xr[0], si, allowed, 0, 0, sfb_bounds[0]);
    EXPECT_EQ(si.scfsi[0], (flags{1, 1, 1, 1}));
    choose_scfsi(stats, xr[1], si, allowed, 0, 1, sfb_bounds[0]);
    EXPECT_EQ(si.scfsi[0], (flags{0, 0, 0, 0}));
}

}  // namespace
}  // namespace quaver
