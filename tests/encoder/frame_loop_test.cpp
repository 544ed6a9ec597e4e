// Frame sizing: the padding decision, the bit budget of each frame and
// granule, the frame count and the frame loop's walk.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "common/stream_params.h"
#include "e2e/encode_support.h"
#include "encoder/encode_frames.h"
#include "support/frames.h"
#include "support/signals.h"

namespace quaver {
namespace {

// Checks the encoder's frame arithmetic from single decisions up to whole files. The padding and
// budget tests set up an account with start_frame_sizing, then call size_next_frame once per frame
// and in order, because each padding decision depends on the account the previous one left. The
// later tests turn a number of input samples into a number of frames, and the last encodes real
// files and compares that number with the console output and the written stream.
stream_params stream_settings(int bitrate_kbps, int sample_rate, int channels) {
    stream_params s;
    s.bitrate_kbps = bitrate_kbps;
    s.sample_rate = sample_rate;
    s.channels = channels;
    return s;
}

// The padding bits of the first count frames, as a string of '0' and '1'.
std::string padding_run(int bitrate_kbps, int sample_rate, int count) {
    stream_params s = stream_settings(bitrate_kbps, sample_rate, 2);
    frame_params f;
    // sizing carries the account from call to call; starting it afresh inside the loop would
    // repeat the first decision.
    frame_sizing sizing = start_frame_sizing(s, f);
    std::string bits;
    for (int i = 0; i < count; ++i) {
        size_next_frame(sizing, s, f);
        bits += f.padding_bit != 0 ? '1' : '0';
    }
    return bits;
}

TEST(FramePadding, SequencesFromTheFirstFrame) {
    struct padding_case {
        int bitrate_kbps;
        int sample_rate;
        std::string expected;
    };
    // At 44100 Hz a 128 kbit/s frame holds 128000 / 8 * 1152 / 44100 = 417.96 bytes, so nearly all
    // frames are padded and the first bare one is the 24th. At 48000 and 32000 Hz the listed rates
    // give whole bytes, such as 252 for 56 kbit/s, and no padding is due.
    const std::vector<padding_case> cases = {
        {128, 44100, std::string(23, '1') + "0"},
        {112, 44100, "1101110110"},
        {32, 44100, "01010101"},
        {128, 48000, "0000000000"},
        {56, 32000, "0000000000"},
        {320, 32000, "0000000000"},
    };
    for (const padding_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitrate_kbps << " kbit/s at " << c.sample_rate);
        EXPECT_EQ(padding_run(c.bitrate_kbps, c.sample_rate, static_cast<int>(c.expected.size())),
                  c.expected);
    }
}

// The reservoir's limit comes from the frame after the one being encoded.
TEST(FramePadding, NextFrameBitsAreTheNextDecision) {
    for (const int kbps : {32, 112, 128, 192, 320}) {
        SCOPED_TRACE(kbps);
        stream_params s = stream_settings(kbps, 44100, 2);
        frame_params f;
        frame_sizing sizing = start_frame_sizing(s, f);
        // One frame is sized ahead of the loop so that f holds a forecast on the first pass.
        size_next_frame(sizing, s, f);
        for (int frame = 0; frame < 200; ++frame) {
            const int foreseen = f.next_frame_bits;
            size_next_frame(sizing, s, f);
            EXPECT_EQ(f.frame_bits, foreseen) << "frame " << frame;
        }
    }
}

TEST(FramePadding, EqualityPads) {
    // A half byte is exact in binary, so the account meets its bound exactly.
    stream_params s = stream_settings(128, 44100, 2);
    frame_params f;
    start_frame_sizing(s, f);
    // Set by hand in place of the account start_frame_sizing returns. Half a byte is due per
    // frame, so padding alternates, and the leading '1' pins the tie to padding.
    frame_sizing sizing{100, 0.5, -0.5, side_info_bits_stereo};
    std::string bits;
    for (int i = 0; i < 6; ++i) {
        size_next_frame(sizing, s, f);
        bits += f.padding_bit != 0 ? '1' : '0';
    }
    EXPECT_EQ(bits, "101010");
}

TEST(FramePadding, PaddedShareFollowsTheFractionalByte) {
    const int frames = 20000;
    for (const int kbps : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}) {
        SCOPED_TRACE(kbps);
        stream_params s = stream_settings(kbps, 44100, 2);
        frame_params f;
        frame_sizing sizing = start_frame_sizing(s, f);
        // A frame holds kbps * 160 / 49 bytes, which is not whole for these rates; 128 leaves
        // 47/49 of a byte.
        ASSERT_GT(sizing.byte_fraction, 0.0);
        int padded = 0;
        long long bytes = 0;
        for (int i = 0; i < frames; ++i) {
            size_next_frame(sizing, s, f);
            padded += f.padding_bit;
            bytes += f.frame_bits / 8;
        }
        // The running account never drifts by a whole byte from the exact share.
        EXPECT_LE(std::fabs(padded - frames * sizing.byte_fraction), 1.0);
        // Covers the whole bytes as well as the padding: 128 kbit/s over 20000 frames comes to
        // about 8359183.7 bytes.
        const double exact_bytes = kbps * 1000.0 / 8 * 1152 / 44100 * frames;
        EXPECT_LE(std::fabs(static_cast<double>(bytes) - exact_bytes), 1.0);
    }
}

