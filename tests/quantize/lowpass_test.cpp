// The low-pass that follows the bitrate per channel: its table, its gains, and
// through the whole encoder and libmpg123 what it leaves of tones on either side
// of the cut-off.
#include "quantize/lowpass.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/encode_support.h"
#include "support/decoders.h"
#include "support/signals.h"

namespace quaver {
namespace {

TEST(Lowpass, CutoffFollowsTheBitratePerChannelAndStopsBelowNyquist) {
    struct cutoff_case {
        int kbps;
        int channels;
        int rate_hz;
        int cutoff_hz;
    };
    const std::vector<cutoff_case> cases = {
        {32, 2, 44100, 7500},   {64, 2, 44100, 11500},  {64, 1, 44100, 15500},
        {128, 2, 44100, 15500}, {192, 2, 44100, 18000}, {224, 2, 44100, 19500},
        {128, 1, 44100, 0},     {256, 2, 48000, 0},     {320, 1, 44100, 0},
        {160, 2, 32000, 0},     {112, 2, 32000, 14500}, {96, 1, 32000, 0},
    };
    for (const cutoff_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s " << c.channels << " ch " << c.rate_hz);
        EXPECT_EQ(lowpass_cutoff_hz(c.kbps, c.channels, c.rate_hz), c.cutoff_hz);
    }
}

TEST(Lowpass, GainsTaperByHalfACosineAndShortWindowsFollowTheirLines) {
    stream_params settings;
    settings.bitrate_kbps = 64;
    settings.channels = 2;
    settings.sample_rate = 44100;
    lowpass_state lp;
    lowpass_init(lp, settings);
    const double line_hz = 22050.0 / 576;
    // 11500 Hz is line 300.4, the taper starts at 10500 Hz (line 274.3).
    EXPECT_EQ(lp.long_from, 274);
    EXPECT_EQ(lp.short_from, 274 / 3);
    for (int i = 0; i < 576; ++i) {
        const double f = (i + 0.5) * line_hz;
        const double expected =
            f <= 10500.0   ? 1.0
            : f >= 11500.0 ? 0.0
                           : 0.5 * (1.0 + std::cos(std::numbers::pi * (f - 10500.0) / 1000.0));
        if (i >= lp.long_from) {
            EXPECT_NEAR(lp.long_gain[static_cast<std::size_t>(i)], expected, 1e-12) << i;
        } else {
            EXPECT_EQ(expected, 1.0) << i;
        }
    }
    granule_spectrum x{};
    x.fill(1.0);
    granule_info gi{};
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    apply_lowpass(lp, gi, x);
    for (int k = 0; k < 192; ++k) {
        const double f = (k + 0.5) * 3 * line_hz;
        for (int w = 0; w < 3; ++w) {
            const double g = x[static_cast<std::size_t>(3 * k + w)];
            if (f <= 10500.0) {
                EXPECT_EQ(g, 1.0) << k;
            } else if (f >= 11500.0) {
                EXPECT_EQ(g, 0.0) << k;
            }
        }
    }
    gi.block_type = 3;  // stop blocks are long
    x.fill(1.0);
    apply_lowpass(lp, gi, x);
    EXPECT_EQ(x[273], 1.0);
    EXPECT_EQ(x[301], 0.0);
    EXPECT_GT(x[280], 0.0);
    EXPECT_LT(x[280], 1.0);
}

// Level in dB of the component at `hz` of one channel, over whole periods of
// the middle second.
double tone_db(const std::vector<std::int16_t>& samples, int channels, int channel, int rate,
               double hz) {
    const std::size_t first = static_cast<std::size_t>(rate) / 2;
    const std::size_t length = static_cast<std::size_t>(rate);
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
        const double v = samples[(first + n) * static_cast<std::size_t>(channels) +
                                 static_cast<std::size_t>(channel)] /
                         32768.0;
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate;
        re += v * std::cos(phase);
        im += v * std::sin(phase);
    }
    const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(length);
    return 20.0 * std::log10(amplitude + 1e-12);
}

// Two tones of -12 dB each, one below the taper and one above the cut-off, in
// both channels: the one below comes back at its level, the one above is gone.
TEST(Lowpass, ToneAboveTheCutoffIsGoneAndToneBelowKept) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    struct tone_case {
        int kbps;
        int channels;
        int rate_hz;
        double below_hz;
        double above_hz;
        bool cut;  // whether the upper tone lies above the stream's cut-off
    };
    const std::vector<tone_case> cases = {
        {64, 2, 44100, 9000.0, 13000.0, true},   {128, 2, 44100, 14000.0, 17000.0, true},
        {64, 1, 48000, 14000.0, 17000.0, true},  {128, 1, 44100, 14000.0, 19500.0, false},
        {192, 2, 32000, 9000.0, 15000.0, false},
    };
    for (const tone_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s " << c.channels << " ch " << c.rate_hz);
        const support::signal_format f{1, c.rate_hz, 2 * static_cast<std::size_t>(c.rate_hz)};
        const std::vector<std::int16_t> one = support::make_chord(f, {c.below_hz, c.above_hz}, 0.5);
        std::vector<std::vector<std::int16_t>> parts(static_cast<std::size_t>(c.channels), one);
        const std::vector<std::int16_t> input = support::interleave(parts);
        const e2e::encode_result r =
            e2e::encode_pcm(input, c.channels, c.rate_hz, {"-b", std::to_string(c.kbps)});
        ASSERT_EQ(r.status, 0) << r.err;
        const support::decoded_audio d = support::decode_mpg123(r.stream);
        ASSERT_TRUE(d.clean());
        for (int ch = 0; ch < c.channels; ++ch) {
            const double in_below = tone_db(input, c.channels, ch, c.rate_hz, c.below_hz);
            const double in_above = tone_db(input, c.channels, ch, c.rate_hz, c.above_hz);
            // The decoded audio lags by the encoder's delay; over a second of a
            // steady tone that changes only the phase.
            const double out_below = tone_db(d.samples, c.channels, ch, c.rate_hz, c.below_hz);
            const double out_above = tone_db(d.samples, c.channels, ch, c.rate_hz, c.above_hz);
            EXPECT_NEAR(out_below, in_below, 1.0);
            if (c.cut) {
                EXPECT_LT(out_above, in_above - 50.0);
            } else {
                EXPECT_NEAR(out_above, in_above, 1.5);
            }
        }
    }
}

}  // namespace
}  // namespace quaver
