// The C API: configuration checks, chunked input against one whole call and
// against the command line, the caller-buffer form and its bound, threads, and
// the calls that must fail without harm.
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "encoder/encode_frames.h"
#include "encoder/encoder.h"
#include "quaver/quaver.h"
#include "support/api_encoder.h"
#include "support/decoders.h"
#include "support/memory_sink.h"
#include "support/signals.h"

namespace quaver {
namespace {

using bytes = std::vector<std::uint8_t>;

// The user pointer that goes with this callback is the address of the `bytes` to extend, so a call
// that passes append passes `&out` or its like beside it.
constexpr quaver_write_fn append = support::append_bytes;

// A nonzero return reports a failed write. It ignores its user pointer, so null may be passed with
// it.
int refuse(void*, const unsigned char*, std::size_t) { return 1; }


using support::config_of;
using support::encoder_handle;

// The stream of `pcm` (interleaved) fed in chunks of the sizes `next` gives.
template <class ChunkSize>
bytes encode_in_chunks(const quaver_config& c, const std::vector<std::int16_t>& pcm,
                       ChunkSize next) {
    encoder_handle h(c);
    bytes out;
    // Positions and counts here are samples per channel, as the API takes them; only the pointer
    // into `pcm` is scaled by the channel count.
    const std::size_t total = pcm.size() / static_cast<std::size_t>(c.channels);
    std::size_t at = 0;
    while (at < total) {
        // The last chunk is cut to what is left: 10668 samples in chunks of 4096 go in as 4096,
        // 4096 and 2476. `next` may give 0, which makes an empty call, but not for ever, or the
        // loop would not end.
        const std::size_t n = std::min<std::size_t>(next(), total - at);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // After a failed call the loop still moves on and ends.
        EXPECT_EQ(quaver_encode(h.e, pcm.data() + at * static_cast<std::size_t>(c.channels), n,
                                append, &out),
                  QUAVER_OK);
        at += n;
    }
    // The stream is complete only after this call, which writes the frames that carry the last
    // samples through the encoder's delay.
    EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
    return out;
}

// `pcm.size()` counts the samples of all channels, so it is never below the length per channel;
// the minimum in encode_in_chunks cuts it down and a single call takes everything.
bytes encode_whole(const quaver_config& c, const std::vector<std::int16_t>& pcm) {
    return encode_in_chunks(c, pcm, [&] { return pcm.size(); });
}

// `length` is per channel, so the result holds `length * channels` interleaved values. Equal
// arguments must give equal samples, since several tests build the same input more than once.
std::vector<std::int16_t> test_audio(int rate, int channels, std::size_t length) {
    support::signal_format f{channels, rate, length};
    return support::make_chord(f, {220.0, 1250.0, 5100.0}, 0.2);
}

TEST(CApi, EveryBadConfigValueHasItsCode) {
    struct bad_case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(quaver_config&);
        int code;
    };
    const std::vector<bad_case> cases = {
        {"rate 0", [](quaver_config& c) { c.sample_rate_hz = 0; }, QUAVER_ERROR_SAMPLE_RATE},
        {"rate 22050", [](quaver_config& c) { c.sample_rate_hz = 22050; },
         QUAVER_ERROR_SAMPLE_RATE},
        {"rate -44100", [](quaver_config& c) { c.sample_rate_hz = -44100; },
         QUAVER_ERROR_SAMPLE_RATE},
        {"0 channels", [](quaver_config& c) { c.channels = 0; }, QUAVER_ERROR_CHANNELS},
        {"3 channels", [](quaver_config& c) { c.channels = 3; }, QUAVER_ERROR_CHANNELS},
        {"-1 channels", [](quaver_config& c) { c.channels = -1; }, QUAVER_ERROR_CHANNELS},
        {"bitrate 0 (free format)", [](quaver_config& c) { c.bitrate_kbps = 0; },
         QUAVER_ERROR_BITRATE},
        {"bitrate 127", [](quaver_config& c) { c.bitrate_kbps = 127; }, QUAVER_ERROR_BITRATE},
        {"bitrate 384", [](quaver_config& c) { c.bitrate_kbps = 384; }, QUAVER_ERROR_BITRATE},
        {"quality -1", [](quaver_config& c) { c.quality = -1; }, QUAVER_ERROR_QUALITY},
        {"quality 101", [](quaver_config& c) { c.quality = 101; }, QUAVER_ERROR_QUALITY},
        {"copyright 2", [](quaver_config& c) { c.copyright = 2; }, QUAVER_ERROR_FLAG},
        {"original -1", [](quaver_config& c) { c.original = -1; }, QUAVER_ERROR_FLAG},
        {"baseline_vectors 2", [](quaver_config& c) { c.baseline_vectors = 2; }, QUAVER_ERROR_FLAG},
        {"joint_stereo 2", [](quaver_config& c) { c.joint_stereo = 2; }, QUAVER_ERROR_FLAG},
        {"joint_stereo -1 for mono",
         [](quaver_config& c) {
             // Mono makes no use of joint_stereo, yet its range is still checked.
             c.channels = 1;
             c.joint_stereo = -1;
         },
         QUAVER_ERROR_FLAG},
        {"threads 3", [](quaver_config& c) { c.threads = 3; }, QUAVER_ERROR_THREADS},
        {"threads -2", [](quaver_config& c) { c.threads = -2; }, QUAVER_ERROR_THREADS},
        // The first bad field in the order of the struct has its code.
        {"original 2 and threads 3",
         [](quaver_config& c) {
             c.original = 2;
             c.threads = 3;
         },
         QUAVER_ERROR_FLAG},
    };
    for (const bad_case& b : cases) {
        SCOPED_TRACE(b.name);
        // Each case starts again from the valid defaults, so the code can come only from the
        // fields that the case changes.
        quaver_config c = quaver_config_default();
        b.change(c);
        EXPECT_EQ(quaver_config_check(&c), b.code);
        // The pointer starts non-null and is never followed; only so can the null check below show
        // that a failed create writes to it.
        quaver_encoder* e = reinterpret_cast<quaver_encoder*>(&c);  // must be overwritten
        EXPECT_EQ(quaver_encoder_create(&c, &e), b.code);
        EXPECT_EQ(e, nullptr);
        EXPECT_STRNE(quaver_error_string(b.code), quaver_error_string(QUAVER_OK));
    }
    // Every value the standard has is taken.
    for (const int rate : {32000, 44100, 48000}) {
        // All 42 pairs of 3 rates and 14 bitrates must pass, at quality 100, the top of the range:
        // 101 is refused above.
        for (const int kbps : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}) {
            const quaver_config c = config_of(rate, 1, kbps, 100);
            EXPECT_EQ(quaver_config_check(&c), QUAVER_OK) << rate << " " << kbps;
        }
    }
    quaver_encoder* e = nullptr;
    // With no config to read, the missing argument has a code of its own, apart from those of bad
    // fields.
    EXPECT_EQ(quaver_encoder_create(nullptr, &e), QUAVER_ERROR_NULL_ARGUMENT);
    const quaver_config c = quaver_config_default();
    EXPECT_EQ(quaver_encoder_create(&c, nullptr), QUAVER_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(quaver_config_check(nullptr), QUAVER_ERROR_NULL_ARGUMENT);
}

// The values are written out here, so a changed default fails this test. Other tests lean on them:
// MisusedCallsReturnErrorsAndLeaveNoHarm feeds 44.1 kHz stereo to an encoder made from the
// defaults.
TEST(CApi, DefaultsAreTheCommandLines) {
    const quaver_config c = quaver_config_default();
    EXPECT_EQ(c.sample_rate_hz, 44100);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.bitrate_kbps, 128);
    EXPECT_EQ(c.quality, 0);
    EXPECT_EQ(c.copyright, 0);
    EXPECT_EQ(c.original, 0);
    EXPECT_EQ(c.baseline_vectors, 0);
    EXPECT_EQ(c.joint_stereo, 0);
    EXPECT_EQ(c.threads, 1);
    EXPECT_STREQ(quaver_version_string(), QUAVER_VERSION_STRING);
    // The number packs the three parts in decimal, so 1.2.3 would be 10203. Minor and patch must
    // stay below 100 or they would run into the next part.
    EXPECT_EQ(quaver_version_number(),
              QUAVER_VERSION_MAJOR * 10000 + QUAVER_VERSION_MINOR * 100 + QUAVER_VERSION_PATCH);
}

