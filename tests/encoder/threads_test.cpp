// The encoder on two threads (quaver_config.threads = 2): the bytes and the
// messages of one thread for every configuration and chunking, the buffer
// bound, a failure of either half, and every way to leave an encoder early.
// The ThreadSanitizer build runs these (scripts/test.sh).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encode_frames.h"
#include "encoder/encoder.h"
#include "encoder/stage_profile.h"
#include "quaver/quaver.h"
#include "support/api_encoder.h"
#include "support/memory_sink.h"
#include "support/signals.h"

namespace quaver {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr quaver_write_fn append = support::append_bytes;

// Takes `budget` bytes, then refuses.
struct limited_sink {
    bytes out;
    std::size_t budget = 0;
};

int append_within(void* user, const unsigned char* data, std::size_t count) {
    auto& sink = *static_cast<limited_sink*>(user);
    if (sink.out.size() + count > sink.budget) return 1;
    sink.out.insert(sink.out.end(), data, data + count);
    return 0;
}

// A message as the encoder gave it.
struct message {
    int kind;
    long long frame;
    std::string text;
    bool operator==(const message&) const = default;
};

void keep_message(void* user, const quaver_message* m) {
    static_cast<std::vector<message>*>(user)->push_back({m->kind, m->frame, m->text});
}

// An encoder that keeps the messages it gives.
struct encoder_handle : support::encoder_handle {
    std::vector<message> messages;
    explicit encoder_handle(const quaver_config& c) : support::encoder_handle(c) {
        quaver_encoder_set_messages(e, keep_message, &messages);
    }
};

quaver_config config_of(int rate, int channels, int kbps, int quality, int threads,
                        int baseline_vectors = 0, int joint_stereo = 0) {
    quaver_config c = support::config_of(rate, channels, kbps, quality);
    c.threads = threads;
    c.baseline_vectors = baseline_vectors;
    c.joint_stereo = joint_stereo;
    return c;
}

// Music-like audio with attacks, so that short blocks and the reservoir take part.
std::vector<std::int16_t> test_audio(int rate, int channels, std::size_t length) {
    const support::signal_format f{channels, rate, length};
    std::vector<std::int16_t> pcm = support::make_chord(f, {196.0, 830.0, 3100.0}, 0.15);
    const std::vector<std::int16_t> clicks = support::make_clicks(f, 9000, 0.8);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(std::clamp(pcm[i] + clicks[i], -32768, 32767));
    }
    return pcm;
}

struct encoded {
    bytes stream;
    std::vector<message> messages;
    std::vector<std::size_t> calls_with_bytes;  // per call: bytes written
};

encoded encode_in_chunks(const quaver_config& c, const std::vector<std::int16_t>& pcm,
                         std::size_t chunk) {
    encoder_handle h(c);
    encoded r;
    const std::size_t total = pcm.size() / static_cast<std::size_t>(c.channels);
    for (std::size_t at = 0; at < total; at += chunk) {
        const std::size_t n = std::min(chunk, total - at);
        const std::size_t before = r.stream.size();
        EXPECT_EQ(quaver_encode(h.e, pcm.data() + at * static_cast<std::size_t>(c.channels), n,
                                append, &r.stream),
                  QUAVER_OK);
        r.calls_with_bytes.push_back(r.stream.size() - before);
    }
    EXPECT_EQ(quaver_encoder_finish(h.e, append, &r.stream), QUAVER_OK);
    r.messages = h.messages;
    return r;
}

