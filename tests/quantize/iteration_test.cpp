// The helpers of the iteration loops: start step, step search, rate loop,
// distortion, pre-emphasis, amplification and the stop rule.
#include "quantize/iteration.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "reference/plain_quantizer.h"

namespace quaver {
namespace {

using namespace reference;  // the plain steps of the count

class IterationTest : public testing::Test {
protected:
    void SetUp() override {
        q = std::make_unique<quantize_state>();
        quantize_init(*q);
    }
    // The bits of xr quantized with gi at `step`, hopeless_bits beyond the
    // largest value the step search takes.
    int bits_at_step(const granule_info& gi, double step) const {
        granule_info probe = gi;
        probe.quant_step = step;
        granule_quantized values{};
        quantize_granule(q->tables, xr, values, probe);
        if (max_abs_quantized(values, 0, 576) > step_search_max_value) return hopeless_bits;
        return count_granule_bits(values, probe, bounds);
    }
    std::unique_ptr<quantize_state> q;
    const sfb_table& bounds = sfb_bounds[0];
    granule_spectrum xr{};
    granule_quantized ix{};
    side_info si{};
    scalefactors sf{};
    masking_ratio allowed{};
    band_distortion_array distortion{};
};

TEST(InitialStep, FromTheSpectralFlatness) {
    struct step_case {
        const char* name;
        double value;  // of the lines in [0, count); the rest are 0
        int count;
        int expected;
    };
    // The expected step is -70 + 8 ln(flatness), rounded, with the flatness as exp of the mean of
    // ln x^2 divided by the mean of x^2. A zero line adds nothing to the logarithms but counts
    // among the 576, which is how 288 lines of 1.0 come to 1 / 0.5 = 2.
    const std::vector<step_case> cases = {
        {"silence", 0.0, 576, -70},
        {"flat", 0.3, 576, -70},
        {"half the lines", 1.0, 288, -64},    // flatness 2: 8 ln 2 = 5.5 -> 6
        {"one quiet line", 0.00001, 1, 165},  // flatness 5.5e12: 8 ln = 234.7 -> 235
    };
    for (const auto& c : cases) {
        granule_spectrum xr{};
        // The signs alternate because the step depends on the squares alone.
        for (int i = 0; i < c.count; ++i) xr[i] = (i % 2 ? -1 : 1) * c.value;
        EXPECT_EQ(initial_step(xr), c.expected) << c.name;
    }
    // Lines far below the loudest one make the flatness tiny: the step stops at -170.
    granule_spectrum peaky{};
    // ln(flatness) is about -41.4 + 6.4 = -35, and 8 times that is -280: without the limit the
    // step would be near -350.
    peaky.fill(1e-9);
    peaky[3] = 1.0;
    EXPECT_EQ(initial_step(peaky), -170);
}

// The start step is decided from an estimate of the logarithms where that is
// safe: it must be the step of the logarithms themselves, also for spectra of
// every scale, sparse ones, and squares that underflow or overflow.
TEST(InitialStep, EstimateDecidesAsTheLogarithmsDo) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 3000; ++trial) {
        granule_spectrum xr{};
        // Scales run from 1e-160 to 1e160, so the squares leave the range of a double at both
        // ends. The periods used in this loop (41, 13, 3, 7 and 11) have no common factor, so no
        // combination of cases comes twice in 3000 trials.
        const double scale = std::pow(10.0, trial % 41 * 8 - 160);
        const double fall = 20.0 + trial % 13 * 30.0;
        for (int i = 0; i < 576; ++i) {
            xr[i] = scale * uniform(gen) * std::exp(-i / fall);
            // A third of the trials keep every fifth line only; the exact zeros have no logarithm
            // and must be left out of the sum.
            if (trial % 3 == 1 && i % 5 != 0) xr[i] = 0.0;
        }
        // The square, 1e-340, is below even the subnormal doubles and becomes 0 although the line
        // itself is not 0.
        if (trial % 7 == 3) xr[static_cast<std::size_t>(trial % 576)] = 1e-170;  // square below 1e-308
        if (trial % 11 == 5) xr[static_cast<std::size_t>(trial % 576)] = 1e160;  // infinite square
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        EXPECT_EQ(initial_step(xr), plain_start_step(xr));
    }
}

