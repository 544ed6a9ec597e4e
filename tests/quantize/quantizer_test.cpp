// Quantizer tables and thresholds, the region split and subdivision, the
// Huffman table choice with its tie rules and the bit counts, checked against
// the formulas and against counts made pair by pair with the frame encoder's
// own pair coder.
#include "quantize/quantizer.h"

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bitstream/frame_builder.h"
#include "common/error.h"
#include "quantize/quantize.h"
#include "quantize_test_support.h"
#include "reference/plain_quantizer.h"
#include "support/decoders.h"
#include "support/snr.h"

namespace quaver {
namespace {

using namespace reference;  // the plain steps of the count

using pair_list = std::vector<std::pair<int, int>>;

class QuantizerTest : public testing::Test {
protected:
    void SetUp() override {
        tables = std::make_unique<quantizer_tables>();
        build_quantizer_tables(*tables);
    }
    std::unique_ptr<quantizer_tables> tables;
    granule_spectrum xr{};
    granule_quantized ix{};
    granule_info gi{};
};

granule_quantized from_pairs(const pair_list& pairs) {
    granule_quantized ix{};
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        ix[2 * p] = pairs[p].first;
        ix[2 * p + 1] = pairs[p].second;
    }
    return ix;
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_error& e) {
        return std::string(e.what()) + (e.where == console_stream::err ? "|err" : "|out") +
               std::to_string(e.status);
    }
    return "no error";
}

TEST_F(QuantizerTest, TablesHoldTheirFormulasAndSitFarFromRoundingEdges) {
    EXPECT_EQ(tables->pow43[0], 0.0);
    EXPECT_NEAR(tables->pow43[8], 16.0, 1e-12);
    EXPECT_NEAR(tables->pow43[1000], 10000.0, 1e-9);
    EXPECT_NEAR(tables->pow43[10239], static_cast<double>(std::pow(10239.0L, 4.0L / 3.0L)), 1e-9);
    EXPECT_EQ(tables->long_quant[9], 5);
    EXPECT_EQ(tables->long_quant[10], 6);
    EXPECT_EQ(tables->long_quant[4999], 594);
    // Every entry of the short table and every threshold agrees with a long
    // double evaluation; a threshold is the exact point where the quantized
    // value steps from k to k + 1.
    for (int n = 0; n < short_quant_entries; ++n) {
        const long double exact = std::pow(static_cast<long double>(n), 0.75L) + 0.4154L;
        ASSERT_EQ(tables->short_quant[n], static_cast<int>(std::floor(exact))) << n;
    }
    EXPECT_EQ(tables->short_quant[9999], 1000);
    for (int k = 0; k < short_threshold_entries; ++k) {
        const long double t = tables->short_threshold[k];
        const auto q = [](long double v) {
            return static_cast<int>(std::floor(std::pow(v, 0.75L) + 0.4154L));
        };
        ASSERT_EQ(q(t * (1 + 1e-12L)), k + 1) << k;
        ASSERT_EQ(q(t * (1 - 1e-12L)), k) << k;
    }
}

TEST_F(QuantizerTest, QuarterPowersAreExactInsideAndOutsideTheTables) {
    // Steps that are multiples of 4 give exact powers of two, far outside the
    // tables too; inside, the table agrees with the direct formula bit for bit.
    for (int step = -400; step <= 400; step += 4) {
        EXPECT_EQ(pow2_quarter(*tables, step / 4.0), std::ldexp(1.0, step / 4)) << step;
    }
    for (int step = -170; step <= 200; ++step) {
        EXPECT_EQ(pow2_quarter(*tables, step / 4.0), std::pow(2.0, step / 4.0)) << step;
    }
    // The argument is truncated to quarter steps toward zero.
    EXPECT_EQ(pow2_quarter(*tables, 1.3), std::pow(2.0, 1.25));
    EXPECT_EQ(pow2_quarter(*tables, -1.3), std::pow(2.0, -1.25));
    EXPECT_EQ(pow2_quarter(*tables, 0.0), 1.0);
}