// Every configuration and chunking: the same stream and the same messages, in
// the same order, from two threads as from one; and with two threads the
// bytes of each call do not depend on the threads' pace.
TEST(Threads, TwoThreadsWriteTheBytesAndMessagesOfOne) {
    struct stream_case {
        int rate;
        int channels;
        int kbps;
        int quality;
        int baseline_vectors;
        std::size_t length;  // samples per channel
        int joint_stereo = 0;
    };
    const std::vector<stream_case> cases = {
        {44100, 2, 128, 0, 0, 1152 * 40 + 77},
        {32000, 1, 32, 100, 0, 1152 * 25 + 1151},
        {48000, 2, 320, 5, 0, 1152 * 18},
        {44100, 1, 64, 0, 1, 1152 * 20 + 3},
        {32000, 2, 192, 100, 1, 1152 * 12 + 600},
        // Joint stereo: the stereo decision is the front half's at q 0, the
        // back half's with its share of the transforms from q 5 on.
        {44100, 2, 96, 0, 0, 1152 * 30 + 9, 1},
        {48000, 2, 160, 100, 1, 1152 * 15, 1},
        // Fewer frames than the front half runs ahead, and a single sample.
        {44100, 2, 128, 0, 0, 1152 * 2 + 10},
        {48000, 1, 96, 0, 0, 1},
    };
    for (const stream_case& s : cases) {
        const std::vector<std::int16_t> pcm = test_audio(s.rate, s.channels, s.length);
        const quaver_config one =
            config_of(s.rate, s.channels, s.kbps, s.quality, 1, s.baseline_vectors, s.joint_stereo);
        const quaver_config two =
            config_of(s.rate, s.channels, s.kbps, s.quality, 2, s.baseline_vectors, s.joint_stereo);
        const encoded serial = encode_in_chunks(one, pcm, s.length);
        ASSERT_FALSE(serial.stream.empty());
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{1152}, std::size_t{5000}, s.length}) {
            SCOPED_TRACE(testing::Message()
                         << s.rate << " Hz, " << s.channels << " ch, " << s.kbps << " kbit/s, q "
                         << s.quality << ", chunks of " << chunk);
            const encoded threaded = encode_in_chunks(two, pcm, chunk);
            EXPECT_EQ(threaded.stream, serial.stream);
            EXPECT_EQ(threaded.messages, serial.messages);
            EXPECT_EQ(encode_in_chunks(two, pcm, chunk).calls_with_bytes,
                      threaded.calls_with_bytes);
        }
    }
}

// threads 0 (a zero-filled field) and 1 run no thread of the encoder's own; 2
// runs one from the first frame to the finish.
TEST(Threads, OnlyTwoStartsTheThread) {
    const std::vector<std::int16_t> pcm = test_audio(44100, 2, 1152 * 5);
    for (const int threads : {0, 1, 2}) {
        SCOPED_TRACE(threads);
        encoder_handle h(config_of(44100, 2, 128, 0, threads));
        bytes out;
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 1000, append, &out), QUAVER_OK);
        EXPECT_FALSE(context_of(*h.e).pipeline.running());
        EXPECT_EQ(quaver_encode(h.e, pcm.data() + 2000, 1152 * 5 - 1000, append, &out), QUAVER_OK);
        EXPECT_EQ(context_of(*h.e).pipeline.running(), threads == 2);
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
        EXPECT_FALSE(context_of(*h.e).pipeline.running());
        EXPECT_EQ(out, encode_in_chunks(config_of(44100, 2, 128, 0, 1), pcm, 1152 * 5).stream);
    }
}

// The buffer forms on two threads: a buffer of quaver_encode_bound() bytes
// takes every call, the finish included, at the largest frames (320 kbit/s at
// 32 kHz) and with the most frames a finish can owe.
TEST(Threads, BufferOfTheBoundTakesEveryCall) {
    for (const std::size_t length : {std::size_t{1152 * 30 + 5}, std::size_t{1152 * 30 + 1151}}) {
        const quaver_config c = config_of(32000, 2, 320, 100, 2);
        const std::vector<std::int16_t> pcm = test_audio(32000, 2, length);
        const bytes whole = encode_in_chunks(config_of(32000, 2, 320, 100, 1), pcm, length).stream;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{1152}, std::size_t{3000}}) {
            SCOPED_TRACE(testing::Message() << length << " samples in chunks of " << chunk);
            encoder_handle h(c);
            bytes out;
            std::vector<unsigned char> buffer(quaver_encode_bound(h.e, chunk));
            for (std::size_t at = 0; at < length; at += chunk) {
                const std::size_t n = std::min(chunk, length - at);
                std::size_t written = 0;
                ASSERT_EQ(quaver_encode_to_buffer(
                              h.e, pcm.data() + 2 * at, n, buffer.data(),
                              n == chunk ? buffer.size() : quaver_encode_bound(h.e, n), &written),
                          QUAVER_OK);
                out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
            }
            std::vector<unsigned char> last(quaver_encode_bound(h.e, 0));
            std::size_t written = 0;
            ASSERT_EQ(quaver_finish_to_buffer(h.e, last.data(), last.size(), &written), QUAVER_OK);
            out.insert(out.end(), last.begin(), last.begin() + static_cast<long>(written));
            EXPECT_EQ(out, whole);
        }
    }
}

