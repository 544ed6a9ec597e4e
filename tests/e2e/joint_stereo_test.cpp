// Joint stereo (-m j) against real decoders on awkward stereo: unrelated
// channels, L = R, near-mono, anti-phase, one channel silent, one much quieter.
// Every stream must mark every frame joint stereo, decode without a complaint
// in libmpg123, strict libmad and ffmpeg with its buffer and bit stream checks,
// the three decoders must agree, every granule must end at its part2_3_length,
// and the decoded channels must keep what the input's channels have in common:
// a silent channel stays digital zero, L = R stays L = R.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/encode_support.h"
#include "encoder/encode_frames.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/granules.h"
#include "support/signals.h"
#include "support/snr.h"

namespace quaver::e2e {
namespace {

using support::signal_format;
using samples = std::vector<std::int16_t>;

enum class pair_kind {
    unrelated,
    same,
    near_mono,
    anti_phase,
    left_only,
    right_only,
    right_quieter
};

const char* name_of(pair_kind k) {
    switch (k) {
        case pair_kind::unrelated:
            return "unrelated";
        case pair_kind::same:
            return "same";
        case pair_kind::near_mono:
            return "near_mono";
        case pair_kind::anti_phase:
            return "anti_phase";
        case pair_kind::left_only:
            return "left_only";
        case pair_kind::right_only:
            return "right_only";
        case pair_kind::right_quieter:
            return "right_quieter";
    }
    return "?";
}

constexpr int rate_hz = 44100;
const signal_format one_channel{1, rate_hz, rate_hz * 3 / 2};  // 1.5 s

// A chord with a rhythmic envelope and a little noise, as music has.
samples music(const std::vector<double>& chord_hz, std::uint64_t seed) {
    samples chord = support::make_chord(one_channel, chord_hz, 0.5);
    const samples noise = support::make_noise(one_channel, 0.03, seed);
    for (std::size_t i = 0; i < chord.size(); ++i) {
        const double beat = static_cast<double>(i % (rate_hz / 4)) / (rate_hz / 4.0);
        chord[i] =
            static_cast<std::int16_t>(std::lround(chord[i] * std::exp(-3.0 * beat)) + noise[i]);
    }
    return chord;
}

samples scaled(const samples& x, double gain) {
    samples y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = static_cast<std::int16_t>(std::lround(x[i] * gain));
    }
    return y;
}

samples added(const samples& a, const samples& b) {
    samples y(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        y[i] = static_cast<std::int16_t>(a[i] + b[i]);
    }
    return y;
}

// Left and right of each case.
std::vector<samples> make_pair(pair_kind kind) {
    const samples a = music({220, 277.2, 329.6, 440, 880}, 11);
    const samples silence(a.size(), 0);
    switch (kind) {
        case pair_kind::unrelated:
            return {a, music({196, 246.9, 293.7, 392, 1175}, 12)};
        case pair_kind::same:
            return {a, a};
        case pair_kind::near_mono:
            return {a, added(scaled(a, 0.9), support::make_noise(one_channel, 0.005, 13))};
        case pair_kind::anti_phase:
            return {a, scaled(a, -1.0)};
        case pair_kind::left_only:
            return {a, silence};
        case pair_kind::right_only:
            return {silence, a};
        case pair_kind::right_quieter:
            return {a, scaled(music({233, 311, 415}, 14), 0.03)};
    }
    return {};
}

// Lowest ratio in dB of one decoded channel to its input at the encoder's delay.
double channel_snr(const samples& input, const samples& decoded, int channel) {
    return support::snr_at(input, decoded, 2, encoder_delay_samples, channel).snr_db;
}

using joint_case = std::tuple<pair_kind, int>;  // pair, kbit/s

class JointStereo : public testing::TestWithParam<joint_case> {};

TEST_P(JointStereo, DecodesCleanlyAlikeInEveryDecoderAndKeepsTheChannels) {
    const auto [kind, kbps] = GetParam();
    const std::vector<samples> channels = make_pair(kind);
    const samples input = support::interleave(channels);
    const encode_result r = encode_pcm(input, 2, rate_hz, {"-m", "j", "-b", std::to_string(kbps)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("j-stereo"), std::string::npos);
    const int frames = expected_frames(channels[0].size());

    const support::frame_scan scan = support::scan_frames(r.stream);
    EXPECT_EQ(scan.problem, "");
    ASSERT_EQ(static_cast<int>(scan.frames.size()), frames);
    EXPECT_EQ(support::largest_buffer_excess(scan), 0);
    int mid_side_frames = 0;
    for (const support::frame_header& h : scan.frames) {
        EXPECT_EQ(h.mode, 1);
        EXPECT_EQ(h.mode_extension & 1, 0);  // never intensity stereo
        if (h.mode_extension == 2) ++mid_side_frames;
    }
    const support::granule_check granules = support::check_granules(r.stream);
    EXPECT_EQ(granules.problems, std::vector<std::string>{});
    EXPECT_EQ(granules.granules, frames * 4);

    const support::ffmpeg_result ff =
        support::decode_ffmpeg(r.stream, {"-err_detect", "+buffer+bitstream"});
    EXPECT_EQ(ff.exit_status, 0);
    EXPECT_EQ(ff.messages, "");

    QUAVER_NEEDS_DECODER_LIBRARIES();
    const support::decoded_audio mpg = support::decode_mpg123(r.stream);
    EXPECT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
    ASSERT_EQ(mpg.channels, 2);
    EXPECT_EQ(mpg.frames, frames);
    const support::decoded_audio mad = support::decode_mad(r.stream);
    EXPECT_TRUE(mad.clean()) << testing::PrintToString(mad.problems);
    // The decoders agree to their own rounding (a mid/side frame whose channels
    // had different block types left two decoders 15 to 18 dB apart).
    const double mad_agreement = support::snr_at(mpg.samples, mad.samples, 2, 0).snr_db;
    const double ffmpeg_agreement = support::snr_at(mpg.samples, ff.audio.samples, 2, 0).snr_db;
    EXPECT_GE(mad_agreement, 85.0);
    EXPECT_GE(ffmpeg_agreement, 85.0);

    const double snr_left = channel_snr(input, mpg.samples, 0);
    const double snr_right = channel_snr(input, mpg.samples, 1);
    std::printf(
        "[ joint ] %-13s %3d kbit/s  M/S %3d of %3d frames  L %6.2f dB  R %6.2f dB  "
        "decoders %.1f / %.1f dB\n",
        name_of(kind), kbps, mid_side_frames, frames, snr_left, snr_right, mad_agreement,
        ffmpeg_agreement);

    const auto left = support::channel_of(mpg.samples, 2, 0);
    const auto right = support::channel_of(mpg.samples, 2, 1);
    const auto all_zero = [](const samples& x) {
        for (const std::int16_t v : x) {
            if (v != 0) return false;
        }
        return true;
    };
    switch (kind) {
        case pair_kind::same:
            EXPECT_GE(mid_side_frames, frames / 2);
            EXPECT_EQ(left, right);
            break;
        case pair_kind::anti_phase: {
            EXPECT_GE(mid_side_frames, frames / 2);
            int largest_sum = 0;
            for (std::size_t i = 0; i < left.size(); ++i) {
                largest_sum = std::max(largest_sum, std::abs(left[i] + right[i]));
            }
            EXPECT_LE(largest_sum, 1);
            break;
        }
        case pair_kind::near_mono:
            EXPECT_GE(mid_side_frames, frames / 2);
            break;
        case pair_kind::left_only:
        case pair_kind::right_only: {
            // The silent channel is digital zero in every decoder.
            const int silent = kind == pair_kind::left_only ? 1 : 0;
            EXPECT_EQ(mid_side_frames, 0);
            EXPECT_TRUE(all_zero(silent == 0 ? left : right));
            EXPECT_TRUE(all_zero(support::channel_of(mad.samples, 2, silent)));
            EXPECT_TRUE(all_zero(support::channel_of(ff.audio.samples, 2, silent)));
            break;
        }
        case pair_kind::right_quieter:
            // Mid/side would put the loud channel's noise into the quiet one.
            EXPECT_GE(snr_right, 8.0);
            break;
        case pair_kind::unrelated:
            break;
    }
    EXPECT_GE(std::min(snr_left, snr_right), kind == pair_kind::right_quieter ? 8.0 : 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, JointStereo,
    testing::Combine(testing::Values(pair_kind::unrelated, pair_kind::same, pair_kind::near_mono,
                                     pair_kind::anti_phase, pair_kind::left_only,
                                     pair_kind::right_only, pair_kind::right_quieter),
                     testing::Values(32, 64, 128, 192)),
    [](const testing::TestParamInfo<joint_case>& param_info) {
        return std::string(name_of(std::get<0>(param_info.param))) + "_" +
               std::to_string(std::get<1>(param_info.param)) + "k";
    });

}  // namespace
}  // namespace quaver::e2e