// Any chunking gives the bytes of one whole call, and those are the command
// line's on the same audio (a WAVE file with the same samples).
TEST(CApi, ChunkedInputGivesTheBytesOfOneCallAndOfTheCommandLine) {
    struct stream_case {
        int rate;
        int channels;
        int kbps;
        int quality;
        std::size_t length;  // samples per channel: not a whole number of frames
    };
    // The lengths are 10668, 8065 and 5759 samples, which leave 300, 1 and 1151 over after the
    // whole frames: a middling rest, the smallest and the largest.
    const std::vector<stream_case> cases = {{44100, 2, 128, 0, 1152 * 9 + 300},
                                            {32000, 1, 64, 5, 1152 * 7 + 1},
                                            {48000, 2, 320, 100, 1152 * 4 + 1151}};
    const testing_support::scratch_dir dir;
    for (const stream_case& s : cases) {
        SCOPED_TRACE(testing::Message() << s.rate << " Hz, " << s.channels << " ch");
        const quaver_config c = config_of(s.rate, s.channels, s.kbps, s.quality);
        const std::vector<std::int16_t> pcm = test_audio(s.rate, s.channels, s.length);
        const bytes whole = encode_whole(c, pcm);
        ASSERT_FALSE(whole.empty());

        // The sizes cover single samples, a size that does not divide a frame, half a frame, a
        // whole frame, and more than three frames in one call.
        for (const std::size_t size : {1, 7, 576, 1152, 4096}) {
            SCOPED_TRACE(testing::Message() << "chunks of " << size);
            EXPECT_EQ(encode_in_chunks(c, pcm, [&] { return size; }), whole);
        }
        // The seed is the length, so a failing run of chunk sizes comes back the same on the next
        // run.
        std::mt19937 rng(static_cast<std::uint32_t>(s.length));
        // The sizes run from 0 to 2999, so empty calls in mid-stream can occur too and must change
        // nothing.
        const bytes random =
            encode_in_chunks(c, pcm, [&] { return static_cast<std::size_t>(rng() % 3000); });
        EXPECT_EQ(random, whole) << "random chunks, seed " << s.length;

        const std::string in =
            dir.write("in.wav", testing_support::wave_file(s.channels, s.rate, pcm));
        const std::string out = (dir.path() / "out.mp3").string();
        // Rate and channel count reach the command line only through the WAVE header. The options
        // set bitrate and quality; the other settings are left at the defaults on this side.
        const testing_support::console_result r = testing_support::run_in_process(
            {"-b", std::to_string(s.kbps), "-q", std::to_string(s.quality), in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::read_file(out), whole);

        // Without the decoder libraries only the decoding below is left out; the byte comparisons
        // have already run.
        if (!support::decoder_libraries_linked()) continue;
        const support::decoded_audio decoded = support::decode_mpg123(whole);
        EXPECT_TRUE(decoded.clean());
        EXPECT_EQ(decoded.channels, s.channels);
        EXPECT_EQ(decoded.sample_rate_hz, s.rate);
        // Decoders give whole frames of 1152 samples, so the count is the frame count times 1152
        // and not the input's length.
        EXPECT_EQ(
            decoded.samples_per_channel(),
            static_cast<std::size_t>(frames_for_samples(static_cast<std::int64_t>(s.length))) *
                1152);
    }
}

TEST(CApi, BufferFormGivesTheSameBytesWithinTheBound) {
    const quaver_config c = config_of(32000, 2, 320, 100);
    const std::vector<std::int16_t> pcm = test_audio(32000, 2, 1152 * 30 + 5);
    const bytes whole = encode_whole(c, pcm);
    for (const std::size_t chunk : {1, 1152, 20000}) {
        SCOPED_TRACE(chunk);
        encoder_handle h(c);
        bytes out;
        // The bound is taken once, from a fresh encoder, and the buffer serves every call of the
        // loop. It must therefore hold whatever the encoder has kept back from earlier calls, and
        // also for a shorter last chunk, such as 14565 samples after one of 20000.
        std::vector<unsigned char> buffer(quaver_encode_bound(h.e, chunk));
        for (std::size_t at = 0; at < pcm.size() / 2; at += chunk) {
            const std::size_t n = std::min(chunk, pcm.size() / 2 - at);
            std::size_t written = 0;
            ASSERT_EQ(quaver_encode_to_buffer(h.e, pcm.data() + 2 * at, n, buffer.data(),
                                              buffer.size(), &written),
                      QUAVER_OK);
            // Only the first `written` bytes belong to this call; what follows in the buffer may
            // be left from an earlier one.
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
        }
        // Finishing takes no samples but still writes the frames held back, so the bound for a
        // count of 0 must cover them.
        std::vector<unsigned char> last(quaver_encode_bound(h.e, 0));
        std::size_t written = 0;
        ASSERT_EQ(quaver_finish_to_buffer(h.e, last.data(), last.size(), &written), QUAVER_OK);
        out.insert(out.end(), last.begin(), last.begin() + static_cast<long>(written));
        EXPECT_EQ(out, whole);
    }
    // A buffer too small ends the encoder with its own code and message.
    encoder_handle h(c);
    // One frame at 320 kbit/s and 32 kHz has 1440 bytes, so 10 bytes cannot hold even the first.
    std::vector<unsigned char> tiny(10);
    std::size_t written = 0;
    EXPECT_EQ(quaver_encode_to_buffer(h.e, pcm.data(), pcm.size() / 2, tiny.data(), tiny.size(),
                                      &written),
              QUAVER_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(quaver_encoder_message(h.e), quaver_error_string(QUAVER_ERROR_BUFFER_TOO_SMALL));
    // The failure lasts: finishing now reports an ended encoder, which is a different code from
    // that of one finished in order.
    EXPECT_EQ(quaver_finish_to_buffer(h.e, tiny.data(), tiny.size(), &written), QUAVER_ERROR_ENDED);
}

// The bound grows with the count and saturates instead of wrapping round.
TEST(CApi, BoundNeverWrapsRound) {
    encoder_handle h(quaver_config_default());
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    std::size_t previous = 0;
    // The counts must ascend, because each bound is compared with the one before it.
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1152}, std::size_t{1} << 40, most / 1152 * 1000, most}) {
        SCOPED_TRACE(count);
        const std::size_t bound = quaver_encode_bound(h.e, count);
        EXPECT_GE(bound, previous);
        // A saturated bound is a ceiling and no longer a product of frames and bytes, so the check
        // per frame does not apply to it.
        if (bound != most) {
            // Dividing the bound, instead of multiplying the count, keeps the test's own
            // arithmetic from overflowing.
            EXPECT_GE(bound / QUAVER_MAX_FRAME_BYTES, count / 1152);
        }
        previous = bound;
    }
    EXPECT_EQ(quaver_encode_bound(h.e, most), most);
}

