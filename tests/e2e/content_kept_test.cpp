// Content that the rate control once threw away, decoded by libmpg123 and
// compared with the input at the place it belongs: a loud short-block signal at
// the lowest bitrate, granule by granule, and quiet impulses in silence.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/encode_support.h"
#include "quantize/lowpass.h"
#include "support/decoders.h"
#include "support/signals.h"

namespace quaver::e2e {
namespace {

constexpr int granule_samples = 576;

// Samples per channel by which the decoded audio lags the input with these
// settings: where a lone impulse comes back.
int decoded_delay(int channels, int rate, const std::vector<std::string>& options) {
    const std::size_t at = 10000;
    std::vector<std::int16_t> impulse(static_cast<std::size_t>(channels) * 2 * at, 0);
    for (int ch = 0; ch < channels; ++ch)
        impulse[at * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = 16000;
    const encode_result r = encode_pcm(impulse, channels, rate, options);
    const support::decoded_audio d = support::decode_mpg123(r.stream);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < d.samples.size(); ++i) {
        if (std::abs(d.samples[i]) > std::abs(d.samples[peak])) peak = i;
    }
    return static_cast<int>(peak / static_cast<std::size_t>(channels)) - static_cast<int>(at);
}

// Level in dB relative to full scale of `length` samples of one channel from `first` on.
double level_db(const std::vector<std::int16_t>& samples, int channels, int channel,
                std::size_t first, std::size_t length) {
    double sum = 0.0;
    for (std::size_t i = first; i < first + length; ++i) {
        const double v =
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] /
            32768.0;
        sum += v * v;
    }
    return 10.0 * std::log10(sum / static_cast<double>(length) + 1e-20);
}

// Half a second of +-1 LSB dither, then a second of a loud square with a period
// of 8 samples (5512.5 Hz and its odd harmonics), at 32 kbit/s: the attack
// switches to short blocks, whose granules once paid for all 288 pairs and were
// coded with part2_3_length 0, decoding at -50 dB. Every granule of the square
// must keep the level that the bitrate's low-pass (7.5 kHz) leaves it: its
// fundamental. (The square was once of 6 samples, 7350 Hz, which now lies in
// the low-pass's taper; at 0.7 of full scale the fundamental does not clip.)
TEST(ContentKept, ASquareAfterDitherKeepsItsLevelInEveryShortAndLongGranule) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const int rate = 44100;
    const int channels = 2;
    const std::vector<std::string> options = {"-b", "32", "-q", "100"};
    const std::size_t dither_length = rate / 2;
    const std::size_t square_length = rate;
    std::vector<std::int16_t> input =
        support::make_noise({channels, rate, dither_length}, 1.5 / 32767.0, 5);
    for (std::size_t i = 0; i < square_length; ++i) {
        const std::int16_t v = i % 8 < 4 ? 22937 : -22937;
        input.insert(input.end(), channels, v);
    }
    const encode_result r = encode_pcm(input, channels, rate, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const support::decoded_audio d = support::decode_mpg123(r.stream);
    ASSERT_TRUE(d.clean()) << testing::PrintToString(d.problems);
    const int delay = decoded_delay(channels, rate, options);
    ASSERT_GT(delay, 0);
    const std::vector<std::int16_t> kept = support::lowpassed(
        input, channels, rate, lowpass_cutoff_hz(32, channels, rate), lowpass_taper_hz);
    // From the granule in which the square starts to the last whole one.
    const std::size_t first = dither_length / granule_samples;
    const std::size_t last = (dither_length + square_length) / granule_samples;
    double worst = 0.0;
    for (std::size_t g = first; g < last; ++g) {
        const std::size_t at = g * granule_samples;
        if (at + static_cast<std::size_t>(delay) + granule_samples > d.samples_per_channel()) break;
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(testing::Message() << "granule " << g << " channel " << ch);
            const double in = level_db(kept, channels, ch, at, granule_samples);
            const double out = level_db(d.samples, channels, ch,
                                        at + static_cast<std::size_t>(delay), granule_samples);
            worst = std::min(worst, out - in);
            EXPECT_GE(out, in - 4.0);
            EXPECT_LE(out, in + 1.0);
        }
    }
    std::printf("[ level ] square after dither, 32 kbit/s: worst granule %.1f dB\n", worst);
}