// A granule whose count fits at every step the bisection tries was coarser
// than its budget needed: the search goes on down to the smallest step that
// fits, wherever it started. One quiet line with the start step 165 once ended
// at 166, quantized to 0.
TEST_F(IterationTest, SearchThatFitsEverywhereGoesDownToTheSmallestStepThatFits) {
    xr[0] = 0.00001;
    xr[40] = -0.00002;
    granule_info& gi = si.granules[0][0];
    const auto bits_at = [&](double step) { return bits_at_step(gi, step); };
    for (const int desired : {40, 700}) {
        for (const int start : {-70, 30, 165}) {
            SCOPED_TRACE(testing::Message() << "desired " << desired << ", start " << start);
            search_step(q->tables, desired, start, ix, xr, gi, bounds);
            EXPECT_GE(gi.quant_step, lowest_carried_step);
            EXPECT_LE(bits_at(gi.quant_step), desired);
            EXPECT_GT(bits_at(gi.quant_step - 1.0), desired);
            granule_quantized values{};
            quantize_granule(q->tables, xr, values, gi);
            EXPECT_GT(values[40], 0);
        }
    }
}

TEST(SearchStartStep, TakesTheNoEnergyStartOnlyWhereTheSearchCouldNotBeCarried) {
    // One line of value v: the flatness is 576 v^(2/576 - 2), falling with v.
    // Find by bisection the v whose initial step is 44, and one whose step is 45.
    const auto step_of = [](double v) {
        granule_spectrum xr{};
        xr[7] = v;
        return std::pair{initial_step(xr), search_start_step(xr)};
    };
    double loud = 1.0;    // initial step below 44
    double quiet = 1e-6;  // initial step above 44
    for (int i = 0; i < 200; ++i) {
        // The geometric mean halves the interval in the exponent, which suits bounds six decades
        // apart. loud keeps a step of at most highest_carried_start_step and quiet one above it,
        // so the two close in on the jump from 44 to 45.
        const double mid = std::sqrt(loud * quiet);
        (step_of(mid).first > highest_carried_start_step ? quiet : loud) = mid;
    }
    // Each pair holds the initial step and the start step made from it: 44 is kept as it is, while
    // 45 is already replaced.
    EXPECT_EQ(step_of(loud), (std::pair{44, 44}));
    EXPECT_EQ(step_of(quiet), (std::pair{45, no_energy_start_step}));
    EXPECT_EQ(step_of(0.00001), (std::pair{165, no_energy_start_step}));
    EXPECT_EQ(step_of(0.3), (std::pair{0, 0}));  // flatness 6373: 8 ln = 70.1 -> 70
}

TEST_F(IterationTest, SearchEndsNextToTheStepWhereTheBitsFit) {
    for (int i = 0; i < 576; ++i) xr[i] = 3.0 * std::sin(0.37 * i) * std::exp(-i / 200.0);
    granule_info& gi = si.granules[0][0];
    for (const int desired : {200, 700, 1500, 3000}) {
        search_step(q->tables, desired, -100.0, ix, xr, gi, bounds);
        const int found = static_cast<int>(gi.quant_step);
        // A plain scan upward from the step the search starts at; its first step that fits is the
        // reference. It ends because coarser steps finally turn every line into 0.
        int fitting = -100;
        granule_info probe = gi;
        for (;; ++fitting) {
            probe.quant_step = fitting;
            granule_quantized values{};
            quantize_granule(q->tables, xr, values, probe);
            if (count_granule_bits(values, probe, bounds) <= desired) break;
        }
        // Two steps either way are allowed: this test asks only for the neighbourhood of the
        // fitting step, the quiet-line test above for the exact one.
        EXPECT_LE(std::abs(found - fitting), 2) << "desired " << desired;
    }
}

