// Attacks coded as attacks: a click in silence and a roll of clicks must reach
// short blocks in the granule that holds each onset, behind a start block, and
// the decoded audio must stay quiet in the milliseconds before each click
// (pre-echo: quantization noise spread over a long window ahead of the attack).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encode_frames.h"
#include "e2e/encode_support.h"
#include "quantize/lowpass.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/signals.h"

namespace quaver::e2e {
namespace {

constexpr int rate_hz = 44100;
constexpr int pre_echo_span = 220;  // 5 ms at 44.1 kHz

// A castanet-like click from `onset` on: two damped resonances and a burst of
// fixed-seed noise, all gone within 30 ms.
void add_click(std::vector<double>& x, int onset, double peak) {
    std::uint64_t seed = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(onset);
    for (int i = 0; i < 1300 && onset + i < static_cast<int>(x.size()); ++i) {
        const double t = i / static_cast<double>(rate_hz);
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0;
        const double v = 0.5 * std::sin(2 * M_PI * 2300 * t) * std::exp(-t / 0.004) +
                         0.3 * std::sin(2 * M_PI * 3700 * t) * std::exp(-t / 0.003) +
                         0.4 * noise * std::exp(-t / 0.0015);
        x[static_cast<std::size_t>(onset + i)] += peak * v;
    }
}

std::vector<std::int16_t> to_pcm(const std::vector<double>& x) {
    std::vector<std::int16_t> pcm(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(x[i], -1.0, 1.0) * 32767.0));
    }
    return pcm;
}

// The granule whose middle 576 samples (the span its three short windows are
// centred on) hold input sample n: granule g is centred on input sample
// 576 (g - 1) - 240, one granule of look-ahead and the analysis filterbank's
// delay behind the frame's own samples.
int granule_holding(int n) { return (n + 240 + 288) / 576 + 1; }

// Energy of the coding noise (decoded minus input) in the 5 ms before `onset`,
// in dB relative to the input's energy in the 5 ms from it: the pre-echo (in
// silence the decoded energy itself; before a click that follows others, what
// the coding adds to the earlier clicks' decay).
double noise_before_db(const std::vector<std::int16_t>& input,
                       const std::vector<std::int16_t>& decoded, int onset) {
    double noise = 0.0;
    double click = 0.0;
    for (int i = 0; i < pre_echo_span; ++i) {
        const std::size_t t = static_cast<std::size_t>(onset - pre_echo_span + i);
        const double e = decoded[t + encoder_delay_samples] - input[t];
        const double x = input[static_cast<std::size_t>(onset + i)];
        noise += e * e;
        click += x * x;
    }
    return 10.0 * std::log10((noise + 1e-3) / click);
}

struct attack_case {
    const char* name;
    std::vector<int> onsets;
    int kbps;
};