TEST(NearestInt, RoundsHalvesAwayFromZero) {
    const std::vector<std::pair<double, int>> cases = {
        {0.0, 0},  {0.49999, 0}, {0.5, 1},   {1.5, 2},   {2.5, 3},
        {-0.4, 0}, {-0.5, -1},   {-2.5, -3}, {-1.4, -1}, {235.2, 235}};
    for (const auto& [x, expected] : cases) EXPECT_EQ(nearest_int(x), expected) << x;
}

TEST_F(QuantizerTest, LongBlockThresholdsAndIntegerPartLookup) {
    // v -> magnitude; from 9.931741 up to 5000 the table is read at the
    // integer part of v, so 9.95 gives 5 where the formula would give 6.
    const std::vector<std::pair<double, int>> cases = {
        {0.4999, 0},   {0.5, 1},      {1.862954, 1}, {1.862955, 2},   {3.565281, 2}, {3.565282, 3},
        {5.506395, 3}, {5.506396, 4}, {7.638303, 4}, {7.638304, 5},   {9.93174, 5},  {9.95, 5},
        {10.0, 6},     {4999.9, 594}, {5000.0, 595}, {123456.7, 6586}};
    for (const double f : {1.0, 4.0}) {
        gi.quant_step = f == 1.0 ? 0.0 : 8.0;  // 2^(8/4) = 4
        for (std::size_t i = 0; i < cases.size(); ++i) xr[i] = (i % 2 ? -f : f) * cases[i].first;
        quantize_granule(*tables, xr, ix, gi);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(ix[i], cases[i].second)
                << "v " << cases[i].first << " step " << gi.quant_step;
        }
    }
}

TEST_F(QuantizerTest, ShortBlocksRoundWithTheirOwnOffsetPerWindow) {
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    gi.quant_step = 4.0;           // f = 2
    gi.subblock_gain = {0, 1, 0};  // window 1 divides by 2^((4 - 8)/4) = 1/2
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> exponent(-2.0, 4.7);
    for (auto& x : xr) x = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
    xr[30] = 2.0 * 1.8555;  // v^0.75 = 1.5902: short 2, long nearest_int(1.4956) = 1
    quantize_granule(*tables, xr, ix, gi);
    for (int line = 0; line < granule_lines; ++line) {
        const long double f = line % 3 == 1 ? 0.5L : 2.0L;
        const long double v = std::fabs(static_cast<long double>(xr[line])) / f;
        EXPECT_EQ(ix[line], static_cast<int>(std::floor(std::pow(v, 0.75L) + 0.4154L)))
            << "line " << line << " v " << static_cast<double>(v);
    }
    EXPECT_EQ(ix[30], 2);
    gi.window_switching_flag = 0;
    gi.block_type = 0;
    gi.quant_step = 4.0;  // f = 2 again, long block
    quantize_granule(*tables, xr, ix, gi);
    EXPECT_EQ(ix[30], 1);
}

// Three frames of mono short blocks at 320 kbit/s whose granules all hold `x`
// quantized by this quantizer at `step` with `gains`.
std::vector<std::uint8_t> short_block_stream(const quantizer_tables& t, const granule_spectrum& x,
                                             double step, std::array<std::uint32_t, 3> gains) {
    test::stream_writer writer(1, 320, 44100);
    const sfb_table& bounds =
        sfb_bounds[static_cast<std::size_t>(writer.settings().sampling_frequency)];
    granule_magnitudes magnitudes;
    prepare_magnitudes(t, x, magnitudes);
    for (int n = 0; n < 3; ++n) {
        test::test_frame f;
        for (auto& granule : f.si.granules) {
            granule_info& gi = granule[0];
            gi.window_switching_flag = 1;
            gi.block_type = 2;
            gi.subblock_gain = gains;
            gi.quant_step = step;
            granule_quantized ix{};
            forget_quantized(magnitudes);
            quantize_and_count(t, magnitudes, ix, gi, bounds, 1 << 30);
            gi.global_gain = static_cast<std::uint32_t>(nearest_int(step + 210.0));
            auto& values = f.values[static_cast<std::size_t>(&granule - f.si.granules.data())][0];
            for (std::size_t i = 0; i < 576; ++i) values[i] = x[i] < 0.0 ? -ix[i] : ix[i];
        }
        writer.write(f);
    }
    return writer.finish();
}

