// Properties of whole encoded streams: byte-for-byte determinism, the quality
// switch, and golden hashes of fixed inputs that notice any change of output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "cli/process_runner.h"
#include "cli/run.h"
#include "common/error.h"
#include "encoder/encode_frames.h"
#include "e2e/encode_support.h"
#include "encoder/stage_profile.h"
#include "support/alloc_counter.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/signals.h"

namespace quaver::e2e {
namespace {

using support::signal_format;

std::vector<std::int16_t> music_like(int channels, int rate, double seconds) {
    const signal_format f{channels, rate, static_cast<std::size_t>(rate * seconds)};
    std::vector<std::int16_t> chord = support::make_chord(f, {220, 277.2, 329.6, 440, 1320}, 0.5);
    const std::vector<std::int16_t> clicks = support::make_clicks(f, static_cast<std::size_t>(rate / 2), 0.4);
    const std::vector<std::int16_t> noise = support::make_noise(f, 0.02, 3);
    for (std::size_t i = 0; i < chord.size(); ++i)
        chord[i] = static_cast<std::int16_t>(chord[i] + clicks[i] + noise[i]);
    return chord;
}

TEST(StreamBehaviour, SameInputGivesTheSameBytes) {
    const std::vector<std::int16_t> input = music_like(2, 44100, 1.0);
    const encode_result a = encode_pcm(input, 2, 44100);
    const encode_result b = encode_pcm(input, 2, 44100);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_FALSE(a.stream.empty());
    EXPECT_EQ(a.stream, b.stream);
}

TEST(StreamBehaviour, StandardInputGivesTheSameBytesAsANamedFile) {
    const std::vector<std::int16_t> input = music_like(2, 44100, 1.0);
    const std::vector<std::uint8_t> wave = support::wave_file_bytes(input, 2, 44100);
    support::temp_file in(".wav");
    support::temp_file out_file(".mp3");
    support::temp_file out_stdin(".mp3");
    support::write_file(in.path(), wave);
    const auto named = testing_support::run_quaver({in.path(), out_file.path()}, "");
    const auto piped = testing_support::run_quaver({"-", out_stdin.path()}, "",
                                                   std::string(wave.begin(), wave.end()));
    ASSERT_EQ(named.status, 0) << named.err;
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::uint8_t> a = support::read_file(out_file.path());
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, support::read_file(out_stdin.path()));
}

// A 13-byte chunk before the data: written with its pad byte, as RIFF requires,
// or without it, as some writers do, it holds back none of the audio.
TEST(StreamBehaviour, AnOddSizedChunkWithOrWithoutItsPadByteGivesTheSameBytes) {
    using testing_support::chunk;
    const std::vector<std::int16_t> input = music_like(2, 44100, 0.5);
    const std::string fmt = chunk("fmt ", testing_support::fmt_payload(1, 2, 44100, 16));
    const std::string data = chunk("data", testing_support::pcm_little_endian(input));
    const std::string list = chunk("LIST", std::string(13, 'L'));
    ASSERT_EQ(list.size(), 8u + 13u);
    const std::vector<std::pair<const char*, std::string>> layouts = {
        {"no chunk", fmt + data},
        {"padded", fmt + list + std::string(1, '\0') + data},
        {"unpadded", fmt + list + data},
    };
    std::vector<std::uint8_t> first;
    for (const auto& [name, body] : layouts) {
        SCOPED_TRACE(name);
        const std::string bytes = testing_support::riff(body);
        support::temp_file in(".wav");
        support::write_file(in.path(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        const encode_result r = encode_file(in.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.stream.empty());
        if (first.empty()) {
            first = r.stream;
        } else {
            EXPECT_EQ(r.stream, first);
        }
    }
}

// Two encoder contexts in one process share nothing: a whole run made in the
// middle of another (after its third frame) gives the bytes that each gives
// alone.
TEST(StreamBehaviour, ARunInsideAnotherGivesTheBytesOfSeparateRuns) {
    support::temp_file outer_in(".wav");
    support::temp_file inner_in(".wav");
    support::write_file(outer_in.path(),
                        support::wave_file_bytes(music_like(2, 44100, 0.5), 2, 44100));
    support::write_file(inner_in.path(),
                        support::wave_file_bytes(music_like(1, 32000, 0.5), 1, 32000));
    const std::vector<std::string> inner_options = {"-b", "48", "-q", "5"};
    const encode_result outer_alone = encode_file(outer_in.path());
    const encode_result inner_alone = encode_file(inner_in.path(), inner_options);
    ASSERT_EQ(outer_alone.status, 0) << outer_alone.err;
    ASSERT_EQ(inner_alone.status, 0) << inner_alone.err;

    support::temp_file outer_out(".mp3");
    encode_result inner_nested;
    stage_profile profile;
    profile.after_frame = [&](std::int64_t frame) {
        if (frame == 3) inner_nested = encode_file(inner_in.path(), inner_options);
    };
    const std::vector<std::string_view> args = {"quaver", outer_in.path(), outer_out.path()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run(args, out, err, &profile), 0) << err.str();
    ASSERT_EQ(inner_nested.status, 0) << inner_nested.err;
    EXPECT_EQ(support::read_file(outer_out.path()), outer_alone.stream);
    EXPECT_EQ(inner_nested.stream, inner_alone.stream);
}

TEST(StreamBehaviour, QualityOneHundredKeepsAllScalefactorsZero) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const std::vector<std::int16_t> input = music_like(2, 44100, 1.0);
    const encode_result fast = encode_pcm(input, 2, 44100, {"-q", "100"});
    const encode_result best = encode_pcm(input, 2, 44100, {"-q", "0"});
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(best.status, 0) << best.err;
    for (const encode_result* r : {&fast, &best}) {
        const support::decoded_audio mad = support::decode_mad(r->stream);
        EXPECT_TRUE(mad.clean()) << testing::PrintToString(mad.problems);
    }
    int shaped = 0;
    for (const support::granule_fields& g : support::read_granules(fast.stream)) {
        EXPECT_EQ(g.scalefac_compress, 0);
        EXPECT_EQ(g.preflag, 0);
    }
    for (const support::granule_fields& g : support::read_granules(best.stream))
        shaped += g.scalefac_compress != 0 ? 1 : 0;
    EXPECT_GT(shaped, 0);  // q = 0 shapes the noise with scalefactors
}

// Heap allocations made by one in-process run of the encoder on a WAVE file;
// the console output goes nowhere, so that no growing text buffer counts.
std::size_t allocations_of_run(const std::string& input, const std::vector<std::string>& options) {
    struct null_buffer : std::streambuf {
        int overflow(int c) override { return c; }
    } sink;
    std::ostream null_out(&sink);
    const support::temp_file output(".mp3");
    std::vector<std::string_view> args = {"quaver"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(input);
    args.push_back(output.path());
    const std::size_t before = support::allocation_count();
    int status = 0;
    try {
        status = run(args, null_out, null_out);
    } catch (const fatal_error& e) {
        status = e.status;
    }
    const std::size_t after = support::allocation_count();
    EXPECT_EQ(status, 0);
    return after - before;
}

TEST(StreamBehaviour, HeapAllocationsDoNotGrowWithInputLength) {
    struct length_case {
        const char* name;
        int channels;
        int rate;
        std::vector<std::string> options;
    };
    // 44.1 kHz stereo at the default rate; the deepest queue of waiting headers
    // (smallest frames); the longest frames with drain bits after the main data.
    const std::vector<length_case> cases = {
        {"stereo 44.1 kHz 128 kbit/s", 2, 44100, {}},
        {"stereo 48 kHz 32 kbit/s", 2, 48000, {"-b", "32"}},
        {"mono 32 kHz 320 kbit/s q 100", 1, 32000, {"-b", "320", "-q", "100"}},
    };
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> long_input = music_like(c.channels, c.rate, 20.0);
        const std::vector<std::int16_t> short_input(
            long_input.begin(),
            long_input.begin() + static_cast<std::ptrdiff_t>(long_input.size() / 10));
        const support::temp_file short_wave(".wav");
        const support::temp_file long_wave(".wav");
        support::write_file(short_wave.path(),
                            support::wave_file_bytes(short_input, c.channels, c.rate));
        support::write_file(long_wave.path(),
                            support::wave_file_bytes(long_input, c.channels, c.rate));
        const std::size_t short_run = allocations_of_run(short_wave.path(), c.options);
        const std::size_t long_run = allocations_of_run(long_wave.path(), c.options);
        EXPECT_GT(short_run, 0u);  // the counter sees the set-up
        EXPECT_EQ(long_run, short_run);
    }
}

// Golden FNV-1a 64 hashes of the output for fixed inputs. A change of any output
// bit changes them: update one only on purpose, saying why in the commit.
struct golden_case {
    const char* name;
    int channels;
    int rate;
    std::vector<std::string> options;
    std::uint64_t hash;
};

// A dense mix of chord, noise and drum-like bursts, soft-clipped, whose peak
// is `peak` of full scale.
std::vector<std::int16_t> loud_mix(int rate, double seconds, double peak) {
    const signal_format mono{1, rate, static_cast<std::size_t>(rate * seconds)};
    std::vector<std::vector<std::int16_t>> parts;
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<std::int16_t> chord = support::make_chord(
            mono, ch == 0 ? std::vector<double>{110, 220, 277.2, 329.6, 660, 1760}
                          : std::vector<double>{98, 196, 246.9, 293.7, 587, 2349},
            0.5);
        const std::vector<std::int16_t> noise =
            support::make_noise(mono, 0.08, 21 + static_cast<std::uint64_t>(ch));
        std::vector<double> x(chord.size());
        double largest = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double beat = static_cast<double>(i % (rate / 4)) / rate;  // seconds
            const double hit = std::exp(-beat / 0.03) * (i / (rate / 4) % 2 == 0 ? 1.0 : 0.6);
            const double v = (chord[i] + noise[i] * (0.3 + hit)) / 32768.0;
            x[i] = std::tanh(2.5 * v);
            largest = std::max(largest, std::fabs(x[i]));
        }
        std::vector<std::int16_t> pcm(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            pcm[i] = static_cast<std::int16_t>(std::lround(x[i] / largest * peak * 32767.0));
        }
        parts.push_back(pcm);
    }
    return support::interleave(parts);
}