// From any hint, below, near or above the answer, the search from a hint ends
// on a step that fits next to one that does not (or on an exact count): where
// the bits fall with the step, on the first step that fits.
TEST_F(IterationTest, SearchNearAHintEndsOnTheSmallestStepThatFitsAroundIt) {
    for (int i = 0; i < 576; ++i) xr[i] = 3.0 * std::sin(0.37 * i) * std::exp(-i / 200.0);
    granule_info& gi = si.granules[0][0];
    const auto bits_at = [&](int step) { return bits_at_step(gi, step); };
    for (const int desired : {200, 700, 1500, 3000}) {
        int first_fitting = lowest_carried_step;
        while (bits_at(first_fitting) > desired) ++first_fitting;
        for (const int hint : {-300, -60, first_fitting - 1, first_fitting, first_fitting + 1, 40,
                               190, 400}) {
            SCOPED_TRACE(testing::Message() << "desired " << desired << ", hint " << hint);
            search_near(q->tables, desired, hint, ix, xr, gi, bounds);
            const int found = static_cast<int>(gi.quant_step);
            const int bits = bits_at(found);
            EXPECT_LE(bits, desired);
            if (bits != desired) {
                EXPECT_GT(bits_at(found - 1), desired);
                EXPECT_EQ(found, first_fitting);
            }
        }
    }
    // One quiet line fits at every step down to where its value grows too
    // large: from any hint the search goes down to there.
    xr = {};
    xr[0] = 0.00001;
    int first_fitting = lowest_carried_step;
    while (bits_at(first_fitting) > 700) ++first_fitting;
    EXPECT_LT(first_fitting, -100);
    for (const int hint : {-250, 0, 165}) {
        search_near(q->tables, 700, hint, ix, xr, gi, bounds);
        EXPECT_EQ(gi.quant_step, first_fitting) << "hint " << hint;
    }
}

TEST_F(IterationTest, RateLoopTakesTheFirstStepThatFits) {
    for (int i = 0; i < 576; ++i) xr[i] = 2.0 * std::cos(0.11 * i * i) * std::exp(-i / 150.0);
    granule_info& gi = si.granules[0][0];
    for (const int budget : {0, 100, 900}) {
        // Set anew for each budget, because the loop only raises the step: the one found for an
        // earlier budget would be the lower limit for the next.
        gi.quant_step = -40.0;
        const int bits = rate_loop(q->tables, xr, ix, budget, gi, bounds);
        EXPECT_LE(bits, budget);
        // The returned count has to belong to the values left in ix, not to a step tried before.
        EXPECT_EQ(bits, count_granule_bits(ix, gi, bounds));
        granule_info before = gi;
        before.quant_step -= 1.0;
        // If the start step itself fits, -41 lies outside the range the loop covers and there is
        // nothing to compare.
        if (before.quant_step >= -40.0) {
            granule_quantized values{};
            quantize_granule(q->tables, xr, values, before);
            EXPECT_GT(count_granule_bits(values, before, bounds), budget) << "budget " << budget;
        }
    }
    try {
        // A count cannot go below 0 bits, so no step meets a budget of -1; the loop must throw and
        // not go on raising the step.
        rate_loop(q->tables, xr, ix, -1, gi, bounds);
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] Ehhh !?!, negative compression !?!\n");
        EXPECT_EQ(e.status, -1);
    }
}

TEST_F(IterationTest, DistortionPerBandAndTheLargeValueDiagnostic) {
    granule_info& gi = si.granules[0][0];
    set_band_limits(gi);
    gi.quant_step = 4.0;  // f = 2
    // The value 2 is scaled back to 2 * 2^(4/3) = 5.04, which leaves an error of 7 - 5.04 = 1.96.
    // Band 0 has 4 lines, so its distortion is 1.96^2 / 4 = 0.96.
    xr[1] = -7.0;         // band 0 (lines 0..3)
    ix[1] = 2;
    xr[420] = 1.0;  // band 21: not measured
    ix[420] = 9;
    // This is what 10240 scales back to, plus 8, so the error is 8 and the band of 54 lines gets
    // 64 / 54. The tolerance is wider because the 8 remains from a difference of numbers near
    // 445,000.
    xr[300] = 2.0 * std::pow(10240.0, 4.0 / 3.0) + 8.0;  // band 19 (288..341)
    ix[300] = 10240;
    std::ostringstream out;
    measure_distortion(q->tables, xr, ix, gi, distortion, bounds, &out);
    const double d0 = 7.0 - 2.0 * std::pow(2.0, 4.0 / 3.0);
    EXPECT_NEAR(distortion[0][0], d0 * d0 / 4.0, 1e-12);
    EXPECT_NEAR(distortion[0][19], 64.0 / 54.0, 1e-6);
    EXPECT_EQ(distortion[0][1], 0.0);
    EXPECT_EQ(out.str(), "EHHHHHHH !?!?! ---> 10240\n");
}

