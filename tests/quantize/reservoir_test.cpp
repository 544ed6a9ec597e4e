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

TEST(Reservoir, GranuleBudget) {
    struct budget_case {
        const char* name;
        int limit;
        int resv;
        double pe;
        int granule_bits;
        int channels;
        int expected;
    };
    // With limit 4088, 80 % of it is 3270 bits; the stereo mean is 764.
    const std::vector<budget_case> cases = {
        {"no reservoir: the mean", 0, 0, 5000.0, 4032, 2, 2016},
        {"no reservoir: at most 4095", 0, 0, 0.0, 5676, 1, 4095},
        {"3.1 pe exceeds the mean by exactly 100", 4088, 1000, 278.71, 1528, 2, 764},
        {"by 101", 4088, 1000, 279.1, 1528, 2, 865},
        {"entropy share capped at 60 %", 4088, 1000, 2000.0, 1528, 2, 1364},
        {"fill above 80 % of the limit", 4088, 4000, 0.0, 1528, 2, 1494},
        {"entropy share covers the fill", 4088, 4000, 2000.0, 1528, 2, 3164},
        {"capped at 4095", 4088, 4000, 10000.0, 2000, 1, 4095},
    };
    for (const auto& c : cases) {
        reservoir_state r;
        r.reservoir_limit = c.limit;
        r.ResvSize = c.resv;
        EXPECT_EQ(reservoir_max_bits(r, side_info{}, c.pe, c.granule_bits, c.channels), c.expected)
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