// The model fails on frame 3 (a block sequence it cannot continue, set up in
// its state after frame 2): the encoder ends with the code, the message and
// the frame number of one thread, after the bytes of one thread.
TEST(Threads, AFailureOfTheModelEndsTheEncoderAsWithOneThread) {
    const std::vector<std::int16_t> pcm = test_audio(44100, 2, 1152 * 12);
    struct outcome {
        int code;
        bytes stream;
        std::vector<message> messages;
        std::string text;
        bool abort_process;  // as the command line ends on it
        int later;           // a call after the failure
    };
    auto run = [&](int threads) {
        encoder_handle h(config_of(44100, 2, 128, 0, threads));
        outcome o{};
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 1152 * 2, append, &o.stream), QUAVER_OK);
        encoder_context& ctx = context_of(*h.e);
        // With two threads, wait until the front half is done with frame 2
        // and idle: its state is then the caller's to change until the next
        // frame is handed on.
        if (threads == 2) {
            EXPECT_TRUE(ctx.pipeline.wait_for(1));
        }
        ctx.front.psy.pending_block_type[0] = 1;
        o.code = quaver_encode(h.e, pcm.data() + 2 * 1152 * 2, 1152 * 10, append, &o.stream);
        if (o.code == QUAVER_OK) o.code = quaver_encoder_finish(h.e, append, &o.stream);
        o.text = quaver_encoder_message(h.e);
        o.abort_process = ctx.fault.abort_process;
        o.later = quaver_encoder_finish(h.e, append, &o.stream);
        o.messages = h.messages;
        return o;
    };
    const outcome one = run(1);
    const outcome two = run(2);
    EXPECT_EQ(one.code, QUAVER_ERROR_INTERNAL);
    EXPECT_EQ(two.code, QUAVER_ERROR_INTERNAL);
    EXPECT_EQ(one.text, "Error in block selecting\n");
    EXPECT_EQ(two.text, one.text);
    EXPECT_EQ(two.stream, one.stream);
    EXPECT_EQ(two.messages, one.messages);
    ASSERT_FALSE(two.messages.empty());
    EXPECT_EQ(two.messages.back(), (message{QUAVER_MESSAGE_FATAL, 3, one.text}));
    EXPECT_TRUE(one.abort_process);
    EXPECT_TRUE(two.abort_process);
    EXPECT_EQ(two.later, QUAVER_ERROR_ENDED);
}

// Which half transforms what, as the profile of the benchmark sees it: at q 0
// the front half's thread runs every filterbank and MDCT, from q 5 on only
// the first channel's filterbank, and the calling thread the rest. Each
// thread adds to sums of its own, which the ThreadSanitizer build checks.
TEST(Threads, TheBackHalfTakesAShareOfTheTransformsFromQualityFive) {
    const std::vector<std::int16_t> pcm = test_audio(44100, 2, 1152 * 12);
    for (const int quality : {0, 5}) {
        SCOPED_TRACE(quality);
        encoder_handle h(config_of(44100, 2, 128, quality, 2));
        stage_profile profile;
        context_of(*h.e).profile = &profile;
        bytes stream;
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 1152 * 12, append, &stream), QUAVER_OK);
        ASSERT_TRUE(context_of(*h.e).pipeline.running());
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &stream), QUAVER_OK);
        auto on_front = [&](stage s) { return profile.front_seconds[static_cast<std::size_t>(s)]; };
        auto on_caller = [&](stage s) { return profile.seconds[static_cast<std::size_t>(s)]; };
        EXPECT_GT(on_front(stage::psy), 0.0);
        EXPECT_EQ(on_caller(stage::psy), 0.0);
        EXPECT_GT(on_front(stage::filterbank), 0.0);
        if (quality == 0) {
            EXPECT_GT(on_front(stage::mdct), 0.0);
            EXPECT_EQ(on_caller(stage::filterbank), 0.0);
            EXPECT_EQ(on_caller(stage::mdct), 0.0);
        } else {
            EXPECT_EQ(on_front(stage::mdct), 0.0);
            EXPECT_GT(on_caller(stage::filterbank), 0.0);
            EXPECT_GT(on_caller(stage::mdct), 0.0);
        }
        EXPECT_GT(on_caller(stage::quantize), 0.0);
        EXPECT_EQ(on_front(stage::quantize), 0.0);
    }
}