// The windows of a short block whose levels lie 4^gain apart, quantized with
// those subblock gains, must decode through real decoders as well as the same
// windows all at the loudest level without gains: each unit of gain makes its
// window's step finer by the factor 4 that the decoder takes off again
// (ISO/IEC 11172-3, 2.4.3.4). With the sign reversed the quantizer coarsens
// such a window and the decoder scales it down once more, so it is lost.
TEST_F(QuantizerTest, SubblockGainsDecodeAsTheyWereQuantized) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::array<double, 120> shape{};  // [3k + w] lines 0..39 of each window
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shape[i] = 0.02 * uniform(rng) * std::exp(-static_cast<double>(i / 3) / 25.0);
    }
    const auto spectrum = [&](std::array<std::uint32_t, 3> gains) {
        granule_spectrum x{};
        for (std::size_t i = 0; i < shape.size(); ++i) {
            x[i] = shape[i] * std::pow(4.0, -static_cast<double>(gains[i % 3]));
        }
        return x;
    };
    // Largest values about 15 at the coarse step, 400 at the fine one.
    constexpr double coarse = -43.0;
    constexpr double fine = -69.0;
    const auto snr_db = [&](std::array<std::uint32_t, 3> levels, std::array<std::uint32_t, 3> gains,
                            auto decode) {
        const granule_spectrum x = spectrum(levels);
        const support::decoded_audio reference =
            decode(short_block_stream(*tables, x, fine, {0, 0, 0}));
        const support::decoded_audio coded = decode(short_block_stream(*tables, x, coarse, gains));
        EXPECT_TRUE(reference.clean());
        EXPECT_TRUE(coded.clean());
        EXPECT_EQ(coded.samples.size(), 3u * 1152u);
        return support::snr_at(reference.samples, coded.samples, 1, 0).snr_db;
    };
    const std::vector<std::array<std::uint32_t, 3>> cases = {{2, 0, 1}, {0, 3, 1}, {1, 1, 1}};
    for (const auto decode : {support::decode_mpg123, support::decode_mad}) {
        const double plain = snr_db({0, 0, 0}, {0, 0, 0}, decode);
        EXPECT_GT(plain, 20.0);
        for (const auto& gains : cases) {
            SCOPED_TRACE(testing::Message() << "gains " << gains[0] << gains[1] << gains[2]);
            const double with_gains = snr_db(gains, gains, decode);
            const double without = snr_db(gains, {0, 0, 0}, decode);
            EXPECT_NEAR(with_gains, plain, 1.0);
            EXPECT_GT(with_gains, without + 1.0);
        }
    }
}

TEST_F(QuantizerTest, SplitRegions) {
    struct split_case {
        const char* name;
        std::vector<std::pair<int, int>> values;  // (line, magnitude); all else 0
        int fill_ones_to;                         // lines [0, fill_ones_to) first set to 1
        unsigned big_values;
        unsigned count1;
    };
    const std::vector<split_case> cases = {
        {"zeros", {}, 0, 0, 0},
        {"all ones", {}, 576, 0, 144},
        {"ones but the last pair", {}, 574, 1, 143},
        {"one 2 at line 100", {{100, 2}}, 0, 51, 0},
        {"a 2 in front of ones", {{0, 2}}, 576, 2, 143},
        {"a 2 behind ones", {{9, 2}}, 8, 5, 0},
    };
    for (const auto& c : cases) {
        ix.fill(0);
        for (int i = 0; i < c.fill_ones_to; ++i) ix[i] = 1;
        for (const auto& [line, value] : c.values) ix[line] = value;
        split_regions(ix, gi);
        EXPECT_EQ(gi.big_values, c.big_values) << c.name;
        EXPECT_EQ(gi.count1, c.count1) << c.name;
    }
}

