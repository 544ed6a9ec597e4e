// The stress matrix: every sampling rate, every bitrate, mono and stereo and
// four quality values over signals that push the loops and the reservoir to
// their limits. Every run must end with status 0 and give a stream of exactly
// the expected frames, laid end to end, that a strict decoder takes without a
// single complaint.
//
// The test command runs the short form: a few frames per signal, strict libmad
// and libmpg123 in process on every run, ffmpeg -xerror on a spread subset.
// QUAVER_STRESS_LONG=1 runs the long form by hand: about two seconds per signal
// and ffmpeg on every run too.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/encode_support.h"
#include "stress/stress_signals.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/granules.h"

namespace quaver::stress {
namespace {

constexpr std::array<int, 14> bitrates_kbps = {32,  40,  48,  56,  64,  80,  96,
                                               112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 4> qualities = {0, 5, 30, 100};

bool long_form() {
    const char* v = std::getenv("QUAVER_STRESS_LONG");
    return v != nullptr && std::string_view(v) == "1";
}

// rate, channels, signal, joint stereo (-m j)
using stress_case = std::tuple<int, int, stress_signal, bool>;

class StressMatrix : public testing::TestWithParam<stress_case> {};

TEST_P(StressMatrix, EveryRunEndsWellAndDecodesStrictly) {
    const auto [rate, channels, signal, joint] = GetParam();
    const bool full = long_form();
    const std::vector<std::int16_t> input = make_stress_signal(signal, channels, rate, full);
    const int frames = e2e::expected_frames(input.size() / static_cast<std::size_t>(channels));
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    int runs = 0;
    int failed_runs = 0;
    for (std::size_t b = 0; b < bitrates_kbps.size(); ++b) {
        for (std::size_t qi = 0; qi < qualities.size(); ++qi) {
            const int kbps = bitrates_kbps[b];
            const int q = qualities[qi];
            SCOPED_TRACE(testing::Message() << kbps << " kbit/s, q " << q);
            const int failures_before = result.total_part_count();
            ++runs;
            const auto count_failure = [&] {
                if (result.total_part_count() != failures_before) ++failed_runs;
            };
            std::vector<std::string> options = {"-b", std::to_string(kbps), "-q",
                                                std::to_string(q)};
            if (joint) options.insert(options.end(), {"-m", "j"});
            const e2e::encode_result r = e2e::encode_pcm(input, channels, rate, options);
            if (r.status != 0) {
                ADD_FAILURE() << "status " << r.status << ": " << r.err;
                count_failure();
                continue;
            }

            const support::frame_scan scan = support::scan_frames(r.stream);
            EXPECT_EQ(scan.problem, "");
            EXPECT_EQ(static_cast<int>(scan.frames.size()), frames);
            EXPECT_EQ(scan.total_bytes, r.stream.size());
            // Every frame's main data behind it and the frame itself fit the decoder's buffer.
            EXPECT_EQ(support::largest_buffer_excess(scan), 0);
            for (const support::frame_header& h : scan.frames) {
                if (h.bitrate_kbps != kbps || h.sample_rate_hz != rate || h.channels != channels) {
                    ADD_FAILURE() << "frame header at byte " << h.offset << ": " << h.bitrate_kbps
                                  << " kbit/s, " << h.sample_rate_hz << " Hz, " << h.channels
                                  << " channels";
                    break;
                }
            }

            // Every granule's code words end exactly where its part2_3_length ends.
            const support::granule_check granules = support::check_granules(r.stream);
            EXPECT_EQ(granules.problems, std::vector<std::string>{});
            EXPECT_EQ(granules.granules, frames * 2 * channels);

            if (support::decoder_libraries_linked()) {
                const support::decoded_audio mad = support::decode_mad(r.stream);
                EXPECT_TRUE(mad.clean()) << testing::PrintToString(mad.problems);
                EXPECT_EQ(mad.frames, frames);

                const support::decoded_audio mpg = support::decode_mpg123(r.stream);
                EXPECT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
                EXPECT_EQ(mpg.frames, frames);
            }
            // ffmpeg runs as a process: in the short form on one quality per
            // bitrate, a different one from bitrate to bitrate.
            if (full || qi == b % qualities.size()) {
                const support::ffmpeg_result ff =
                    support::decode_ffmpeg(r.stream, {"-err_detect", "+buffer+bitstream"});
                EXPECT_EQ(ff.exit_status, 0) << ff.messages;
                EXPECT_TRUE(ff.audio.clean()) << testing::PrintToString(ff.audio.problems);
                EXPECT_EQ(ff.audio.frames, frames);
            }
            count_failure();
        }
    }
    std::printf("[ stress ] %d runs, %d of them failed\n", runs, failed_runs);
}

// The decoded peak of long inputs of varied pieces, against the input's. Coding
// noise may raise it: full-scale uniform noise (crest factor 1.7) decodes as
// noise of about the same power but Gaussian-like (crest factor near 4), some
// 2.5 times full scale even at 128 kbit/s, and a full-scale sweep near the top
// of the band about 3 times at 32 kbit/s. Four times is the margin. Stuffing
// bits that a decoder reads as count1 code words go far beyond it: an all-zero
// short block at global gain 249 decoded at 861 times full scale.
TEST(StressVaried, DecodedPeakStaysWithinFourTimesTheInputPeak) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    struct varied_case {
        int rate;
        int channels;
        int kbps;
        int quality;
        std::uint64_t seed;
    };
    const double seconds = long_form() ? 600.0 : 60.0;
    for (const varied_case& c :
         {varied_case{44100, 2, 32, 100, 1}, varied_case{44100, 2, 32, 0, 2},
          varied_case{48000, 2, 48, 100, 3}, varied_case{32000, 1, 32, 5, 4}}) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz, " << c.channels << " channels, " << c.kbps << " kbit/s, q "
                     << c.quality << ", seed " << c.seed);
        const std::vector<std::int16_t> input =
            make_varied_signal(c.channels, c.rate, seconds, c.seed);
        const e2e::encode_result r =
            e2e::encode_pcm(input, c.channels, c.rate,
                            {"-b", std::to_string(c.kbps), "-q", std::to_string(c.quality)});
        ASSERT_EQ(r.status, 0) << r.err;
        int input_peak = 0;
        for (const std::int16_t v : input) input_peak = std::max(input_peak, std::abs(int{v}));
        const support::decoded_audio mad = support::decode_mad(r.stream);
        EXPECT_TRUE(mad.clean()) << testing::PrintToString(mad.problems);
        const double peak = support::decoded_peak(r.stream);
        std::printf("[ stress ] varied input: decoded peak %.2f, input peak %.2f of full scale\n",
                    peak, input_peak / 32768.0);
        EXPECT_LE(peak, 4.0 * input_peak / 32768.0);
    }
}

std::string stress_case_name(const testing::TestParamInfo<stress_case>& param_info) {
    return std::to_string(std::get<0>(param_info.param)) + "Hz_" +
           std::to_string(std::get<1>(param_info.param)) + "ch_" +
           name_of(std::get<2>(param_info.param)) + (std::get<3>(param_info.param) ? "_joint" : "");
}

INSTANTIATE_TEST_SUITE_P(Stress, StressMatrix,
                         testing::Combine(testing::Values(32000, 44100, 48000),
                                          testing::Values(1, 2),
                                          testing::ValuesIn(all_stress_signals),
                                          testing::Values(false)),
                         stress_case_name);
// Joint stereo: mid/side frames at every bitrate, the lowest included, where
// the pair's budget split leaves the least to each channel (48 kHz has the
// smallest frames; 32 kHz, with the largest, is left out to save time).
INSTANTIATE_TEST_SUITE_P(StressJoint, StressMatrix,
                         testing::Combine(testing::Values(44100, 48000), testing::Values(2),
                                          testing::ValuesIn(all_stress_signals),
                                          testing::Values(true)),
                         stress_case_name);

}  // namespace
}  // namespace quaver::stress