// Two encoders in two threads write what each writes alone.
TEST(CApi, TwoThreadsGiveTheBytesOfOneAfterTheOther) {
    const quaver_config a = config_of(44100, 2, 128, 0);
    const quaver_config b = config_of(48000, 1, 96, 5);
    const std::vector<std::int16_t> pcm_a = test_audio(44100, 2, 1152 * 20);
    const std::vector<std::int16_t> pcm_b = test_audio(48000, 1, 1152 * 25 + 9);
    const bytes alone_a = encode_whole(a, pcm_a);
    const bytes alone_b = encode_whole(b, pcm_b);
    bytes together_a;
    bytes together_b;
    // Each thread has its own encoder and its own output vector and only reads the shared configs
    // and samples. The chunk sizes, 1000 and 333, do not match the frames, so calls end in
    // mid-frame.
    std::thread ta(
        [&] { together_a = encode_in_chunks(a, pcm_a, [] { return std::size_t{1000}; }); });
    std::thread tb(
        [&] { together_b = encode_in_chunks(b, pcm_b, [] { return std::size_t{333}; }); });
    // Both joins must come before the results are read and before the captured locals go out of
    // scope.
    ta.join();
    tb.join();
    EXPECT_EQ(together_a, alone_a);
    EXPECT_EQ(together_b, alone_b);
}