// A short block's big values end at its last nonzero pair in coded order (band,
// window, line), and the ones behind them go into count1 quadruples: the
// zeros above the last nonzero value cost nothing.
TEST_F(QuantizerTest, ShortBlockBigValuesEndAtTheLastNonzeroValueInCodedOrder) {
    const sfb_table& bounds = sfb_bounds[0];  // band 12 is lines 136..191 of a window
    struct short_case {
        const char* name;
        std::vector<std::pair<int, int>> values;  // (3k + w, magnitude); all else 0
        unsigned big_values;
        unsigned count1;
        std::array<std::uint32_t, 2> tables;
    };
    const std::vector<short_case> cases = {
        {"zeros", {}, 0, 0, {0, 0}},
        {"a 2 at window 0, line 0", {{0, 2}}, 1, 0, {3, 0}},
        // Band 0 codes window 0 (values 0..3), window 1 (4..7), then window 2.
        {"a 2 at window 2, line 0", {{2, 2}}, 5, 0, {2, 0}},
        {"a 3 at window 0, line 12 (band 3)", {{36, 3}}, 19, 0, {0, 6}},
        // Band 12 of window 1 is coded values 464..519.
        {"a 1 at window 1, line 191", {{3 * 191 + 1, 1}}, 0, 130, {0, 0}},
        {"a 2 at window 1, line 191", {{3 * 191 + 1, 2}}, 260, 0, {0, 2}},
        {"a 2 in front of a 1 at line 191", {{0, 2}, {3 * 191 + 1, 1}}, 2, 129, {2, 0}},
    };
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        ix.fill(0);
        for (const auto& [line, value] : c.values) ix[line] = value;
        const int bits = count_granule_bits(ix, gi, bounds);
        EXPECT_EQ(gi.big_values, c.big_values);
        EXPECT_EQ(gi.count1, c.count1);
        EXPECT_EQ(gi.table_select[0], c.tables[0]);
        EXPECT_EQ(gi.table_select[1], c.tables[1]);
        EXPECT_EQ(bits, test::written_bits(ix, gi, bounds));
    }
}

// One value of 1 in a short block once cost 272 bits, all 288 pairs, against
// 13 to 147 in a long block. Now it costs the zero quadruples in front of it in
// coded order and its own: no more than the same value at the same line of a
// long block, plus the zeros that coding window by window places before it,
// at most two windows of its band (one bit per zero quadruple of table A).
TEST_F(QuantizerTest, OneShortLineCostsWhatALongBlockPaysPlusItsBandsWindows) {
    for (int sf = 0; sf < 3; ++sf) {
        const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(sf)];
        for (const int k : {0, 12, 40, 110, 190}) {
            int band = 0;
            while (k >= bounds.s[static_cast<std::size_t>(band + 1)]) ++band;
            const int width = bounds.s[static_cast<std::size_t>(band + 1)] -
                              bounds.s[static_cast<std::size_t>(band)];
            for (int w = 0; w < 3; ++w) {
                SCOPED_TRACE(testing::Message()
                             << "rate " << sf << " line " << k << " window " << w);
                ix.fill(0);
                ix[static_cast<std::size_t>(3 * k + w)] = 1;
                granule_info long_block{};
                const int long_bits = count_granule_bits(ix, long_block, bounds);
                granule_info short_block{};
                short_block.window_switching_flag = 1;
                short_block.block_type = 2;
                const int short_bits = count_granule_bits(ix, short_block, bounds);
                EXPECT_LE(short_bits, long_bits + (2 * width + 3) / 4);
                EXPECT_EQ(short_bits, test::written_bits(ix, short_block, bounds));
            }
        }
    }
}

TEST_F(QuantizerTest, Count1TableBUnlessAIsStrictlyCheaper) {
    struct count1_case {
        const char* name;
        std::vector<int> quads;  // 0: (0,0,0,0), 15: (1,1,1,1)
        int bits;
        unsigned table;
    };
    // Table A: 1 bit for index 0, 6 for index 15; table B: 4 bits each; plus a
    // sign bit per one.
    const std::vector<count1_case> cases = {
        {"zero quads", {0, 0, 0}, 3, 0},
        {"one quads", {15, 15}, 16, 1},
        {"tie of 32 bits", {0, 0, 15, 15, 15}, 32, 1},
    };
    for (const auto& c : cases) {
        ix.fill(0);
        gi.big_values = 3;
        gi.count1 = static_cast<std::uint32_t>(c.quads.size());
        for (std::size_t q = 0; q < c.quads.size(); ++q) {
            for (int j = 0; j < 4; ++j) ix[6 + 4 * q + j] = c.quads[q] == 15 ? 1 : 0;
        }
        EXPECT_EQ(count1_bits(ix, gi), c.bits) << c.name;
        EXPECT_EQ(gi.count1table_select, c.table) << c.name;
    }
}