// Every way to leave a two-thread encoder returns (no hang) and releases its
// thread and memory (the sanitizer builds see to the leaks): a refused write
// at any point, a buffer too small, destroy before finish with frames under
// way, destroy with a frame half collected or none at all, and finish.
TEST(Threads, EveryWayOutEndsTheThread) {
    const quaver_config c = config_of(44100, 2, 128, 0, 2);
    const std::vector<std::int16_t> pcm = test_audio(44100, 2, 1152 * 40);
    const bytes whole = encode_in_chunks(config_of(44100, 2, 128, 0, 1), pcm, 1152 * 40).stream;
    ASSERT_GT(whole.size(), 8192u);

    // The write refused after some bytes: the encoder ends at once, the bytes
    // taken are the stream's first ones.
    for (const std::size_t budget : {std::size_t{0}, std::size_t{4096}, whole.size() - 1}) {
        for (const std::size_t chunk : {std::size_t{1152}, std::size_t{1152 * 40}}) {
            SCOPED_TRACE(testing::Message()
                         << "refused after " << budget << " bytes, chunks of " << chunk);
            encoder_handle h(c);
            limited_sink sink;
            sink.budget = budget;
            int code = QUAVER_OK;
            for (std::size_t at = 0; at < 1152 * 40 && code == QUAVER_OK; at += chunk) {
                code = quaver_encode(h.e, pcm.data() + 2 * at, chunk, append_within, &sink);
            }
            if (code == QUAVER_OK) code = quaver_encoder_finish(h.e, append_within, &sink);
            EXPECT_EQ(code, QUAVER_ERROR_WRITE);
            EXPECT_TRUE(std::equal(sink.out.begin(), sink.out.end(), whole.begin()));
            EXPECT_EQ(quaver_encode(h.e, pcm.data(), 1152, append, &sink.out), QUAVER_ERROR_ENDED);
        }
    }
    {
        encoder_handle h(c);
        std::vector<unsigned char> tiny(100);
        std::size_t written = 0;
        EXPECT_EQ(
            quaver_encode_to_buffer(h.e, pcm.data(), 1152 * 40, tiny.data(), tiny.size(), &written),
            QUAVER_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(quaver_finish_to_buffer(h.e, tiny.data(), tiny.size(), &written),
                  QUAVER_ERROR_ENDED);
    }
    for (const std::size_t fed :
         {std::size_t{0}, std::size_t{600}, std::size_t{1152 * 2}, std::size_t{1152 * 9 + 5}}) {
        SCOPED_TRACE(testing::Message() << "destroyed before finish after " << fed << " samples");
        encoder_handle h(c);
        bytes out;
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), fed, append, &out), QUAVER_OK);
        EXPECT_LE(out.size(), whole.size());
    }
    {
        encoder_handle h(c);
        bytes out;
        EXPECT_EQ(quaver_encode(h.e, pcm.data(), 1152 * 40, append, &out), QUAVER_OK);
        EXPECT_EQ(quaver_encoder_finish(h.e, append, &out), QUAVER_OK);
        EXPECT_FALSE(context_of(*h.e).pipeline.running());
        EXPECT_EQ(out, whole);
    }
}

}  // namespace
}  // namespace quaver