// The baseline loops and the widest ones the processor runs write the same bytes.
TEST(CApi, BaselineVectorsGiveTheSameBytes) {
    for (const quaver_config& wide : {config_of(44100, 2, 128, 0), config_of(32000, 1, 32, 100)}) {
        quaver_config baseline = wide;
        // This is the only field that differs between the two encodes, so a difference in the
        // bytes must come from the choice of loops.
        baseline.baseline_vectors = 1;
        const std::vector<std::int16_t> pcm =
            test_audio(wide.sample_rate_hz, wide.channels, 1152 * 12);
        EXPECT_EQ(encode_whole(baseline, pcm), encode_whole(wide, pcm)) << wide.sample_rate_hz;
    }
}

// Mono ignores joint_stereo: the same bytes either way. A stereo joint stream
// marks every frame joint stereo (mode 1 in the header's mode bits).
TEST(CApi, JointStereoIsIgnoredForMonoAndMarksStereoFrames) {
    const quaver_config mono = config_of(44100, 1, 64, 0);
    quaver_config mono_joint = mono;
    mono_joint.joint_stereo = 1;
    const std::vector<std::int16_t> mono_pcm = test_audio(44100, 1, 1152 * 6);
    EXPECT_EQ(encode_whole(mono_joint, mono_pcm), encode_whole(mono, mono_pcm));

    quaver_config joint = config_of(44100, 2, 128, 0);
    joint.joint_stereo = 1;
    const bytes stream = encode_whole(joint, test_audio(44100, 2, 1152 * 6));
    // Guards the index below, since an empty stream has no fourth byte.
    ASSERT_GT(stream.size(), 4u);
    // The mode is the top two bits of the header's fourth byte: 0x40 to 0x7f shift down to 1,
    // while plain stereo gives 0 and mono 3.
    EXPECT_EQ(stream[3] >> 6, 1);  // mode of the first header
}