TEST_F(QuantizerTest, SubdivisionOfTheBigValueRegion) {
    struct subdivision_case {
        int sampling_frequency;
        unsigned block_type;
        unsigned big_values;
        unsigned region0_count, region1_count, region1_start, region2_start, big_values_end;
    };
    const std::vector<subdivision_case> cases = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 2, 0, 0, 4, 8, 4},  // R = 4: region 1 covers lines 4..7
        {0, 0, 10, 0, 1, 4, 12, 20},
        {0, 0, 50, 3, 4, 16, 44, 100},
        {0, 0, 288, 6, 7, 30, 134, 576},
        {1, 0, 288, 6, 7, 30, 128, 576},
        {2, 0, 288, 6, 7, 30, 156, 576},
        {0, 2, 288, 8, 36, 36, 576, 0},
        {0, 1, 100, 7, 13, 36, 200, 0},
        {2, 3, 20, 7, 13, 36, 40, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fs " << c.sampling_frequency << " type " << c.block_type
                                        << " big_values " << c.big_values);
        gi = granule_info{};
        gi.block_type = c.block_type;
        gi.window_switching_flag = c.block_type != 0;
        gi.big_values = c.big_values;
        subdivide_big_values(gi, sfb_bounds[c.sampling_frequency]);
        EXPECT_EQ(gi.region0_count, c.region0_count);
        EXPECT_EQ(gi.region1_count, c.region1_count);
        EXPECT_EQ(gi.region1_start, c.region1_start);
        EXPECT_EQ(gi.region2_start, c.region2_start);
        EXPECT_EQ(gi.big_values_end, c.big_values_end);
    }
}

TEST_F(QuantizerTest, PickTableTieRulesFavourTheHigherTable) {
    struct pick_case {
        pair_list pairs;
        std::vector<int> candidates;
        std::vector<int> bits;  // of each candidate, proving the tie or the order
        int expected;
    };
    const std::vector<pick_case> cases = {
        {{{0, 2}, {0, 0}, {0, 0}}, {2, 3}, {9, 11}, 2},
        {{{0, 2}, {0, 0}, {0, 1}}, {2, 3}, {12, 12}, 3},
        {{{0, 2}, {0, 1}, {0, 1}}, {2, 3}, {15, 13}, 3},
        {{{0, 3}, {0, 0}, {0, 0}}, {5, 6}, {10, 14}, 5},
        {{{0, 3}, {0, 0}, {1, 2}}, {5, 6}, {17, 17}, 6},
        {{{0, 4}, {0, 0}, {0, 0}}, {7, 8, 9}, {11, 13, 15}, 7},
        {{{0, 4}, {0, 0}, {2, 1}}, {7, 8, 9}, {17, 17, 18}, 8},
        {{{0, 4}, {0, 0}, {1, 1}}, {7, 8, 9}, {16, 15, 17}, 8},
        {{{0, 4}, {0, 0}, {0, 3}}, {7, 8, 9}, {19, 20, 19}, 9},
        {{{0, 4}, {0, 0}, {2, 2}}, {7, 8, 9}, {19, 19, 19}, 9},
        {{{0, 6}, {0, 0}, {0, 0}}, {10, 11, 12}, {12, 13, 18}, 10},
        {{{0, 6}, {0, 0}, {0, 1}}, {10, 11, 12}, {15, 15, 18}, 11},
        {{{0, 6}, {0, 0}, {0, 2}}, {10, 11, 12}, {18, 17, 20}, 11},
        {{{0, 6}, {0, 0}, {3, 3}}, {10, 11, 12}, {22, 22, 22}, 12},
        {{{0, 8}, {0, 0}, {0, 0}}, {13, 15}, {12, 16}, 13},
        {{{0, 8}, {0, 0}, {2, 2}}, {13, 15}, {20, 20}, 15},
        {{{0, 8}, {0, 0}, {6, 4}}, {13, 15}, {24, 23}, 15},
        // From 15 on, the escape table of 24..31 must be strictly cheaper.
        {{{15, 0}}, {15, 24}, {13, 13}, 15},
        {{{1, 15}}, {15, 24}, {13, 14}, 15},
        {{{15, 15}}, {15, 24}, {15, 14}, 24},
        {{{16, 0}}, {16, 24}, {11, 13}, 16},
        {{{3, 16}}, {16, 24}, {13, 13}, 16},
        {{{16, 8}}, {16, 24}, {14, 13}, 24},
        {{{40, 0}}, {20, 25}, {16, 14}, 25},  // escape 25 needs 6 linbits in 20, 5 in 25
    };
    for (const auto& c : cases) {
        const granule_quantized values = from_pairs(c.pairs);
        const int end = 2 * static_cast<int>(c.pairs.size());
        SCOPED_TRACE(testing::Message()
                     << "first pair (" << c.pairs[0].first << ", " << c.pairs[0].second << ")");
        for (std::size_t k = 0; k < c.candidates.size(); ++k) {
            int bits = 0;
            for (const auto& [x, y] : c.pairs) bits += test::pair_bits(c.candidates[k], x, y);
            EXPECT_EQ(bits, c.bits[k]) << "table " << c.candidates[k];
        }
        EXPECT_EQ(pick_table(values, 0, end), c.expected);
    }
    EXPECT_EQ(pick_table(from_pairs({{0, 0}, {0, 0}}), 0, 4), 0);
    EXPECT_EQ(pick_table(from_pairs({{1, 0}}), 0, 2), 1);
}

