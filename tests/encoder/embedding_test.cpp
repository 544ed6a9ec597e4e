// The C API as an embedder meets it: float and planar input against the int16
// bytes, a config struct from an older or newer header, the stream facts a
// container needs, and whole frames handed over as soon as they are complete.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quaver/quaver.h"
#include "support/api_encoder.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/memory_sink.h"
#include "support/signals.h"
#include "support/snr.h"

namespace quaver {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr quaver_write_fn append = support::append_bytes;


using support::config_of;
using support::encoder_handle;

std::vector<std::int16_t> music(int rate, int channels, std::size_t length) {
    support::signal_format f{channels, rate, length};
    return support::make_chord(f, {196.0, 660.0, 2500.0, 7000.0}, 0.3);
}

bytes encode_int16(const quaver_config& c, const std::vector<std::int16_t>& pcm) {
    encoder_handle h(c);
    bytes out;
    const std::size_t n = pcm.size() / static_cast<std::size_t>(c.channels);
    EXPECT_EQ(quaver_encode(h.e, pcm.data(), n, append, &out), QUAVER_OK);
    EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
    return out;
}

// The three other layouts of the same samples, fed in uneven chunks and with the
// forms mixed on one encoder, against one interleaved int16 call.
TEST(EmbeddingInput, FloatAndPlanarGiveTheBytesOfInt16) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const quaver_config c = config_of(44100, channels, 128);
        const std::size_t n = 1152 * 6 + 517;
        const std::vector<std::int16_t> pcm = music(44100, channels, n);
        const bytes expected = encode_int16(c, pcm);
        const auto ch_count = static_cast<std::size_t>(channels);

        std::vector<float> interleaved(pcm.size());
        std::vector<std::vector<float>> planar(ch_count, std::vector<float>(n));
        std::vector<std::vector<std::int16_t>> planar16(ch_count, std::vector<std::int16_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t ch = 0; ch < ch_count; ++ch) {
                const std::int16_t x = pcm[i * ch_count + ch];
                interleaved[i * ch_count + ch] = x / 32768.0f;
                planar[ch][i] = x / 32768.0f;
                planar16[ch][i] = x;
            }
        }
        for (int form = 0; form < 4; ++form) {
            SCOPED_TRACE(form);
            encoder_handle h(c);
            bytes out;
            std::size_t at = 0;
            std::size_t step = 333;
            int call = 0;
            while (at < n) {
                const std::size_t k = std::min(step, n - at);
                const int which = form < 3 ? form : call % 3;  // form 3 mixes them
                std::vector<const float*> fp;
                std::vector<const std::int16_t*> ip;
                for (std::size_t ch = 0; ch < ch_count; ++ch) {
                    fp.push_back(planar[ch].data() + at);
                    ip.push_back(planar16[ch].data() + at);
                }
                int code = QUAVER_OK;
                if (which == 0) {
                    code = quaver_encode_float(h.e, interleaved.data() + at * ch_count, k, append,
                                               &out);
                } else if (which == 1) {
                    code = quaver_encode_planar_float(h.e, fp.data(), k, append, &out);
                } else {
                    code = quaver_encode_planar(h.e, ip.data(), k, append, &out);
                }
                ASSERT_EQ(code, QUAVER_OK);
                at += k;
                step = step * 7 % 2000 + 1;
                ++call;
            }
            ASSERT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
            EXPECT_TRUE(out == expected);
        }
    }
}

// x * 32768 rounds to nearest with halves to even and clips: float samples
// off the int16 grid give the bytes of the int16 samples the rule names.
TEST(EmbeddingInput, FloatSamplesRoundHalvesToEvenAndClip) {
    const std::size_t n = 1152 * 4;
    const std::vector<std::int16_t> base = music(48000, 1, n);
    // Off the int16 grid by these steps; halves go to the even neighbour, which
    // std::nearbyint does in the default rounding mode.
    const std::vector<double> offsets = {0.5, -0.5, 0.49, 0.51, -0.49, -0.51, 0.25, 1.5, -1.5};
    std::vector<float> in(n);
    std::vector<std::int16_t> expected(n);
    int halves_up = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::clamp<int>(base[i], -32000, 32000) + offsets[i % offsets.size()];
        in[i] = static_cast<float>(v / 32768.0);
        expected[i] = static_cast<std::int16_t>(std::nearbyint(v));
        halves_up += (v - std::floor(v) == 0.5 && expected[i] > v) ? 1 : 0;
    }
    ASSERT_GT(halves_up, 100);  // both directions of a half occur
    // Full scale and beyond.
    const std::vector<std::pair<float, std::int16_t>> edges = {
        {1.0f, 32767},
        {32767.0f / 32768.0f, 32767},
        {1.75f, 32767},
        {std::numeric_limits<float>::infinity(), 32767},
        {-1.0f, -32768},
        {-4.0f, -32768},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (std::size_t k = 0; k < edges.size(); ++k) {
        for (std::size_t j = 0; j < 40; ++j) {
            const std::size_t i = 1000 + 97 * k + j;
            in[i] = edges[k].first;
            expected[i] = edges[k].second;
        }
    }
    const quaver_config c = config_of(48000, 1, 160);
    encoder_handle h(c);
    bytes out;
    ASSERT_EQ(quaver_encode_float(h.e, in.data(), n, append, &out), QUAVER_OK);
    ASSERT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
    EXPECT_TRUE(out == encode_int16(c, expected));
}