TEST(Attacks, OnsetGranulesAreShortBehindAStartBlockAndPreEchoStaysLow) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    // 11410 lies where the model's window used to see the click one granule
    // before the transform's: the start block then held it. The roll's clicks
    // follow 12 and 17 ms apart.
    const std::vector<attack_case> cases = {
        {"click 128 kbit/s", {11410}, 128},
        {"click 64 kbit/s", {11410}, 64},
        {"roll 128 kbit/s", {11410, 11939, 12689}, 128},
        {"roll 64 kbit/s", {11410, 11939, 12689}, 64},
    };
    for (const attack_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x(44100, 0.0);
        for (const int onset : c.onsets) add_click(x, onset, 0.7);
        const std::vector<std::int16_t> input = to_pcm(x);
        const encode_result r = encode_pcm(input, 1, rate_hz, {"-b", std::to_string(c.kbps)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int> types = support::block_types(r.stream, 0);
        EXPECT_EQ(support::first_illegal_block(types), -1);

        // Every onset lies in a short granule; the first has a start block
        // before it. The roll's later clicks follow the first so closely that
        // the first keeps the model's thresholds high: the entropy misses them,
        // their energy does not.
        const int first = granule_holding(c.onsets.front());
        ASSERT_LT(granule_holding(c.onsets.back()) + 1, static_cast<int>(types.size()));
        EXPECT_EQ(types[static_cast<std::size_t>(first - 1)], 1);
        for (const int onset : c.onsets) {
            EXPECT_EQ(types[static_cast<std::size_t>(granule_holding(onset))], 2) << onset;
        }

        const support::decoded_audio mpg = support::decode_mpg123(r.stream);
        ASSERT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
        // Noise against what the bitrate's low-pass leaves of the input: the
        // taper's own ringing ahead of a click is no coding noise.
        const std::vector<std::int16_t> kept = support::lowpassed(
            input, 1, rate_hz, lowpass_cutoff_hz(c.kbps, 1, rate_hz), lowpass_taper_hz);
        std::printf("[ attack ] %-18s types around the first onset", c.name);
        for (int g = first - 2; g <= first + 3; ++g) {
            std::printf(" %d", types[static_cast<std::size_t>(g)]);
        }
        std::printf(", pre-echo of each onset");
        for (const int onset : c.onsets) {
            std::printf(" %.1f", noise_before_db(kept, mpg.samples, onset));
        }
        std::printf(" dB\n");
        // The first click, in silence: -30.6 dB at 128 kbit/s and -25.0 at 64
        // when the start block held it. The roll's third: -32.2 and -23.1 dB
        // coded long after a stop block.
        const double db = noise_before_db(kept, mpg.samples, c.onsets.front());
        EXPECT_LT(db, -42.0);
    }
}

// Ahead of an attack the reservoir holds bits for it: a steady chord in a
// little noise lets its long granules leave part of their grant unspent, and
// the short granules of a click that follows spend them. (Before this rule the
// granules spent their grant: main_data_begin 4..37 bytes over the chord;
// now about 410..430, and 130 bytes fewer after the click.)
TEST(Attacks, TheReservoirSavesAheadOfAClickAndTheShortBlocksSpendIt) {
    const int onset = 2 * rate_hz;
    const std::vector<std::int16_t> chord = support::make_chord(
        {1, rate_hz, static_cast<std::size_t>(3 * rate_hz)}, {220, 330, 440}, 0.3);
    std::vector<double> x(chord.size());
    const std::vector<std::int16_t> noise =
        support::make_noise({1, rate_hz, chord.size()}, 0.02, 9);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (chord[i] + noise[i]) / 32767.0;
    add_click(x, onset, 0.7);
    const std::vector<std::int16_t> input = to_pcm(x);
    const encode_result r = encode_pcm(input, 1, rate_hz, {"-b", "128"});
    ASSERT_EQ(r.status, 0) << r.err;
    const support::frame_scan scan = support::scan_frames(r.stream);
    ASSERT_EQ(scan.problem, "");
    EXPECT_EQ(support::largest_buffer_excess(scan), 0);
    const std::vector<int> types = support::block_types(r.stream, 0);
    const int first_short = granule_holding(onset);
    ASSERT_EQ(types[static_cast<std::size_t>(first_short)], 2);
    // Frames of two granules; main_data_begin is what the reservoir held when
    // the frame began.
    const auto held = [&](int granule) {
        return scan.frames[static_cast<std::size_t>(granule / 2)].main_data_begin;
    };
    std::printf("[ reservoir ] main_data_begin before the click %d bytes, after it %d\n",
                held(first_short - 2), held(first_short + 4));
    EXPECT_GE(held(first_short - 2), 250);
    EXPECT_LE(held(first_short + 4), held(first_short - 2) - 60);
}

// A castanet-like roll in mono: groups of two to five clicks 45 ms apart, 250
// to 550 ms between groups, digital silence between the clicks. At 64 kbit/s
// the granules between two clicks of a group switch from short to stop and
// start blocks, long windows that reach into the silence, where nothing masks
// their coding noise but the threshold in quiet and, right before a click, its
// pre-masking. The loudest 256 decoded samples between 700 and 110 samples
// before each click that follows silence, in dB against full scale, at q 0
// and q 100: -37.3 and -38.7 dB when the threshold in quiet was read 130 dB
// too low and set no floor of the allowed distortion (the loop then spent the
// granules' bits amplifying bands nobody hears); -44.0 with it, the outer
// loop's measure and the reservoir that saves for attacks.
TEST(Attacks, TheNoiseOfLongWindowsStaysOutOfTheSilenceBetweenTheClicksOfARoll) {
    std::vector<double> x(7 * rate_hz, 0.0);
    std::uint64_t seed = 12345;
    const auto uniform = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    int onset = rate_hz / 4;
    while (onset < 5 * rate_hz) {
        const int group = 2 + static_cast<int>(uniform() * 4.0);
        for (int g = 0; g < group; ++g) add_click(x, onset + g * 1985, 0.8);
        onset += group * 1985 + static_cast<int>((0.25 + 0.3 * uniform()) * rate_hz);
    }
    const std::vector<std::int16_t> input = to_pcm(x);
    for (const char* quality : {"0", "100"}) {
        SCOPED_TRACE(testing::Message() << "q " << quality);
        const encode_result r = encode_pcm(input, 1, rate_hz, {"-b", "64", "-q", quality});
        ASSERT_EQ(r.status, 0) << r.err;
        const support::decoded_audio mpg = support::decode_mpg123(r.stream);
        ASSERT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
        ASSERT_GE(mpg.samples.size(), input.size() + encoder_delay_samples);
        const auto level_db = [&](std::size_t from) {
            double e = 0.0;
            for (std::size_t i = from; i < from + 256; ++i) {
                const double v = mpg.samples[i + encoder_delay_samples] / 32768.0;
                e += v * v;
            }
            return 10.0 * std::log10(e / 256.0 + 1e-30);
        };
        // Every click after at least 400 zero input samples.
        int clicks = 0;
        double worst = -200.0;
        std::size_t zeros = 0;
        for (std::size_t t = 0; t < input.size(); ++t) {
            if (input[t] == 0) {
                ++zeros;
                continue;
            }
            if (zeros >= 400 && t >= 700) {
                ++clicks;
                const std::size_t from = t - std::min<std::size_t>(zeros - 64, 700);
                for (std::size_t w = from; w + 256 + 110 <= t; w += 32) {
                    worst = std::max(worst, level_db(w));
                }
            }
            zeros = 0;
        }
        std::printf(
            "[ attack ] castanet roll, 64 kbit/s q %s: loudest noise before %d clicks %.1f dBFS\n",
            quality, clicks, worst);
        EXPECT_GT(clicks, 30);
        EXPECT_LT(worst, -42.0);
        EXPECT_GT(worst, -60.0);  // not slack: raise the bound above as this improves
    }
}

}  // namespace
}  // namespace quaver::e2e