TEST_F(QuantizerTest, RegionBitsAgreeWithThePairCoder) {
    std::mt19937 rng(11);
    for (int table = 1; table < 32; ++table) {
        if (table == 4 || table == 14) continue;
        const huffman_table& h = huffman_tables[table];
        const int largest =
            table < 16 ? static_cast<int>(h.xlen) - 1 : 15 + static_cast<int>(h.linmax);
        std::uniform_int_distribution<int> small(0, std::min(largest, 20));
        std::uniform_int_distribution<int> any(0, largest);
        int expected = 0;
        for (int i = 0; i < 200; i += 2) {
            ix[i] = (i % 20 == 0) ? any(rng) : small(rng);
            ix[i + 1] = small(rng);
            expected += test::pair_bits(table, ix[i], ix[i + 1]);
        }
        EXPECT_EQ(region_bits(ix, 0, 200, table), expected) << "table " << table;
    }
    // A value of 15 or more under table 17 carries its 2 escape bits.
    ix.fill(0);
    ix[0] = 16;
    EXPECT_EQ(region_bits(ix, 0, 2, 17), huffman_tables[17].lengths[15 * 16] + 1 + 2);
    EXPECT_EQ(region_bits(ix, 0, 2, 0), 0);
    EXPECT_EQ(region_bits(ix, 2, 2, 17), 0);
}

// Once counted over lines 4..7 as region 1 although the encoder writes them as
// count1 quadruples: part2_3_length then held bits that were never written,
// which a decoder reads as code words of the count1 region.
TEST_F(QuantizerTest, CountStopsWithTheBigValuesWhereRegionsReachPastThem) {
    const sfb_table& bounds = sfb_bounds[0];
    // Big values on lines 0..3 only (R = 4 at 44.1 kHz): regions 1 and 2 start
    // at the band boundaries 4 and 8, past them.
    ix.fill(0);
    ix[0] = 2;
    ix[3] = 3;
    for (int i = 4; i < 12; ++i) ix[i] = 1;
    int bits = count_granule_bits(ix, gi, bounds);
    EXPECT_EQ(bits, test::written_bits(ix, gi, bounds));
    EXPECT_EQ(gi.big_values, 2u);
    EXPECT_EQ(gi.count1, 2u);
    EXPECT_EQ(gi.region1_start, 4u);
    EXPECT_EQ(gi.region2_start, 8u);
    EXPECT_EQ(gi.table_select[1], 0u);
    // A start block whose big values end before region 1's fixed start at line 36.
    gi = granule_info{};
    gi.window_switching_flag = 1;
    gi.block_type = 1;
    bits = count_granule_bits(ix, gi, bounds);
    EXPECT_EQ(bits, test::written_bits(ix, gi, bounds));
    EXPECT_EQ(gi.region1_start, 36u);
    EXPECT_EQ(gi.big_values, 2u);
}

