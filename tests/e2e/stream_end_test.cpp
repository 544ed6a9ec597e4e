// The end of the audio: every input sample, however short the input, comes
// back from libmpg123 and ffmpeg encoder_delay_samples later, and a click on
// the very last input sample is heard at its place. Input lengths sit around
// the edges of the frame count: a single sample, the lengths where the delay
// carries into a further frame or the two-frame floor decides, whole frames,
// and a few seconds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/encode_support.h"
#include "quantize/lowpass.h"
#include "support/decoders.h"
#include "support/signals.h"
#include "support/snr.h"

namespace quaver::e2e {
namespace {

using support::signal_format;

// 0 stands for three seconds at the case's rate.
constexpr std::size_t few_seconds = 0;
constexpr double click_amplitude = 0.8;

std::size_t length_of(std::size_t length, int rate) {
    return length == few_seconds ? 3 * static_cast<std::size_t>(rate) : length;
}

// Cosines, so that even a single sample carries the tone's full level; stereo
// channels differ in frequency.
std::vector<std::int16_t> tone(int channels, int rate, std::size_t length) {
    std::vector<std::vector<std::int16_t>> parts;
    for (int ch = 0; ch < channels; ++ch) {
        parts.push_back(
            support::make_sine({1, rate, length}, ch == 0 ? 1000.0 : 1500.0, 0.5, std::acos(0.0)));
    }
    return support::interleave(parts);
}

// Silence with one click on the last sample: positive on the left, negative on
// the right, so that a swap of the channels shows too.
std::vector<std::int16_t> last_sample_click(int channels, std::size_t length) {
    std::vector<std::int16_t> samples(length * static_cast<std::size_t>(channels), 0);
    for (int ch = 0; ch < channels; ++ch) {
        const double level = (ch == 0 ? 1.0 : -1.0) * click_amplitude * 32767.0;
        samples[(length - 1) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
            static_cast<std::int16_t>(std::lround(level));
    }
    return samples;
}

struct decoded_by {
    const char* decoder;
    support::decoded_audio audio;
};

// The stream decoded by libmpg123 (where linked) and by ffmpeg, each checked
// for a clean decode of exactly the expected frames.
std::vector<decoded_by> decode_both(const std::vector<std::uint8_t>& stream, int frames) {
    std::vector<decoded_by> out;
    if (support::decoder_libraries_linked()) {
        out.push_back({"libmpg123", support::decode_mpg123(stream)});
    }
    const support::ffmpeg_result ff = support::decode_ffmpeg(stream);
    EXPECT_EQ(ff.exit_status, 0) << ff.messages;
    out.push_back({"ffmpeg", ff.audio});
    for (const decoded_by& d : out) {
        EXPECT_TRUE(d.audio.clean())
            << d.decoder << ": " << testing::PrintToString(d.audio.problems);
        EXPECT_EQ(d.audio.frames, frames) << d.decoder;
    }
    return out;
}

// Floors of the SNR of the delayed decoded tone over the whole input, 3 dB below
// the lowest this encoder measures over the three rates: short bursts start and
// stop abruptly, which costs the coder most.
double tone_floor_db(std::size_t length, int channels) {
    if (length < 1151) return channels == 1 ? 17.0 : 10.0;
    if (length <= 1153) return channels == 1 ? 38.5 : 27.0;
    return channels == 1 ? 63.0 : 39.0;
}

using end_case = std::tuple<int, int, std::size_t>;  // rate, channels, input length

class InputEnd : public testing::TestWithParam<end_case> {};

TEST_P(InputEnd, EveryInputSampleDecodesAfterTheDelay) {
    const auto [rate, channels, length_code] = GetParam();
    const std::size_t length = length_of(length_code, rate);
    const std::vector<std::int16_t> input = tone(channels, rate, length);
    const encode_result r = encode_pcm(input, channels, rate);
    ASSERT_EQ(r.status, 0) << r.err;
    const int frames = expected_frames(length);
    // Against what the low-pass of the default 128 kbit/s leaves of the input.
    const std::vector<std::int16_t> kept = support::lowpassed(
        input, channels, rate, lowpass_cutoff_hz(128, channels, rate), lowpass_taper_hz);
    for (const decoded_by& d : decode_both(r.stream, frames)) {
        SCOPED_TRACE(d.decoder);
        ASSERT_EQ(d.audio.channels, channels);
        // Every input sample has its decoded sample.
        EXPECT_GE(d.audio.samples_per_channel(), length + encoder_delay_samples);
        const support::snr_result snr =
            support::snr_at(kept, d.audio.samples, channels, encoder_delay_samples);
        EXPECT_EQ(snr.compared, length);
        std::printf("[ end ] %5d Hz %d ch %6zu samples %-9s %6.2f dB\n", rate, channels, length,
                    d.decoder, snr.snr_db);
        EXPECT_GE(snr.snr_db, tone_floor_db(length, channels));
    }
}

TEST_P(InputEnd, AClickOnTheLastSampleIsHeardAtItsPlace) {
    const auto [rate, channels, length_code] = GetParam();
    const std::size_t length = length_of(length_code, rate);
    const encode_result r = encode_pcm(last_sample_click(channels, length), channels, rate);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = length - 1 + encoder_delay_samples;
    for (const decoded_by& d : decode_both(r.stream, expected_frames(length))) {
        SCOPED_TRACE(d.decoder);
        ASSERT_EQ(d.audio.channels, channels);
        ASSERT_GT(d.audio.samples_per_channel(), at);
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            const std::vector<std::int16_t> decoded =
                support::channel_of(d.audio.samples, channels, ch);
            // The loudest decoded sample is the click, with its sign, at its place.
            std::size_t peak = 0;
            for (std::size_t i = 0; i < decoded.size(); ++i) {
                if (std::abs(decoded[i]) > std::abs(decoded[peak])) peak = i;
            }
            EXPECT_EQ(peak, at);
            const double level = decoded[peak] / 32767.0 * (ch == 0 ? 1.0 : -1.0);
            EXPECT_GE(level, 0.5 * click_amplitude);
            EXPECT_LE(level, 1.5 * click_amplitude);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, InputEnd,
    testing::Combine(testing::Values(32000, 44100, 48000), testing::Values(1, 2),
                     testing::Values(std::size_t{1}, std::size_t{95}, std::size_t{96},
                                     std::size_t{1151}, std::size_t{1152}, std::size_t{1153},
                                     few_seconds)),
    [](const testing::TestParamInfo<end_case>& param_info) {
        const std::size_t length = std::get<2>(param_info.param);
        return std::to_string(std::get<0>(param_info.param)) + "Hz_" +
               std::to_string(std::get<1>(param_info.param)) + "ch_" +
               (length == few_seconds ? std::string("3s") : std::to_string(length));
    });

}  // namespace
}  // namespace quaver::e2e
