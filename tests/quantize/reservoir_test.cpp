// Bit reservoir: the limit per frame length, the check against
// main_data_begin, the budget of a granule, and the stuffing at the end of a
// frame.
#include "quantize/reservoir.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace quaver {
namespace {

// The limit bounds the reservoir at the end of the frame, which is the next
// frame's main_data_begin: it is what the next frame leaves of the buffer.
TEST(Reservoir, LimitIsTheDecoderBufferLeftByTheNextFrameCappedAt4088) {
    const std::vector<std::pair<int, int>> cases = {{3336, 4088}, {3344, 4088}, {3592, 4088},
                                                    {3600, 4080}, {4176, 3504}, {7672, 8},
                                                    {7680, 0},    {8352, 0},    {11520, 0}};
    for (const auto& [next_frame_bits, limit] : cases) {
        reservoir_state r;
        reservoir_begin_frame(r, side_info{}, 0, next_frame_bits);
        EXPECT_EQ(r.reservoir_limit, limit) << next_frame_bits;
    }
}

TEST(Reservoir, BeginFrameChecksMainDataBegin) {
    reservoir_state r;
    r.ResvSize = 80;
    side_info si;
    si.main_data_begin = 10;
    reservoir_begin_frame(r, si, 1528, 3344);
    si.main_data_begin = 11;
    try {
        reservoir_begin_frame(r, si, 1528, 3344);
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] ResvSize != expected size !!\n");
        EXPECT_EQ(e.where, console_stream::err);
        EXPECT_EQ(e.status, -1);
    }
}

TEST(Reservoir, GranuleBudgetSavesInSteadyLongGranulesAndSpendsOnShortOnes) {
    struct budget_case {
        const char* name;
        std::uint32_t block_type;
        int limit;
        int frame_start;  // fill when the frame began
        int resv;         // fill now
        double pe;
        int granule_bits;
        int channels;
        int expected;
    };
    // With limit 4088 the saving stops at 2452 bits (60 %) and any granule
    // spends what lies above 3270 (80 %); the stereo mean is 764.
    const std::vector<budget_case> cases = {
        {"no reservoir: the mean", 2, 0, 0, 0, 5000.0, 4032, 2, 2016},
        {"no reservoir: at most 4095", 0, 0, 0, 0, 0.0, 5676, 1, 4095},
        {"long, demand exactly 300: the mean", 0, 4088, 1000, 1000, 343.3, 1528, 2, 764},
        {"long, demand 301: 15 % of the fill", 0, 4088, 1000, 1000, 343.7, 1528, 2, 914},
        {"long, the draw at most the demand", 3, 4088, 3000, 3000, 343.7, 1528, 2, 1065},
        {"long, undemanding: saves 10 % of the mean", 0, 4088, 1000, 1000, 100.0, 1528, 2, 688},
        {"stop, undemanding: saves too", 3, 4088, 1000, 1000, 100.0, 1528, 2, 688},
        {"saves at most what the demand leaves", 0, 4088, 1000, 1000, 240.0, 1528, 2, 744},
        {"saves at most up to 60 %", 0, 4088, 2420, 2420, 100.0, 1528, 2, 732},
        {"at 60 % saves nothing", 0, 4088, 2452, 2452, 100.0, 1528, 2, 764},
        {"short: 30 % of the frame's starting fill", 2, 4088, 2000, 2000, 3000.0, 1528, 2, 1364},
        {"short: at most its demand", 2, 4088, 2000, 2000, 300.0, 1528, 2, 930},
        {"short without demand: the mean", 2, 4088, 2000, 2000, 100.0, 1528, 2, 764},
        {"short: at most what is left", 2, 4088, 2000, 300, 3000.0, 1528, 2, 1064},
        {"start: the mean", 1, 4088, 2000, 2000, 2000.0, 1528, 2, 764},
        {"fill above 80 % of the limit", 0, 4088, 4000, 4000, 0.0, 1528, 2, 1494},
        {"short with the fill above 80 %", 2, 4088, 4000, 4000, 3000.0, 1528, 2, 1964},
        {"capped at 4095", 2, 4088, 4000, 4000, 10000.0, 3000, 1, 4095},
    };
    for (const auto& c : cases) {
        reservoir_state r;
        r.reservoir_limit = c.limit;
        r.frame_start_size = c.frame_start;
        r.ResvSize = c.resv;
        granule_info gi;
        gi.block_type = c.block_type;
        gi.window_switching_flag = c.block_type != 0;
        EXPECT_EQ(reservoir_max_bits(r, gi, c.pe, c.granule_bits, c.channels), c.expected)
            << c.name;
    }
}

TEST(Reservoir, AdjustBooksTheMeanLessTheBitsUsed) {
    reservoir_state r;
    r.ResvSize = 100;
    granule_info gi;
    gi.part2_3_length = 700;
    reservoir_adjust(r, gi, side_info{}, 1528, 2);
    EXPECT_EQ(r.ResvSize, 164);
    reservoir_adjust(r, gi, side_info{}, 1588, 1);
    EXPECT_EQ(r.ResvSize, 1052);
}

struct end_case {
    const char* name;
    int limit;
    int resv;
    int granule_bits;
    int channels;
    array2<std::uint32_t, 2, 2> before;  // part2_3_length [gr][ch]
    int resv_after;
    int drain;
};

TEST(Reservoir, EndFrameDrainsTheExcessAfterTheMainData) {
    // clang-format off
    const std::vector<end_case> cases = {
        {"nothing to remove", 4088, 80, 1528, 2,
         {{{700, 0}, {0, 0}}}, 80, 0},
        {"5 bits over a whole byte", 4088, 85, 1528, 2,
         {{{700, 9}, {9, 9}}}, 80, 5},
        {"above the limit", 4088, 4100, 1528, 2,
         {{{700, 9}, {9, 9}}}, 4088, 12},
        {"odd stereo mean adds a bit", 4088, 79, 1529, 2,
         {{{1, 2}, {3, 4}}}, 80, 0},
        {"odd mono mean adds nothing", 4088, 79, 1529, 1,
         {{{1, 2}, {3, 4}}}, 72, 7},
        // Once spread into the granules up to 4095 bits each: read by a decoder
        // as count1 code words.
        {"no reservoir: everything left is drained", 0, 9000, 4032, 2,
         {{{4000, 100}, {4095, 0}}}, 0, 9000},
    };
    // clang-format on
    for (const auto& c : cases) {
        reservoir_state r;
        r.reservoir_limit = c.limit;
        r.ResvSize = c.resv;
        side_info si;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) si.granules[gr][ch].part2_3_length = c.before[gr][ch];
        }
        reservoir_end_frame(r, si, c.granule_bits, c.channels);
        EXPECT_EQ(r.ResvSize, c.resv_after) << c.name;
        EXPECT_EQ(r.ResvSize % 8, 0) << c.name;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                // Every granule ends where its code words end.
                EXPECT_EQ(si.granules[gr][ch].part2_3_length, c.before[gr][ch])
                    << c.name << " gr " << gr << " ch " << ch;
            }
        }
        EXPECT_EQ(si.drain_bits, c.drain) << c.name;
    }
}

}  // namespace
}  // namespace quaver