TEST_F(QuantizerTest, CountOfAnAllOnesGranuleIsTheCount1Region) {
    const sfb_table& bounds = sfb_bounds[0];
    ix.fill(1);
    EXPECT_EQ(count_granule_bits(ix, gi, bounds), 144 * 8);  // table B: 4 + 4 sign bits
    EXPECT_EQ(gi.big_values, 0u);
    EXPECT_EQ(gi.count1table_select, 1u);
    EXPECT_EQ(gi.table_select, (std::array<std::uint32_t, 3>{0, 0, 0}));
    ix.fill(0);
    EXPECT_EQ(count_granule_bits(ix, gi, bounds), 0);
    EXPECT_EQ(gi.region1_start + gi.region2_start + gi.big_values_end + gi.count1, 0u);
    // Stuffing one-bits after an empty count1 region are read as count1 code
    // words: under table A each is a zero quadruple, under table B a part of one
    // once took the next granule's bits along (an all-zero short block at global
    // gain 249 decoded at 861 times full scale).
    EXPECT_EQ(gi.count1table_select, 0u);
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    EXPECT_EQ(count_granule_bits(ix, gi, bounds), 0);
    EXPECT_EQ(gi.count1table_select, 0u);
    ix[3 * 100] = 2;  // big values, no quadruple
    EXPECT_GT(count_granule_bits(ix, gi, bounds), 0);
    EXPECT_EQ(gi.count1, 0u);
    EXPECT_EQ(gi.count1table_select, 0u);
}

TEST_F(QuantizerTest, ShortBlockCountUsesOneTablePerBandGroup) {
    const sfb_table& bounds = sfb_bounds[1];
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(0, 3);
    for (int k = 0; k < 192; ++k) {
        for (int w = 0; w < 3; ++w) ix[3 * k + w] = k < 12 ? 5 * value(rng) : value(rng);
    }
    ix[3 * 11 + 1] = 15;  // the largest value of bands 0..2 (lines 0..11 of a window)
    ix[3 * 12 + 2] = 20;  // the largest value of bands 3..12, in window 2
    ix[3 * 191 + 2] = 2;  // the last value coded
    const int bits = count_granule_bits(ix, gi, bounds);
    EXPECT_EQ(gi.big_values, 288u);
    EXPECT_EQ(gi.count1, 0u);
    // Region 0 is the first 36 values coded, bands 0..2 of the three windows.
    const granule_quantized coded = test::coded_order(ix, gi, bounds);
    EXPECT_EQ(gi.table_select[0], static_cast<std::uint32_t>(pick_table(coded, 0, 36)));
    EXPECT_EQ(gi.table_select[1], static_cast<std::uint32_t>(pick_table(coded, 36, 576)));
    EXPECT_EQ(max_abs_quantized(coded, 0, 36), 15);
    EXPECT_EQ(max_abs_quantized(coded, 36, 576), 20);
    EXPECT_EQ(bits, test::written_bits(ix, gi, bounds));
}

TEST_F(QuantizerTest, HopelessGranulesAndConsistencyErrors) {
    const sfb_table& bounds = sfb_bounds[0];
    ix.fill(0);
    ix[10] = 8193;
    EXPECT_EQ(count_granule_bits(ix, gi, bounds), hopeless_bits);
    ix[10] = 8192;
    EXPECT_LT(count_granule_bits(ix, gi, bounds), 100);
    EXPECT_EQ(error_text([this] {
                  ix[10] = 8207;
                  pick_table(ix, 0, 20);
              }),
              "[ERROR] Hmmmppfff...\n|err-1");
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    gi.table_select = {1, 32, 0};
    ix.fill(0);
    EXPECT_EQ(error_text([&] { big_values_bits(ix, gi); }), "[ERROR] No valid table...\n|err-1");
}