TEST(FrameBudget, FrameAndGranuleBits) {
    struct budget_case {
        int bitrate_kbps;
        int sample_rate;
        int channels;
        int padding_bit;
        int frame_bits;
        int granule_bits;
    };
    // Granule bits are what remains after a 32-bit header and the side information, 256 bits for
    // stereo or 136 for mono, halved between two granules: (3344 - 32 - 256) / 2 = 1528.
    const std::vector<budget_case> cases = {
        {128, 44100, 2, 1, 3344, 1528}, {128, 44100, 2, 0, 3336, 1524},
        {128, 44100, 1, 1, 3344, 1588}, {128, 44100, 1, 0, 3336, 1584},
        {128, 48000, 2, 0, 3072, 1392}, {56, 32000, 2, 0, 2016, 864},
        {32, 44100, 1, 0, 832, 332},    {32, 44100, 1, 1, 840, 336},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitrate_kbps << "/" << c.sample_rate << "/"
                                        << c.channels << " pad " << c.padding_bit);
        stream_params s = stream_settings(c.bitrate_kbps, c.sample_rate, c.channels);
        frame_params f;
        frame_sizing sizing = start_frame_sizing(s, f);
        int granule_bits = 0;
        bool found = false;
        // Frames are sized until one has the wanted padding bit, and granule_bits then belongs to
        // that frame. At 128 kbit/s and 44100 Hz two frames in 49 go unpadded, so 100 tries are
        // enough.
        for (int i = 0; i < 100 && !found; ++i) {
            granule_bits = size_next_frame(sizing, s, f);
            found = f.padding_bit == c.padding_bit;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(f.frame_bits, c.frame_bits);
        EXPECT_EQ(granule_bits, c.granule_bits);
    }
}

// Input sample n decodes as sample n + encoder_delay_samples: the last one must
// lie inside the last frame, and a stream has at least two frames.
TEST(FrameBudget, FrameCountCarriesTheLastSampleThroughTheDelay) {
    constexpr std::int64_t delay = encoder_delay_samples;
    // With 2 * 1152 - delay samples, input and delay exactly fill two frames, and one more sample
    // opens a third. Empty input is exempt from the two-frame floor.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {0, 0},
        {1, 2},
        {2 * 1152 - delay, 2},
        {2 * 1152 - delay + 1, 3},
        {1152 * 383 - delay, 383},
        {1152 * 383 - delay + 1, 384},
        {1152 * std::int64_t{651042} - delay + 1, 651043}};
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(frames_for_samples(samples), frames) << samples;
    }
}

TEST(FrameLoop, WalksEveryFrameOfTheInput) {
    struct walk_case {
        int channels;
        std::size_t sample_pairs;
    };
    // Around the lengths where the delay's carry or the two-frame floor adds a frame.
    constexpr std::size_t delay = encoder_delay_samples;
    const std::vector<walk_case> cases = {
        {2, 1},        {2, 1152}, {2, 2 * 1152 - delay},    {2, 2 * 1152 - delay + 1},
        {2, 3 * 1152}, {1, 1152}, {1, 4 * 1152 - delay + 1}};
    const testing_support::scratch_dir dir;
    for (const walk_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.sample_pairs);
        // sample_pairs counts samples per channel, so the interleaved data needs it times the
        // channel count.
        const std::string in = dir.write(
            "in.wav",
            testing_support::wave_file(c.channels, 44100,
                                       testing_support::test_samples(c.sample_pairs * c.channels)));
        testing_support::console_result r =
            testing_support::run_in_process({in, (dir.path() / "out.mp3").string()});
        EXPECT_EQ(r.status, 0);
        int lines = 0;
        // Resuming one character on keeps the same report from being counted twice.
        for (std::size_t at = r.out.find("\r[Frame"); at != std::string::npos;
             at = r.out.find("\r[Frame", at + 1)) {
            ++lines;
        }
        const int frames = e2e::expected_frames(c.sample_pairs);
        EXPECT_EQ(lines, frames);
        char last[64];
        std::snprintf(last, sizeof last, "\r[Frame %6d of %6d] (100.00%%) Finished", frames,
                      frames);
        EXPECT_NE(r.out.find(last), std::string::npos) << r.out;
        // The console shows only what the loop reported; scanning the output confirms that as many
        // frames reached the file.
        const support::frame_scan scan =
            support::scan_frames(support::read_file((dir.path() / "out.mp3").string()));
        EXPECT_EQ(scan.problem, "");
        EXPECT_EQ(static_cast<int>(scan.frames.size()), frames);
    }
}

}  // namespace
}  // namespace quaver