TEST(EmbeddingInput, MissingPlanarArraysAreRefused) {
    encoder_handle h(config_of(44100, 2, 128));
    bytes out;
    const float left[4] = {};
    const float* only_left[2] = {left, nullptr};
    EXPECT_EQ(quaver_encode_planar_float(h.e, only_left, 4, append, &out),
              QUAVER_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(quaver_encode_planar_float(h.e, nullptr, 4, append, &out),
              QUAVER_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(quaver_encode_planar(h.e, nullptr, 0, append, &out), QUAVER_OK);
    EXPECT_EQ(quaver_encode_float(h.e, nullptr, 1, append, &out), QUAVER_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(quaver_encode_planar_float(nullptr, only_left, 4, append, &out),
              QUAVER_ERROR_NULL_ARGUMENT);
    // Refused arguments leave the encoder usable.
    const float* both[2] = {left, left};
    EXPECT_EQ(quaver_encode_planar_float(h.e, both, 4, append, &out), QUAVER_OK);
}

// The float buffer forms write what the write-function forms write.
TEST(EmbeddingInput, FloatBufferFormsMatch) {
    const std::size_t n = 1152 * 5;
    const std::vector<std::int16_t> pcm = music(44100, 2, n);
    const quaver_config c = config_of(44100, 2, 192);
    std::vector<float> f(pcm.size());
    std::vector<float> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        f[2 * i] = left[i] = pcm[2 * i] / 32768.0f;
        f[2 * i + 1] = right[i] = pcm[2 * i + 1] / 32768.0f;
    }
    const bytes expected = encode_int16(c, pcm);
    for (const bool planar : {false, true}) {
        encoder_handle h(c);
        std::vector<unsigned char> buffer(quaver_encode_bound(h.e, n));
        std::size_t used = 0;
        std::size_t more = 0;
        const float* channels[2] = {left.data(), right.data()};
        const int code = planar ? quaver_encode_planar_float_to_buffer(h.e, channels, n,
                                                                        buffer.data(),
                                                                        buffer.size(), &used)
                                : quaver_encode_float_to_buffer(h.e, f.data(), n, buffer.data(),
                                                                buffer.size(), &used);
        ASSERT_EQ(code, QUAVER_OK);
        ASSERT_EQ(quaver_finish_to_buffer(h.e, buffer.data() + used, buffer.size() - used, &more),
                  QUAVER_OK);
        EXPECT_TRUE(bytes(buffer.begin(), buffer.begin() + static_cast<long>(used + more)) ==
                    expected)
            << planar;
    }
}

// A caller's struct_size decides which fields the library reads: too small is
// refused, a newer header's unknown fields are taken while they are 0.
TEST(EmbeddingConfig, StructSizeKeepsOldAndNewCallersWorking) {
    EXPECT_EQ(quaver_config_default().struct_size, sizeof(quaver_config));
    quaver_config zeroed{};
    EXPECT_EQ(quaver_config_check(&zeroed), QUAVER_ERROR_STRUCT_SIZE);
    quaver_encoder* e = nullptr;
    EXPECT_EQ(quaver_encoder_create(&zeroed, &e), QUAVER_ERROR_STRUCT_SIZE);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(quaver_config_init(&zeroed, 8), QUAVER_ERROR_STRUCT_SIZE);
    EXPECT_EQ(quaver_config_init(nullptr, sizeof zeroed), QUAVER_ERROR_NULL_ARGUMENT);

    // A caller built with the first header that had struct_size, which ended
    // before joint_stereo: what lies past its struct_size is not read.
    {
        quaver_config older = quaver_config_default();
        older.struct_size = offsetof(quaver_config, joint_stereo);
        older.joint_stereo = 7;  // the caller's own bytes beyond its struct
        older.bitrate_kbps = 96;
        EXPECT_EQ(quaver_config_check(&older), QUAVER_OK);
        quaver_encoder* made = nullptr;
        ASSERT_EQ(quaver_encoder_create(&older, &made), QUAVER_OK);
        const std::vector<std::int16_t> pcm = music(44100, 2, 1152 * 3);
        bytes from_older;
        ASSERT_EQ(quaver_encode(made, pcm.data(), 1152 * 3, append, &from_older), QUAVER_OK);
        ASSERT_EQ(quaver_encoder_finish(made, append, &from_older), QUAVER_OK);
        quaver_encoder_destroy(made);
        EXPECT_TRUE(from_older == encode_int16(config_of(44100, 2, 96), pcm));
    }

    // A caller built with a later header: two more fields after ours.
    struct newer_config {
        quaver_config known;
        int later_field;
        int another;
    };
    newer_config newer;
    std::memset(&newer, 0xA5, sizeof newer);
    ASSERT_EQ(quaver_config_init(&newer.known, sizeof newer), QUAVER_OK);
    EXPECT_EQ(newer.known.struct_size, sizeof newer);
    EXPECT_EQ(newer.known.bitrate_kbps, 128);
    EXPECT_EQ(newer.later_field, 0);
    EXPECT_EQ(newer.another, 0);
    newer.known.bitrate_kbps = 64;
    EXPECT_EQ(quaver_config_check(&newer.known), QUAVER_OK);
    ASSERT_EQ(quaver_encoder_create(&newer.known, &e), QUAVER_OK);
    const std::vector<std::int16_t> pcm = music(44100, 2, 1152 * 3);
    bytes from_newer;
    ASSERT_EQ(quaver_encode(e, pcm.data(), 1152 * 3, append, &from_newer), QUAVER_OK);
    ASSERT_EQ(quaver_encoder_finish(e, append, &from_newer), QUAVER_OK);
    quaver_encoder_destroy(e);
    EXPECT_TRUE(from_newer == encode_int16(config_of(44100, 2, 64), pcm));

    newer.another = 1;  // a setting this library cannot honour
    EXPECT_EQ(quaver_config_check(&newer.known), QUAVER_ERROR_STRUCT_SIZE);
    e = nullptr;
    EXPECT_EQ(quaver_encoder_create(&newer.known, &e), QUAVER_ERROR_STRUCT_SIZE);
    EXPECT_EQ(e, nullptr);
}

// After finish the info tells the stream's frames, its delay and its padding;
// cut by them, the decoded audio is the input, sample for sample in time.
TEST(EmbeddingStreamInfo, DelayAndPaddingTrimTheDecodedAudioToTheInput) {
    for (const std::size_t n : {std::size_t{100}, std::size_t{1152 * 9 + 7}, std::size_t{44100}}) {
        SCOPED_TRACE(n);
        const quaver_config c = config_of(44100, 2, 192);
        const std::vector<std::int16_t> pcm = music(44100, 2, n);
        encoder_handle h(c);
        quaver_stream_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(quaver_encoder_stream_info(h.e, &info), QUAVER_OK);
        EXPECT_EQ(info.frames, 0);
        EXPECT_EQ(info.delay_samples, 1633);
        bytes out;
        ASSERT_EQ(quaver_encode(h.e, pcm.data(), n, append, &out), QUAVER_OK);
        ASSERT_EQ(quaver_encoder_stream_info(h.e, &info), QUAVER_OK);
        EXPECT_EQ(info.finished, 0);
        EXPECT_EQ(info.padding_samples, 0);
        EXPECT_EQ(info.samples_in, static_cast<std::int64_t>(n));
        ASSERT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
        ASSERT_EQ(quaver_encoder_stream_info(h.e, &info), QUAVER_OK);
        EXPECT_EQ(info.finished, 1);
        EXPECT_EQ(info.samples_per_frame, 1152);
        const support::frame_scan scan = support::scan_frames(out);
        ASSERT_EQ(scan.problem, "");
        EXPECT_EQ(info.frames, static_cast<std::int64_t>(scan.frames.size()));
        EXPECT_EQ(info.frames * 1152, info.delay_samples + info.samples_in + info.padding_samples);
        EXPECT_GE(info.padding_samples, 0);

        if (!support::decoder_libraries_linked()) continue;
        const support::decoded_audio d = support::decode_mpg123(out);
        ASSERT_TRUE(d.clean());
        ASSERT_EQ(static_cast<std::int64_t>(d.samples_per_channel()), info.frames * 1152);
        const std::vector<std::int16_t> trimmed(
            d.samples.begin() + 2 * info.delay_samples,
            d.samples.end() - 2 * info.padding_samples);
        ASSERT_EQ(trimmed.size(), pcm.size());
        // The best alignment of the trimmed audio is no shift at all.
        if (n >= 4096) {
            const support::snr_result best = support::best_snr(pcm, trimmed, 2, -40, 40);
            EXPECT_EQ(best.delay, 0);
            EXPECT_GT(best.snr_db, 15.0);
        }
    }
    quaver_stream_info small{};
    small.struct_size = sizeof small - 1;
    encoder_handle h(config_of(44100, 1, 64));
    EXPECT_EQ(quaver_encoder_stream_info(h.e, &small), QUAVER_ERROR_STRUCT_SIZE);
    EXPECT_EQ(quaver_encoder_stream_info(nullptr, &small), QUAVER_ERROR_NULL_ARGUMENT);
}

// Frames come out whole and as soon as the reservoir lets them: each write
// carries whole frames, and after every call no more frames wait than the
// header states (none without a reservoir, else 1 + reservoir bits / main-data
// bits of an unpadded frame).
TEST(EmbeddingOutput, WholeFramesHandedOverWithTheStatedHoldBack) {
    struct held_case {
        int rate, channels, kbps;
        int bound;        // frames, as the header states them
        int threads = 1;  // with 2, frames are made three frames later and held as with 1
    };
    const std::vector<held_case> cases = {
        {44100, 1, 32, 7},
        {44100, 2, 320, 0},
        {48000, 2, 32, 9},
        {44100, 2, 128, 2},
        {44100, 2, 256, 1},
        {44100, 1, 32, 7, 2},
        {44100, 2, 320, 0, 2},
        {48000, 2, 32, 9, 2},
    };
    for (const held_case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz " << k.channels << " ch " << k.kbps
                                        << ", threads " << k.threads);
        ASSERT_LE(k.bound, QUAVER_MAX_HELD_FRAMES);
        quaver_config c = config_of(k.rate, k.channels, k.kbps);
        c.threads = k.threads;
        // Music, then silence that lets the reservoir fill, then music again.
        const std::size_t n = 1152 * 60;
        std::vector<std::int16_t> pcm = music(k.rate, k.channels, n);
        std::fill(pcm.begin() + 1152 * 20 * k.channels, pcm.begin() + 1152 * 40 * k.channels, 0);
        encoder_handle h(c);
        struct collected {
            bytes all;
            std::size_t frames = 0;  // whole frames written
            std::vector<std::string> problems;
        } got;
        const quaver_write_fn whole_frames = [](void* user, const unsigned char* data,
                                                std::size_t count) {
            auto& g = *static_cast<collected*>(user);
            const support::frame_scan scan = support::scan_frames(bytes(data, data + count));
            if (!scan.problem.empty() || scan.total_bytes != count) {
                g.problems.push_back(scan.problem);
            }
            g.frames += scan.frames.size();
            g.all.insert(g.all.end(), data, data + count);
            return 0;
        };
        int most_held = 0;
        for (std::size_t at = 0; at < n; at += 1152) {
            ASSERT_EQ(quaver_encode(h.e, pcm.data() + at * static_cast<std::size_t>(k.channels),
                                    1152, whole_frames, &got),
                      QUAVER_OK);
            quaver_stream_info info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(quaver_encoder_stream_info(h.e, &info), QUAVER_OK);
            const int held = static_cast<int>(info.frames - static_cast<std::int64_t>(got.frames));
            most_held = std::max(most_held, held);
            EXPECT_LE(held, k.bound) << "after frame " << info.frames;
        }
        ASSERT_EQ(quaver_encoder_finish(h.e, whole_frames, &got), QUAVER_OK);
        EXPECT_TRUE(got.problems.empty()) << got.problems.front();
        EXPECT_TRUE(got.all == encode_int16(c, pcm));
        // The silence fills the reservoir: the bound is reached, not only respected.
        EXPECT_GE(most_held, k.bound - 1);
        std::printf("[ figures  ] %d Hz %d ch %d kbit/s: at most %d frames held (bound %d)\n",
                    k.rate, k.channels, k.kbps, most_held, k.bound);
    }
}

}  // namespace
}  // namespace quaver