// The rate loops' fused quantize-and-count must give what quantize_granule
// and the five counting steps give, value for value and field for field; with
// a limit below the count it must only report that the count is above it.
TEST_F(QuantizerTest, QuantizeAndCountMatchesThePlainStepsExactly) {
    struct block_case {
        std::uint32_t window_switching_flag;
        std::uint32_t block_type;
        std::array<std::uint32_t, 3> subblock_gain;
    };
    const std::vector<block_case> blocks = {
        {0, 0, {0, 0, 0}}, {1, 1, {0, 0, 0}}, {1, 3, {0, 0, 0}},
        {1, 2, {0, 0, 0}}, {1, 2, {1, 0, 2}},
    };
    std::mt19937 gen(29);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    granule_magnitudes magnitudes;
    for (int trial = 0; trial < 60; ++trial) {
        // Spectra falling off with frequency, some sparse, some with a few
        // lines large enough for the escape tables or for no table at all.
        const double scale = std::pow(10.0, trial % 6 - 1);
        const double fall = 30.0 + 40.0 * (trial % 7);
        for (int i = 0; i < 576; ++i) {
            xr[i] = scale * uniform(gen) * std::exp(-i / fall);
            if (trial % 4 == 1 && i % 3 != 0) xr[i] = 0.0;
        }
        if (trial % 5 == 2) xr[static_cast<std::size_t>(trial * 7 % 576)] = 3.0e4 * scale;
        prepare_magnitudes(*tables, xr, magnitudes);
        for (const block_case& b : blocks) {
            for (int step = -60; step <= 120; step += 7) {
                SCOPED_TRACE(testing::Message()
                             << "trial " << trial << " block type " << b.block_type << " gains "
                             << b.subblock_gain[0] << " step " << step);
                granule_info plain{};
                plain.window_switching_flag = b.window_switching_flag;
                plain.block_type = b.block_type;
                plain.subblock_gain = b.subblock_gain;
                plain.quant_step = step;
                granule_quantized expected{};
                quantize_granule(*tables, xr, expected, plain);
                EXPECT_EQ(max_quantized(*tables, magnitudes, plain),
                          max_abs_quantized(expected, 0, 576));
                if (max_abs_quantized(expected, 0, 576) > rate_loop_max_value) continue;
                const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(trial % 3)];
                const granule_quantized coded = test::coded_order(expected, plain, bounds);
                split_regions(coded, plain);
                int bits = count1_bits(coded, plain);
                subdivide_big_values(plain, bounds);
                select_tables(coded, plain);
                bits += big_values_bits(coded, plain);

                granule_info fast = plain;
                fast.count1 = fast.big_values = fast.count1table_select = 0;
                fast.region0_count = fast.region1_count = 0;
                fast.region1_start = fast.region2_start = fast.big_values_end = 0;
                fast.table_select = {0, 0, 0};
                ix.fill(-1);
                forget_quantized(magnitudes);  // the array changed behind the record's back
                EXPECT_EQ(quantize_and_count(*tables, magnitudes, ix, fast, bounds, 1 << 30), bits);
                EXPECT_EQ(ix, expected);
                EXPECT_EQ(fast.count1, plain.count1);
                EXPECT_EQ(fast.big_values, plain.big_values);
                EXPECT_EQ(fast.count1table_select, plain.count1table_select);
                EXPECT_EQ(fast.region0_count, plain.region0_count);
                EXPECT_EQ(fast.region1_count, plain.region1_count);
                EXPECT_EQ(fast.region1_start, plain.region1_start);
                EXPECT_EQ(fast.region2_start, plain.region2_start);
                EXPECT_EQ(fast.big_values_end, plain.big_values_end);
                EXPECT_EQ(fast.table_select, plain.table_select);
                for (const int limit : {bits - 1, bits, bits / 2, 0}) {
                    if (limit < 0) continue;
                    granule_info limited = plain;
                    const int within =
                        quantize_and_count(*tables, magnitudes, ix, limited, bounds, limit);
                    if (bits <= limit) {
                        EXPECT_EQ(within, bits);
                    } else {
                        EXPECT_GT(within, limit);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quaver