TEST_F(IterationTest, ShortDistortionPerWindow) {
    granule_info& gi = si.granules[0][0];
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    set_band_limits(gi);
    EXPECT_EQ(gi.long_sfb_count, 0u);
    EXPECT_EQ(gi.short_sfb_start, 0u);
    // Short spectra are interleaved by window: line l of window w stands at 3 * l + w, here at 17.
    xr[3 * 5 + 2] = 1.5;  // line 5 of window 2: band 1 (lines 4..7)
    measure_distortion(q->tables, xr, ix, gi, distortion, bounds, nullptr);
    // Row 0 of the distortion is for long blocks and row w + 1 for window w. With ix at 0 the
    // error is the line itself, and 2.25 / 4 is exact in binary, so EXPECT_EQ will do.
    EXPECT_EQ(distortion[3][1], 1.5 * 1.5 / 4.0);
    EXPECT_EQ(distortion[1][1], 0.0);
    EXPECT_EQ(distortion[2][1], 0.0);
}

TEST(BandLimits, ShortBlocksVisitOnlyShortBands) {
    for (unsigned type = 0; type < 4; ++type) {
        granule_info gi;
        gi.block_type = type;
        gi.window_switching_flag = type != 0;
        set_band_limits(gi);
        // Types 1 and 3 switch the window but keep the long bands. A short start of 12 is one past
        // the last short band, so loops over the short bands then do nothing.
        EXPECT_EQ(gi.long_sfb_count, type == 2 ? 0u : 21u) << type;
        EXPECT_EQ(gi.short_sfb_start, type == 2 ? 0u : 12u) << type;
    }
}

// Spectrum and allowances start at 1.0, so a factor applied to them can be read off directly. Only
// bands 17 to 20, the ones that decide on pre-emphasis, lie over their allowance. The base SetUp
// has to be called by hand, as this one overrides it.
class PreemphasisTest : public IterationTest {
protected:
    void SetUp() override {
        IterationTest::SetUp();
        set_band_limits(si.granules[0][0]);
        set_band_limits(si.granules[1][0]);
        xr.fill(1.0);
        for (int b = 0; b < 21; ++b) allowed.l[0][0][b] = allowed.l[1][0][b] = 1.0;
        for (int b = 17; b <= 20; ++b) distortion[0][b] = 2.0;
    }
};

TEST_F(PreemphasisTest, AllFourTopBandsOverSwitchItOn) {
    apply_preemphasis(xr, distortion, allowed, 0, 0, si, bounds);
    EXPECT_EQ(si.granules[0][0].preflag, 1u);
    for (int b = 0; b < 21; ++b) {
        // The allowance is compared with squared errors, so it takes twice the exponent and keeps
        // its relation to the scaled lines. Band 17 with pretab 3 has its lines multiplied by 2.83
        // and its allowance by 8.
        const double factor = std::pow(ifqstep_scale0, pretab[b]);
        EXPECT_EQ(xr[bounds.l[b]], factor) << b;
        EXPECT_EQ(xr[bounds.l[b + 1] - 1], factor) << b;
        EXPECT_EQ(allowed.l[0][0][b], std::pow(ifqstep_scale0, 2.0 * pretab[b])) << b;
    }
    EXPECT_EQ(xr[575], 1.0);  // band 21 is not visited
    EXPECT_EQ(distortion[0][17], 2.0);
}

TEST_F(PreemphasisTest, ThreeOfFourOrAShortBlockLeaveItOff) {
    distortion[0][19] = 1.0;  // equal is not over
    apply_preemphasis(xr, distortion, allowed, 0, 0, si, bounds);
    EXPECT_EQ(si.granules[0][0].preflag, 0u);
    // All four bands are over again, so it is the block type alone that keeps the flag at 0 in the
    // second call.
    distortion[0][19] = 2.0;
    si.granules[0][0].block_type = 2;
    si.granules[0][0].window_switching_flag = 1;
    apply_preemphasis(xr, distortion, allowed, 0, 0, si, bounds);
    EXPECT_EQ(si.granules[0][0].preflag, 0u);
    EXPECT_EQ(xr[400], 1.0);
}