// Single-sample impulses of 1, 2, 8 and 32 LSB (256 at 32 and 40 kbit/s), each after half a second
// of silence and at another place within its granule, mono 44.1 kHz at q 100 and q 0: each comes
// back at its place, with its sign and about its size. The step search starts at a step from the
// spectral flatness, which is the same for every level, and once went only up from it: impulses of
// 8 LSB decoded as silence at every bitrate and the granule's bits became stuffing. The flat
// spectrum of an impulse of 1 or 2 LSB takes more than the budget of 32 to 64
// kbit/s (its perceptual entropy is about 0, so the reservoir adds little): there
// it decodes weakened and not always at its place, and is left out. So are
// those of 8 and 32 LSB at 32 and 40 kbit/s: at the playback level of the
// threshold in quiet their energy lies under it in every partition (entropy
// about 0 again), and the mean budget of those rates does not carry their flat
// spectrum; an impulse of 256 LSB stands for them there. Up to 112 kbit/s the
// bitrate's low-pass narrows the impulse and lowers its peak: the size
// expected is that of the impulse as the low-pass leaves it.
TEST(ContentKept, QuietImpulsesInSilenceDecodeAtTheirPlace) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const int rate = 44100;
    const std::size_t spacing = rate / 2;
    // 0, 131, 300 and 517 samples past the start of a granule.
    const std::size_t first = spacing / granule_samples * granule_samples + granule_samples;
    const std::array<std::size_t, 4> places = {
        first, first + spacing + 131, first + 2 * spacing + 300, first + 3 * spacing + 517};
    const int delay = decoded_delay(1, rate, {});
    ASSERT_GT(delay, 0);
    for (const int kbps : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}) {
        for (const int quality : {100, 0}) {
            for (const int amplitude : {1, 2, 8, 32, 256}) {
                if (amplitude < 8 && kbps < 80) continue;
                if ((amplitude < 256) != (kbps >= 48)) continue;
                SCOPED_TRACE(testing::Message()
                             << kbps << " kbit/s, q " << quality << ", " << amplitude << " LSB");
                std::vector<std::int16_t> input(places.back() + spacing, 0);
                for (std::size_t k = 0; k < places.size(); ++k) {
                    input[places[k]] =
                        static_cast<std::int16_t>(k % 2 == 0 ? amplitude : -amplitude);
                }
                const encode_result r = encode_pcm(
                    input, 1, rate, {"-b", std::to_string(kbps), "-q", std::to_string(quality)});
                std::vector<double> unit(4096, 0.0);
                unit[2048] = 1.0;
                const double kept_peak = support::lowpassed(
                    unit, 1, rate, lowpass_cutoff_hz(kbps, 1, rate), lowpass_taper_hz)[2048];
                ASSERT_EQ(r.status, 0) << r.err;
                const support::decoded_audio d = support::decode_mpg123(r.stream);
                ASSERT_TRUE(d.clean()) << testing::PrintToString(d.problems);
                for (std::size_t k = 0; k < places.size(); ++k) {
                    SCOPED_TRACE(testing::Message() << "impulse at " << places[k]);
                    // The largest decoded magnitude within 600 samples of the place.
                    const std::size_t at = places[k] + static_cast<std::size_t>(delay);
                    ASSERT_LT(at + 600, d.samples.size());
                    std::size_t peak = at - 600;
                    for (std::size_t i = at - 600; i <= at + 600; ++i) {
                        if (std::abs(d.samples[i]) > std::abs(d.samples[peak])) peak = i;
                    }
                    EXPECT_LE(peak > at ? peak - at : at - peak, 2u) << "peak at " << peak;
                    EXPECT_EQ(d.samples[peak] > 0, input[places[k]] > 0);
                    EXPECT_GE(std::abs(d.samples[peak]), std::max(1.0, kept_peak * amplitude / 2));
                    EXPECT_LE(std::abs(d.samples[peak]), 2 * amplitude);
                }
            }
        }
    }
}

}  // namespace
}  // namespace quaver::e2e