// The outer loop once delivered its last pass, however bad: at q 0 a granule
// could come out louder than its input (4 dB louder and clipping was seen on
// loud music). A loud input that never reaches full scale decodes without a
// clipped sample, and no granule of it is more than 1 dB louder than the input.
TEST(StreamBehaviour, LoudInputDecodesNoLouderThanItIs) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const std::vector<std::int16_t> input = loud_mix(44100, 3.0, 0.8);
    for (const int kbps : {64, 128}) {
        SCOPED_TRACE(kbps);
        const encode_result r = encode_pcm(input, 2, 44100, {"-b", std::to_string(kbps)});
        ASSERT_EQ(r.status, 0) << r.err;
        const support::decoded_audio mpg = support::decode_mpg123(r.stream);
        ASSERT_TRUE(mpg.clean()) << testing::PrintToString(mpg.problems);
        int clipped = 0;
        for (const std::int16_t s : mpg.samples) clipped += s == 32767 || s == -32768 ? 1 : 0;
        double loudest_db = -100.0;
        const std::size_t frames = input.size() / 2;
        for (std::size_t start = 0; start + 576 <= frames; start += 576) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                double in = 0.0;
                double out = 0.0;
                for (std::size_t t = start; t < start + 576; ++t) {
                    const double x = input[2 * t + ch];
                    const double y = mpg.samples[2 * (t + encoder_delay_samples) + ch];
                    in += x * x;
                    out += y * y;
                }
                loudest_db = std::max(loudest_db, 10.0 * std::log10(out / in));
            }
        }
        std::printf("[ loud ] %d kbit/s: %d clipped samples, loudest granule %+.2f dB\n", kbps,
                    clipped, loudest_db);
        EXPECT_EQ(clipped, 0);
        EXPECT_LT(loudest_db, 1.0);
    }
}