TEST_F(PreemphasisTest, GranuleOneWithScfsiFollowsGranuleZero) {
    // One set flag out of four is enough. The four top bands are over their allowance here, so a
    // decision of granule 1's own would give 1; the 0 in the first call can come only from granule
    // 0.
    si.scfsi[0] = {0, 0, 1, 0};
    si.granules[0][0].preflag = 0;
    apply_preemphasis(xr, distortion, allowed, 1, 0, si, bounds);
    EXPECT_EQ(si.granules[1][0].preflag, 0u);
    si.granules[0][0].preflag = 1;
    apply_preemphasis(xr, distortion, allowed, 1, 0, si, bounds);
    EXPECT_EQ(si.granules[1][0].preflag, 1u);
    EXPECT_EQ(xr[400], 1.0);  // the spectrum is left alone here
}

TEST_F(IterationTest, AmplifyRaisesEveryBandStrictlyOverItsAllowance) {
    granule_info& gi = si.granules[0][0];
    set_band_limits(gi);
    xr.fill(1.0);
    for (int b = 0; b < 21; ++b) allowed.l[0][0][b] = 1.0;
    distortion[0][2] = 1.5;
    distortion[0][7] = 1.0;  // equal: not amplified
    distortion[0][20] = 9.0;
    // Returns the number of bands amplified: 1.5 and 9.0 are over 1.0, the other bands are not.
    EXPECT_EQ(amplify_bands(xr, distortion, allowed, si, sf, 0, 0, 1, bounds), 2);
    EXPECT_EQ(sf.l[0][0][2], 1);
    EXPECT_EQ(sf.l[0][0][7], 0);
    EXPECT_EQ(sf.l[0][0][20], 1);
    EXPECT_EQ(xr[bounds.l[2]], ifqstep_scale0);
    // The first line of the next band is unchanged, so the scaling stops at the band edge.
    EXPECT_EQ(xr[bounds.l[3]], 1.0);
    EXPECT_EQ(allowed.l[0][0][20], ifqstep_scale0 * ifqstep_scale0);
    EXPECT_FALSE(all_bands_amplified(sf, gi, 0, 0));
    // The stop rule needs a nonzero scalefactor in each of the 21 bands; with two of them it was
    // still false.
    for (int b = 0; b < 21; ++b) sf.l[0][0][b] = 1;
    EXPECT_TRUE(all_bands_amplified(sf, gi, 0, 0));
}

// Even a band whose every line quantizes to 0 stays within the allowed
// distortion when the model gave it ratio 0 (no energy seen): such a band is
// allowed its whole energy.
TEST_F(IterationTest, ABandOfRatioZeroStaysWithinItsAllowanceWhenQuantizedToZero) {
    for (const bool short_block : {false, true}) {
        SCOPED_TRACE(short_block ? "short" : "long");
        granule_info& gi = si.granules[0][0];
        gi.window_switching_flag = short_block ? 1 : 0;
        gi.block_type = short_block ? 2 : 0;
        set_band_limits(gi);
        spectrum_array spectrum{};
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (double& x : spectrum[0][0]) x = value(rng);
        masking_ratio ratio{};
        for (auto& r : ratio.l[0][0]) r = 1e-3;
        for (auto& band : ratio.s[0][0]) band.fill(1e-3);
        ratio.l[0][0][4] = 0.0;
        ratio.s[0][0][2][1] = 0.0;
        compute_allowed_noise(spectrum, ratio, gi, allowed, 0, 0, bounds, quiet_floor{});
        gi.quant_step = 0.0;
        ix.fill(0);
        measure_distortion(q->tables, spectrum[0][0], ix, gi, distortion, bounds, nullptr);
        xr = spectrum[0][0];
        sf = {};
        const int amplified = amplify_bands(xr, distortion, allowed, si, sf, 0, 0, 1, bounds);
        EXPECT_EQ(amplified, short_block ? 35 : 20);
        EXPECT_EQ(short_block ? sf.s[0][0][2][1] : sf.l[0][0][4], 0);
    }
}