TEST(CApi, MisusedCallsReturnErrorsAndLeaveNoHarm) {
    const quaver_config c = quaver_config_default();
    const std::vector<std::int16_t> pcm = test_audio(44100, 2, 2000);
    // The refused calls get this same vector, so any byte they wrote would show in the comparison
    // with a whole stream further down.
    bytes out;
    {
        encoder_handle h(c);
        EXPECT_EQ(quaver_encode(nullptr, pcm.data(), 10, append, &out), QUAVER_ERROR_NULL_ARGUMENT);
        EXPECT_EQ(quaver_encode(h.e, nullptr, 10, append, &out), QUAVER_ERROR_NULL_ARGUMENT);
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 10, nullptr, &out), QUAVER_ERROR_NULL_ARGUMENT);
        // A null sample pointer is an error only with a count above 0.
        EXPECT_EQ(quaver_encode(h.e, nullptr, 0, append, &out), QUAVER_OK);  // nothing to take
        EXPECT_EQ(quaver_encoder_finish(nullptr, append, &out), QUAVER_ERROR_NULL_ARGUMENT);
        EXPECT_EQ(quaver_encoder_finish(h.e, nullptr, &out), QUAVER_ERROR_NULL_ARGUMENT);
        std::size_t written = 0;
        EXPECT_EQ(quaver_encode_to_buffer(h.e, pcm.data(), 1, nullptr, 0, &written),
                  QUAVER_ERROR_NULL_ARGUMENT);
        EXPECT_EQ(quaver_encoder_set_messages(nullptr, nullptr, nullptr),
                  QUAVER_ERROR_NULL_ARGUMENT);
        EXPECT_EQ(quaver_encode_bound(nullptr, 100), 0u);
        EXPECT_STREQ(quaver_encoder_message(nullptr), "");
        EXPECT_STREQ(quaver_encoder_message(h.e), "");
        // The misuse changed nothing: the stream is that of a fresh encoder.
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 2000, append, &out), QUAVER_OK);
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
        EXPECT_EQ(out, encode_whole(c, pcm));
        // These two calls come after the comparison, on an encoder that finished in order, hence
        // the FINISHED code and not ENDED.
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_ERROR_FINISHED);
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 10, append, &out), QUAVER_ERROR_FINISHED);
    }
    {
        // No sample at all: no frame, no byte.
        encoder_handle h(c);
        // A vector of its own, because `out` already holds a stream.
        bytes none;
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &none), QUAVER_OK);
        EXPECT_TRUE(none.empty());
    }
    {
        // A refused write ends the encoder.
        encoder_handle h(c);
        // Twenty frames of input are enough for the encoder to hand over bytes during the call
        // itself, so the refusal is met there and not at the finish.
        const std::vector<std::int16_t> long_pcm = test_audio(44100, 2, 1152 * 20);
        EXPECT_EQ(quaver_encode(h.e, long_pcm.data(), 1152 * 20, refuse, nullptr),
                  QUAVER_ERROR_WRITE);
        EXPECT_STRNE(quaver_encoder_message(h.e), "");
        // The callback would accept bytes this time, but the earlier refusal still stands.
        EXPECT_EQ(quaver_encode(h.e, long_pcm.data(), 1, append, &out), QUAVER_ERROR_ENDED);
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_ERROR_ENDED);
    }
    // Destroying null must do nothing.
    quaver_encoder_destroy(nullptr);
    // The loop counts up from one below QUAVER_ERROR_ENDED to 1, and every code on the way must
    // give a string, so callers can print it without a null check.
    for (int code = QUAVER_ERROR_ENDED - 1; code <= 1; ++code) {
        EXPECT_NE(quaver_error_string(code), nullptr);
    }
}

