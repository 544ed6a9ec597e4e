// The whole encoder against real decoders: every accepted sampling rate, mono
// and stereo, a spread of bitrates and signals that exercise long and short
// blocks. Each stream must decode without a single complaint in libmpg123, in
// strict libmad and in ffmpeg with its buffer and bit stream checks, have every
// granule's code words end where its part2_3_length ends, have exactly the
// expected frames laid end to end, and give back the input with a
// signal-to-noise ratio above a floor measured on this encoder (a wrong Huffman
// entry, a sign error or a misplaced short-block line drops it to a few dB).
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encode_frames.h"
#include "quantize/lowpass.h"
#include "e2e/encode_support.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/granules.h"
#include "support/signals.h"
#include "support/snr.h"

namespace quaver::e2e {
namespace {

using support::signal_format;

enum class signal_kind { tone, sweep, noise, clicks, music };

const char* name_of(signal_kind k) {
    switch (k) {
        case signal_kind::tone: return "tone";
        case signal_kind::sweep: return "sweep";
        case signal_kind::noise: return "noise";
        case signal_kind::clicks: return "clicks";
        case signal_kind::music: return "music";
    }
    return "?";
}

void PrintTo(signal_kind k, std::ostream* os) { *os << name_of(k); }

// 1.5 s of each signal; stereo channels differ so that a channel mix-up shows.
std::vector<std::int16_t> make_signal(signal_kind kind, int channels, int rate) {
    const signal_format mono{1, rate, static_cast<std::size_t>(rate) * 3 / 2};
    std::vector<std::vector<std::int16_t>> parts;
    for (int ch = 0; ch < channels; ++ch) {
        switch (kind) {
            case signal_kind::tone:
                parts.push_back(support::make_sine(mono, ch == 0 ? 1000.0 : 1500.0, 0.5));
                break;
            case signal_kind::sweep:
                parts.push_back(support::make_sweep(mono, ch == 0 ? 50.0 : 100.0, 0.45 * rate, 0.5));
                break;
            case signal_kind::noise:
                parts.push_back(support::make_noise(mono, 0.3, 7 + static_cast<std::uint64_t>(ch)));
                break;
            case signal_kind::clicks:
                parts.push_back(support::make_clicks(mono, ch == 0 ? 4410 : 3000, 0.8));
                break;
            case signal_kind::music: {
                // A chord with a rhythmic envelope and a little noise.
                std::vector<std::int16_t> chord = support::make_chord(
                    mono, ch == 0 ? std::vector<double>{220, 277.2, 329.6, 440, 880}
                                  : std::vector<double>{196, 246.9, 293.7, 392, 1175},
                    0.6);
                const std::vector<std::int16_t> noise =
                    support::make_noise(mono, 0.03, 11 + static_cast<std::uint64_t>(ch));
                for (std::size_t i = 0; i < chord.size(); ++i) {
                    const double beat = static_cast<double>(i % (rate / 4)) / (rate / 4.0);
                    const double envelope = std::exp(-4.0 * beat);
                    chord[i] = static_cast<std::int16_t>(std::lround(chord[i] * envelope) + noise[i]);
                }
                parts.push_back(chord);
                break;
            }
        }
    }
    return support::interleave(parts);
}

// Floors in dB by signal, channels and bitrate: 3 dB below the lowest ratio this
// encoder measures over the three sampling rates (a broken stream gives a few dB),
// against the input as the bitrate's low-pass leaves it.
// The ratio covers the whole input, its abrupt end included. The mono tone at
// 32 kbit/s starts at full level: with the model one granule ahead, that start
// is coded in short blocks, whose coarse frequency resolution at so few bits
// sets the whole signal's ratio (29.3 dB at 44.1 kHz, 42.2 before; the
// granules after the first two are as before).
double snr_floor(signal_kind kind, int channels, int kbps) {
    // clang-format off
    static const std::map<std::tuple<signal_kind, int, int>, double> floors = {
        {{signal_kind::tone, 1, 32}, 26.0}, {{signal_kind::tone, 1, 64}, 48.5}, {{signal_kind::tone, 1, 128}, 71.5}, {{signal_kind::tone, 1, 192}, 75.5}, {{signal_kind::tone, 1, 320}, 76.5},
        {{signal_kind::tone, 2, 32}, 14.0}, {{signal_kind::tone, 2, 64}, 20.0}, {{signal_kind::tone, 2, 128}, 49.0}, {{signal_kind::tone, 2, 192}, 66.0}, {{signal_kind::tone, 2, 320}, 66.5},
        {{signal_kind::sweep, 1, 32}, 19.0}, {{signal_kind::sweep, 1, 64}, 33.5}, {{signal_kind::sweep, 1, 128}, 65.0}, {{signal_kind::sweep, 1, 192}, 67.5}, {{signal_kind::sweep, 1, 320}, 67.5},
        {{signal_kind::sweep, 2, 32}, 4.5}, {{signal_kind::sweep, 2, 64}, 20.5}, {{signal_kind::sweep, 2, 128}, 34.5}, {{signal_kind::sweep, 2, 192}, 37.5}, {{signal_kind::sweep, 2, 320}, 51.5},
        {{signal_kind::noise, 1, 32}, -2.0}, {{signal_kind::noise, 1, 64}, 0.0}, {{signal_kind::noise, 1, 128}, 8.5}, {{signal_kind::noise, 1, 192}, 15.0}, {{signal_kind::noise, 1, 320}, 26.0},
        {{signal_kind::noise, 2, 32}, -3.0}, {{signal_kind::noise, 2, 64}, -2.0}, {{signal_kind::noise, 2, 128}, 0.0}, {{signal_kind::noise, 2, 192}, 4.5}, {{signal_kind::noise, 2, 320}, 11.5},
        {{signal_kind::music, 1, 32}, 7.5}, {{signal_kind::music, 1, 64}, 10.0}, {{signal_kind::music, 1, 128}, 20.0}, {{signal_kind::music, 1, 192}, 26.0}, {{signal_kind::music, 1, 320}, 37.0},
        {{signal_kind::music, 2, 32}, 5.0}, {{signal_kind::music, 2, 64}, 7.0}, {{signal_kind::music, 2, 128}, 10.0}, {{signal_kind::music, 2, 192}, 16.0}, {{signal_kind::music, 2, 320}, 23.0},
        {{signal_kind::clicks, 1, 32}, 2.0}, {{signal_kind::clicks, 1, 64}, 10.5}, {{signal_kind::clicks, 1, 128}, 17.5}, {{signal_kind::clicks, 1, 192}, 19.5}, {{signal_kind::clicks, 1, 320}, 20.0},
        {{signal_kind::clicks, 2, 32}, -2.0}, {{signal_kind::clicks, 2, 64}, 1.0}, {{signal_kind::clicks, 2, 128}, 6.5}, {{signal_kind::clicks, 2, 192}, 7.5}, {{signal_kind::clicks, 2, 320}, 3.0},
    };
    // clang-format on
    const auto it = floors.find({kind, channels, kbps});
    return it == floors.end() ? -100.0 : it->second;
}

using matrix_case = std::tuple<int, int, int, signal_kind>;  // rate, channels, kbps, signal

class EncodeDecode : public testing::TestWithParam<matrix_case> {};

TEST_P(EncodeDecode, DecodesCleanlyAndMatchesTheInput) {
    const auto [rate, channels, kbps, kind] = GetParam();
    const std::vector<std::int16_t> input = make_signal(kind, channels, rate);
    const encode_result r = encode_pcm(input, channels, rate, {"-b", std::to_string(kbps)});
    ASSERT_EQ(r.status, 0) << r.err;
    const int frames = expected_frames(input.size() / static_cast<std::size_t>(channels));

    const support::frame_scan scan = support::scan_frames(r.stream);
    EXPECT_EQ(scan.problem, "");
    EXPECT_EQ(static_cast<int>(scan.frames.size()), frames);
    EXPECT_EQ(scan.total_bytes, r.stream.size());
    // Every frame's main data behind it and the frame itself fit the decoder's buffer.
    EXPECT_EQ(support::largest_buffer_excess(scan), 0);
    if (!scan.frames.empty()) {
        EXPECT_EQ(scan.frames[0].main_data_begin, 0);
        EXPECT_EQ(scan.frames[0].channels, channels);
        EXPECT_EQ(scan.frames[0].bitrate_kbps, kbps);
        EXPECT_EQ(scan.frames[0].sample_rate_hz, rate);
    }

    // Every granule's code words end exactly where its part2_3_length ends.
    const support::granule_check granules = support::check_granules(r.stream);
    EXPECT_EQ(granules.problems, std::vector<std::string>{});
    EXPECT_EQ(granules.granules, frames * 2 * channels);
    const support::ffmpeg_result ff =
        support::decode_ffmpeg(r.stream, {"-err_detect", "+buffer+bitstream"});
    EXPECT_EQ(ff.exit_status, 0);
    EXPECT_EQ(ff.messages, "");

    QUAVER_NEEDS_DECODER_LIBRARIES();
    const support::decoded_audio mad = support::decode_mad(r.stream);
    EXPECT_TRUE(mad.clean()) << testing::PrintToString(mad.problems);
    EXPECT_EQ(mad.frames, frames);

    const support::decoded_audio mpg = support::decode_mpg123(r.stream);
    EXPECT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
    EXPECT_EQ(mpg.frames, frames);
    ASSERT_EQ(mpg.channels, channels);

    // Against what the bitrate's low-pass leaves of the input.
    const std::vector<std::int16_t> kept =
        support::lowpassed(input, channels, rate, lowpass_cutoff_hz(kbps, channels, rate),
                           lowpass_taper_hz);
    const support::snr_result snr = support::best_snr(
        kept, mpg.samples, channels, encoder_delay_samples - 24, encoder_delay_samples + 24);
    std::printf("[ snr ] %5d Hz %d ch %3d kbit/s %-6s %7.2f dB at delay %d\n", rate, channels, kbps,
                name_of(kind), snr.snr_db, snr.delay);
    EXPECT_GE(snr.snr_db, snr_floor(kind, channels, kbps));
    // The stated delay is the one the decoded audio shows.
    EXPECT_EQ(snr.delay, encoder_delay_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, EncodeDecode,
    testing::Combine(testing::Values(32000, 44100, 48000), testing::Values(1, 2),
                     testing::Values(32, 64, 128, 192, 320),
                     testing::Values(signal_kind::tone, signal_kind::sweep, signal_kind::noise,
                                     signal_kind::clicks, signal_kind::music)),
    [](const testing::TestParamInfo<matrix_case>& param_info) {
        return std::to_string(std::get<0>(param_info.param)) + "Hz_" +
               std::to_string(std::get<1>(param_info.param)) + "ch_" +
               std::to_string(std::get<2>(param_info.param)) + "k_" + name_of(std::get<3>(param_info.param));
    });

}  // namespace
}  // namespace quaver::e2e
