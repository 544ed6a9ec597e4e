// The joint stereo decision on made-up frames: which frames become mid/side,
// what the lines and ratios become, and the switch count.
#include "stereo/stereo.h"

#include <cmath>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "common/huffman_tables.h"

namespace quaver {
namespace {

// One frame's arrays, on the heap.
struct frame {
    spectrum_array spectrum{};
    masking_ratio ratio{};
    side_info si{};
};

const sfb_table& bounds = sfb_bounds[0];

// Fixed-seed noise lines in channel `ch`, falling with frequency as music does,
// with the same ratio in every band.
void fill(frame& f, int ch, std::uint32_t seed, double gain = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1000.0);
    for (auto& granule : f.spectrum) {
        for (int i = 0; i < granule_lines; ++i) {
            granule[ch][i] = gain * normal(rng) / (1.0 + i / 16.0);
        }
    }
    for (auto& granule : f.ratio.l) granule[ch].fill(0.001);
    for (auto& granule : f.ratio.s) {
        for (auto& band : granule[ch]) band.fill(0.001);
    }
}

void copy_channel(frame& f, int from, int to, double gain) {
    for (auto& granule : f.spectrum) {
        for (int i = 0; i < granule_lines; ++i) granule[to][i] = gain * granule[from][i];
    }
    for (int gr = 0; gr < 2; ++gr) {
        f.ratio.l[gr][to] = f.ratio.l[gr][from];
        f.ratio.s[gr][to] = f.ratio.s[gr][from];
    }
}

double band_energy(const std::array<double, granule_lines>& x, int band) {
    double e = 0.0;
    for (int i = bounds.l[band]; i < bounds.l[band + 1]; ++i) e += x[i] * x[i];
    return e;
}

TEST(StereoDecision, EqualChannelsBecomeMidAndSideWithTheSmallerAllowedNoise) {
    for (const double gain : {1.0, -1.0}) {  // L = R, then L = -R
        SCOPED_TRACE(gain);
        auto f = std::make_unique<frame>();
        fill(*f, 0, 1);
        copy_channel(*f, 0, 1, gain);
        f->ratio.l[0][1][5] = 0.0001;  // right allows less noise in band 5 of granule 0
        const frame before = *f;
        stereo_state st;
        stereo_init(st, 128);
        decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
        ASSERT_EQ(f->si.mode_extension, mode_extension_ms);
        const int mid = gain > 0 ? 0 : 1;  // the channel that carries the signal
        for (int gr = 0; gr < 2; ++gr) {
            for (int i = 0; i < granule_lines; ++i) {
                const double l = before.spectrum[gr][0][i];
                EXPECT_NEAR(f->spectrum[gr][mid][i], std::sqrt(2.0) * l,
                            1e-9 * std::abs(l) + 1e-12);
                EXPECT_EQ(f->spectrum[gr][1 - mid][i], 0.0);
            }
            for (int b = 0; b < 21; ++b) {
                const double allowed =
                    std::min(before.ratio.l[gr][0][b] * band_energy(before.spectrum[gr][0], b),
                             before.ratio.l[gr][1][b] * band_energy(before.spectrum[gr][1], b));
                EXPECT_NEAR(f->ratio.l[gr][mid][b] * band_energy(f->spectrum[gr][mid], b), allowed,
                            1e-9 * allowed);
            }
        }
        EXPECT_GT(f->si.bit_demand[0][mid], 0.0);
        EXPECT_EQ(f->si.bit_demand[0][1 - mid], 0.0);
    }
}

// A ratio of 0 sets no limit (the model's first call, a band it found silent):
// mid and side take the other channel's limit, and no limit only where neither
// channel has one. A band empty in one channel allows the other's noise nowhere.
TEST(StereoDecision, NoLimitInOneChannelTakesTheOthersAndAnEmptyBandAllowsNone) {
    auto f = std::make_unique<frame>();
    fill(*f, 0, 1);
    copy_channel(*f, 0, 1, 1.0);
    f->ratio.l[0][0][3] = 0.0;  // band 3: left sets no limit, right 0.001
    f->ratio.l[0][0][4] = 0.0;  // band 4: neither sets one
    f->ratio.l[0][1][4] = 0.0;
    for (int i = bounds.l[6]; i < bounds.l[7]; ++i)
        f->spectrum[0][0][i] = 0.0;  // band 6: left empty
    const frame before = *f;
    stereo_state st;
    stereo_init(st, 128);
    decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
    ASSERT_EQ(f->si.mode_extension, mode_extension_ms);
    const double right_allowed = 0.001 * band_energy(before.spectrum[0][1], 3);
    EXPECT_NEAR(f->ratio.l[0][0][3] * band_energy(f->spectrum[0][0], 3), right_allowed,
                1e-9 * right_allowed);
    EXPECT_EQ(f->ratio.l[0][0][4], 0.0);
    EXPECT_EQ(f->ratio.l[0][1][4], 0.0);
    EXPECT_GT(f->ratio.l[0][0][6], 0.0);
    EXPECT_GT(f->ratio.l[0][1][6], 0.0);
    EXPECT_LT(f->ratio.l[0][0][6] * band_energy(f->spectrum[0][0], 6), 1e-300);
}

TEST(StereoDecision, StaysLeftRightWhereMidSideWouldHarm) {
    struct harm_case {
        const char* name;
        void (*make)(frame&);
    };
    const std::vector<harm_case> cases = {
        {"unrelated channels",
         [](frame& f) {
             fill(f, 0, 1);
             fill(f, 1, 2);
         }},
        {"right silent",
         [](frame& f) {
             fill(f, 0, 1);
             for (auto& ratios : f.ratio.l) ratios[1].fill(0.001);
         }},
        {"left silent", [](frame& f) { fill(f, 1, 1); }},
        {"left silent in granule 1 only",
         [](frame& f) {
             fill(f, 0, 1);
             copy_channel(f, 0, 1, 1.0);
             f.spectrum[1][0].fill(0.0);
         }},
        {"right 30 dB quieter",
         [](frame& f) {
             fill(f, 0, 1);
             fill(f, 1, 2, 0.03);
         }},
        {"block types differ in granule 1",
         [](frame& f) {
             fill(f, 0, 1);
             copy_channel(f, 0, 1, 1.0);
             f.si.granules[1][0].block_type = 1;
             f.si.granules[1][0].window_switching_flag = 1;
         }},
    };
    for (const harm_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<frame>();
        c.make(*f);
        const spectrum_array before = f->spectrum;
        stereo_state st;
        stereo_init(st, 128);
        decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
        EXPECT_EQ(f->si.mode_extension, 0u);
        EXPECT_EQ(f->spectrum, before);
    }
}

TEST(StereoDecision, ShortBlocksInBothChannelsMayBeMidSide) {
    auto f = std::make_unique<frame>();
    fill(*f, 0, 3);
    copy_channel(*f, 0, 1, 1.0);
    for (auto& granule : f->si.granules) {
        for (auto& gi : granule) {
            gi.block_type = 2;
            gi.window_switching_flag = 1;
        }
    }
    stereo_state st;
    stereo_init(st, 128);
    decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
    EXPECT_EQ(f->si.mode_extension, mode_extension_ms);
    for (const auto& granule : f->spectrum) {
        for (const double v : granule[1]) EXPECT_EQ(v, 0.0);
    }
}

// Mid/side spreads the noise evenly over both channels: from 96 kbit/s per
// channel on, channels of clearly different level need a larger saving.
TEST(StereoDecision, HighBitratesWantMoreForChannelsOfDifferentLevel) {
    struct level_case {
        double gain;  // right = gain * left + unrelated noise 10 dB below left
        int kbps;
        bool mid_side;
    };
    const level_case cases[] = {
        {0.7, 128, true},  // right 2.4 dB below left, mid/side saves 7 %
        {0.7, 192, false},
        {0.9, 128, true},  // 0.5 dB below: the same rule at every bitrate
        {0.9, 192, true},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gain << " at " << c.kbps << " kbit/s");
        auto f = std::make_unique<frame>();
        fill(*f, 0, 1);
        fill(*f, 1, 2, 0.3);
        for (auto& granule : f->spectrum) {
            for (int i = 0; i < granule_lines; ++i) granule[1][i] += c.gain * granule[0][i];
        }
        stereo_state st;
        stereo_init(st, c.kbps);
        decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
        EXPECT_EQ(f->si.mode_extension, c.mid_side ? mode_extension_ms : 0u);
    }
}