TEST(StreamBehaviour, GoldenHashes) {
    const std::vector<golden_case> cases = {
        {"stereo 44.1 kHz 128 kbit/s", 2, 44100, {}, 0x5c86d6038d309fd9ull},
        {"mono 32 kHz 64 kbit/s", 1, 32000, {"-b", "64"}, 0xb908c26881731344ull},
        {"stereo 48 kHz 320 kbit/s q 100", 2, 48000, {"-b", "320", "-q", "100"}, 0xee20e2b2dd9f637eull},
        {"stereo 44.1 kHz 32 kbit/s", 2, 44100, {"-b", "32"}, 0xceae8740e824b4c6ull},
    };
    // With QUAVER_GOLDEN_INPUTS=DIR the inputs also go into DIR as
    // golden-N.wav, and DIR/golden.list gets a line per case: the expected
    // hash, the file's name and the options. scripts/cross.sh encodes them
    // with the builds for other processors and compares.
    const char* const inputs_dir = std::getenv("QUAVER_GOLDEN_INPUTS");
    std::string list;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const golden_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> input = music_like(c.channels, c.rate, 2.0);
        const encode_result r = encode_pcm(input, c.channels, c.rate, c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::uint64_t hash = support::fnv1a64(r.stream);
        std::printf("[ golden ] %-32s 0x%016llx\n", c.name, static_cast<unsigned long long>(hash));
        EXPECT_EQ(hash, c.hash);
        if (inputs_dir != nullptr) {
            const std::string name = "golden-" + std::to_string(i) + ".wav";
            support::write_file(std::string(inputs_dir) + "/" + name,
                                support::wave_file_bytes(input, c.channels, c.rate));
            char hex[19];
            std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(c.hash));
            list += std::string(hex) + " " + name;
            for (const std::string& o : c.options) list += " " + o;
            list += "\n";
        }
    }
    if (inputs_dir != nullptr) {
        const std::vector<std::uint8_t> bytes(list.begin(), list.end());
        support::write_file(std::string(inputs_dir) + "/golden.list", bytes);
    }
}

}  // namespace
}  // namespace quaver::e2e