TEST_F(IterationTest, AmplifyShortBandsPerWindow) {
    granule_info& gi = si.granules[0][0];
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    set_band_limits(gi);
    xr.fill(1.0);
    // The allowances are left at 0, which this value exceeds; the other bands have 0 against 0,
    // which is not over, so the count is 1.
    distortion[2][4] = 1.0;  // window 1, band 4 (lines 16..21 of the window)
    EXPECT_EQ(amplify_bands(xr, distortion, allowed, si, sf, 0, 0, 1, bounds), 1);
    EXPECT_EQ(sf.s[0][0][4][1], 1);
    EXPECT_EQ(sf.s[0][0][4][0], 0);
    // First and last line of the band in window 1, at indices 49 and 64. Index 48 is the same line
    // in window 0 and 67 is the line after the band; both must keep their 1.0.
    EXPECT_EQ(xr[3 * 16 + 1], ifqstep_scale0);
    EXPECT_EQ(xr[3 * 21 + 1], ifqstep_scale0);
    EXPECT_EQ(xr[3 * 16 + 0], 1.0);
    EXPECT_EQ(xr[3 * 22 + 1], 1.0);
    for (int b = 0; b < 12; ++b) sf.s[0][0][b] = {1, 1, 1};
    EXPECT_TRUE(all_bands_amplified(sf, gi, 0, 0));
    sf.s[0][0][11][2] = 0;
    EXPECT_FALSE(all_bands_amplified(sf, gi, 0, 0));
}

TEST_F(IterationTest, AmplifyCopiesTakenOverBandsOnTheFirstPassOnly) {
    granule_info& gi = si.granules[1][0];
    set_band_limits(gi);
    si.scfsi[0] = {1, 0, 0, 0};
    xr.fill(1.0);
    for (int b = 0; b < 21; ++b) distortion[0][b] = 5.0;
    sf.l[0][0][3] = 4;
    // The set flag takes bands 0 to 5 from granule 0, which leaves 21 - 6 = 15 to amplify.
    EXPECT_EQ(amplify_bands(xr, distortion, allowed, si, sf, 1, 0, 1, bounds), 15);
    EXPECT_EQ(sf.l[1][0][3], 4);
    EXPECT_EQ(sf.l[1][0][6], 1);
    // Copying the scalefactor does not scale the lines of the band here; take_over_scfsi_bands
    // does both.
    EXPECT_EQ(xr[bounds.l[3]], 1.0);
    // Changed between the passes so that a second copy would show as 7.
    sf.l[0][0][3] = 7;
    EXPECT_EQ(amplify_bands(xr, distortion, allowed, si, sf, 1, 0, 2, bounds), 15);
    EXPECT_EQ(sf.l[1][0][3], 4);
}

TEST_F(IterationTest, TakenOverBandsAreAmplifiedAsTheDecoderWillScaleThem) {
    si.scfsi[0] = {0, 1, 0, 0};
    granule_info& gi = si.granules[1][0];
    set_band_limits(gi);
    si.granules[0][0].preflag = 1;
    xr.fill(1.0);
    for (int b = 0; b < 21; ++b) allowed.l[1][0][b] = 1.0;
    sf.l[0][0][7] = 2;
    sf.l[0][0][2] = 5;  // not taken over
    // The flag for group 1 covers band 7 but not bands 2 and 17. Band 17 is scaled all the same,
    // because preflag is taken from granule 0 and pretab then applies to the whole granule.
    take_over_scfsi_bands(xr, allowed, si, sf, 0, bounds);
    EXPECT_EQ(gi.preflag, 1u);
    EXPECT_EQ(sf.l[1][0][7], 2);
    EXPECT_EQ(sf.l[1][0][2], 0);
    // A scalefactor of 2 gives two factors of the root of 2, so the lines double and the allowance
    // grows by the square, 4.
    EXPECT_NEAR(xr[bounds.l[7]], 2.0, 1e-9);  // ifqstep^2
    EXPECT_NEAR(allowed.l[1][0][7], 4.0, 1e-9);
    EXPECT_DOUBLE_EQ(xr[bounds.l[17]], std::pow(ifqstep_scale0, 3));  // pretab 3
    EXPECT_EQ(xr[bounds.l[2]], 1.0);
}

}  // namespace
}  // namespace quaver