// A frame whose two codings cost about the same keeps the mode of the frame
// before it; the switches are counted.
TEST(StereoDecision, NearTiesKeepThePreviousModeAndSwitchesAreCounted) {
    enum class pair { same, tie, apart };
    struct step {
        pair kind;
        bool mid_side;
    };
    const step steps[] = {{pair::same, true}, {pair::tie, true},  {pair::apart, false},
                          {pair::tie, false}, {pair::same, true}, {pair::apart, false}};
    stereo_state st;
    stereo_init(st, 128);
    for (const step& s : steps) {
        auto f = std::make_unique<frame>();
        fill(*f, 0, 5);
        if (s.kind == pair::same) copy_channel(*f, 0, 1, 1.0);
        // Unrelated channels of equal level cost about the same either way.
        if (s.kind == pair::tie) fill(*f, 1, 6);
        if (s.kind == pair::apart) fill(*f, 1, 6, 0.3);
        decide_stereo(st, bounds, f->spectrum, f->ratio, f->si);
        if (s.kind == pair::tie) {
            const double ratio = st.record.demand_ms / st.record.demand_lr;
            EXPECT_GT(ratio, 1.0 - st.rule.hysteresis);
            EXPECT_LT(ratio, 1.0 + st.rule.hysteresis);
        }
        EXPECT_EQ(f->si.mode_extension, s.mid_side ? mode_extension_ms : 0u);
    }
    EXPECT_EQ(st.frames, 6);
    EXPECT_EQ(st.ms_frames, 3);
    EXPECT_EQ(st.switches, 3);
}

}  // namespace
}  // namespace quaver