// The frame messages number every frame, before its bytes, from 1.
TEST(CApi, FrameMessagesCountTheFrames) {
    // Declared before the encoder, so it outlives the encoder that holds a pointer to it.
    struct seen {
        std::vector<std::int64_t> frames;
        int notes = 0;
    } s;
    encoder_handle h(config_of(44100, 1, 64));
    ASSERT_EQ(quaver_encoder_set_messages(
                  h.e,
                  [](void* user, const quaver_message* m) {
                      auto& v = *static_cast<seen*>(user);
                      if (m->kind == QUAVER_MESSAGE_FRAME) v.frames.push_back(m->frame);
                      if (m->kind != QUAVER_MESSAGE_FRAME) ++v.notes;
                  },
                  &s),
              QUAVER_OK);
    const std::vector<std::int16_t> pcm = test_audio(44100, 1, 1152 * 3 + 1);
    bytes out;
    ASSERT_EQ(quaver_encode(h.e, pcm.data(), 1152 * 3 + 1, append, &out), QUAVER_OK);
    // The 3457 samples fill three frames, and the one left over waits inside the encoder until the
    // finish.
    EXPECT_EQ(s.frames, (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
    // The rest of the frames carry the last samples through the encoder's delay.
    std::vector<std::int64_t> all(static_cast<std::size_t>(frames_for_samples(1152 * 3 + 1)));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i) + 1;
    // The list goes on from the earlier three, so the finish must neither restart the numbers nor
    // repeat one.
    EXPECT_EQ(s.frames, all);
    EXPECT_EQ(s.notes, 0);
}

// What a stage writes to its notes stream reaches the message function a line
// at a time, as the command line prints it, with the frame it belongs to.
TEST(CApi, StageNotesArriveAsWholeLines) {
    struct note {
        std::string text;
        std::int64_t frame;
    };
    std::vector<note> notes;
    encoder_handle h(config_of(44100, 2, 128));
    quaver_encoder_set_messages(
        h.e,
        [](void* user, const quaver_message* m) {
            if (m->kind == QUAVER_MESSAGE_NOTE) {
                // The text is copied into a string, so the test does not depend on how long the
                // message's pointer stays valid.
                static_cast<std::vector<note>*>(user)->push_back({m->text, m->frame});
            }
        },
        &notes);
    // The test reaches into the encoder's context and writes as a stage would, since no encoding
    // runs here.
    encoder_context& ctx = context_of(*h.e);
    // Set by hand for the same reason; it is the number that the notes are expected to carry.
    ctx.notes_buffer.frame = 3;
    // One whole line and the start of another: the first goes out at its newline and keeps it,
    // while "second" stays in the buffer.
    ctx.notes << "EHHHHHHH !?!?! ---> " << 8207 << "\nsecond";
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "EHHHHHHH !?!?! ---> 8207\n");
    EXPECT_EQ(notes[0].frame, 3);
    ctx.notes_buffer.deliver();  // the end of a call hands on the rest
    ASSERT_EQ(notes.size(), 2u);
    // The rest is handed on as it stands, with no newline added.
    EXPECT_EQ(notes[1].text, "second");
}

}  // namespace
}  // namespace quaver
