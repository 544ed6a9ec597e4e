// Input recognition and sample reading in-process: the fields and description
// that open_input leaves, and the frames that wav_get delivers.
#include "cli/input.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/fixtures.h"
#include "common/error.h"

namespace quaver {
namespace {

using testing_support::chunk;
using testing_support::chunk_with_size;
using testing_support::fmt_payload;
using testing_support::pcm_big_endian;
using testing_support::pcm_little_endian;
using testing_support::riff;
using testing_support::test_samples;
using testing_support::wave_file;

// An input opened from bytes in a scratch file, with the description captured.
struct opened_input {
    // Declared first and so destroyed last: the destructor body closes the input before the
    // directory that holds its file is removed.
    testing_support::scratch_dir dir;
    std::ostringstream out;
    std::ostringstream err;
    cli_settings settings;
    input_state input;

    // settings points at this object's own streams, so the description and messages land in out
    // and err, where the tests read them.
    opened_input() {
        settings.out = &out;
        settings.err = &err;
        set_defaults(settings);
    }
    ~opened_input() { close_input(input); }

    // Options that open_input must see, such as raw_pcm, have to be set before this call. The mode
    // is chosen afterwards because the channel count is known only then: 3 for one channel,
    // otherwise 0. A test that wants another mode overrides it after opening.
    void open(const std::string& bytes) {
        settings.input_name = dir.write("in", bytes);
        open_input(settings, input);
        settings.mode = settings.channels == 1 ? 3 : 0;
    }

    // Every frame wav_get delivers until it returns 0, as [frame][ch][i].
    std::vector<frame_sample_array> frames() {
        std::vector<frame_sample_array> all;
        frame_sample_array f{};
        while (wav_get(settings, input, f) != 0) {
            all.push_back(f);
            // EXPECT_LE records a failure but does not leave the loop, so the break below is what
            // stops an input that never ends.
            EXPECT_LE(all.size(), 10000u);
            if (all.size() > 10000u) {
                break;
            }
        }
        // One more call after the end checks that the end is lasting and that a further read
        // brings no stale frame.
        EXPECT_EQ(wav_get(settings, input, f), 0) << "input delivers again after its end";
        return all;
    }
};

// Channel ch of interleaved samples, from pair first for count pairs.
std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& interleaved, int channels,
                                     int ch) {
    std::vector<std::int16_t> one;
    // Starts at the channel's own offset and steps over the others. An incomplete last group
    // counts for the channels it reaches: 2001 stereo samples give 1001 on the left and 1000 on
    // the right.
    for (std::size_t i = static_cast<std::size_t>(ch); i < interleaved.size();
         i += static_cast<std::size_t>(channels)) {
        one.push_back(interleaved[i]);
    }
    return one;
}

// Expects row to hold expected from its start and zeros after it.
void expect_row(const std::array<std::int16_t, 1152>& row,
                const std::vector<std::int16_t>& expected, std::size_t from = 0) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        // from is the position in expected that belongs to the row's first sample. With 1153
        // expected samples and from 1152, row[0] must equal expected[1152] and the other 1151 must
        // be zero; an empty expected asks for a silent row.
        const std::size_t k = from + i;
        const std::int16_t want = k < expected.size() ? expected[k] : 0;
        if (row[i] != want) {
            ADD_FAILURE() << "sample " << i << ": " << row[i] << " instead of " << want;
            // Stops at the first difference, since one shifted sample would otherwise report up to
            // 1152 failures.
            return;
        }
    }
}

TEST(OpenInput, CanonicalWaveOfTenSeconds) {
    opened_input in;
    // 441000 pairs of 4 bytes are 1764000 bytes, and at 44100 Hz they last 10 seconds. Silence is
    // enough here because no samples are read.
    in.open(wave_file(2, 44100, std::vector<std::int16_t>(2 * 441000, 0)));
    EXPECT_EQ(in.out.str(),
              "Microsoft RIFF, WAVE audio, PCM, stereo 44100Hz 16bit, Length:  0: 0:10\n");
    EXPECT_EQ(in.settings.input_type, 0);
    EXPECT_EQ(in.settings.channels, 2);
    EXPECT_EQ(in.settings.sample_rate, 44100);
    EXPECT_EQ(in.settings.bits_per_sample, 16);
    EXPECT_EQ(in.settings.total_samples, 441000);
    EXPECT_EQ(in.settings.length_seconds, 10);
    EXPECT_EQ(in.input.input_bytes_left, 1764000);
    EXPECT_TRUE(in.err.str().empty());
}

TEST(OpenInput, HeaderlessPcmTakesItsLengthFromTheFileSize) {
    // A rate option of 0 leaves the rate at 44100 Hz. At 32000 Hz the same 441000 pairs last 13.78
    // seconds, and the fraction is dropped from the description.
    struct raw_case {
        int big_endian;
        int rate_option;
        std::string description;
    };
    const std::vector<raw_case> cases = {
        {0, 0, "Raw PCM, littleEndian, 44100Hz 16bit, Length:  0: 0:10\n"},
        {1, 0, "Raw PCM, bigEndian, 44100Hz 16bit, Length:  0: 0:10\n"},
        {0, 32000, "Raw PCM, littleEndian, 32000Hz 16bit, Length:  0: 0:13\n"},
    };
    for (const raw_case& c : cases) {
        opened_input in;
        in.settings.raw_pcm = 1;
        in.settings.raw_big_endian = c.big_endian;
        in.settings.raw_sample_rate = c.rate_option;
        in.open(std::string(1764000, '\0'));
        EXPECT_EQ(in.out.str(), c.description);
        // The input type tells the two byte orders apart: 10 for little-endian PCM, 11 for
        // big-endian. A WAVE file has type 0.
        EXPECT_EQ(in.settings.input_type, c.big_endian != 0 ? 11 : 10);
        EXPECT_EQ(in.settings.channels, 2);
        EXPECT_EQ(in.settings.total_samples, 441000);
        EXPECT_EQ(in.input.input_bytes_left, 1764000);
    }
}

TEST(OpenInput, HeaderlessPcmOver4GiBKeepsItsLength) {
    // A sparse file: the size is what counts, no data is written.
    opened_input in;
    const std::string path = in.dir.write("big.pcm", "");
    // The first factor is 64 bits wide, so the product cannot overflow an int. The extra 6 bytes
    // are one pair and a remainder of 2, which the pair count drops.
    const std::int64_t size = std::int64_t{5} * 1024 * 1024 * 1024 + 6;
    // Extending the file leaves a hole that reads as zeros, so the test needs no 5 GiB of disk
    // space.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    in.settings.raw_pcm = 1;
    in.settings.input_name = path;
    // Called directly because opened_input::open would first write its own file. The mode
    // therefore stays unset by the fixture, and no frames are read here.
    open_input(in.settings, in.input);
    EXPECT_EQ(in.input.input_bytes_left, size);
    EXPECT_EQ(in.settings.total_samples, size / 4);  // 1342177281 pairs
    // 1342177281 / 44100 is 30434.86, cut to 30434 seconds: 8 hours, 27 minutes and 14 seconds.
    EXPECT_EQ(in.settings.length_seconds, 30434);
    EXPECT_EQ(in.out.str(), "Raw PCM, littleEndian, 44100Hz 16bit, Length:  8:27:14\n");
}

TEST(OpenInput, ChunksAroundTheDataAndOddSizes) {
    // 1000 pairs are 4000 bytes and fit in one frame of 1152, so whatever the layout around them,
    // exactly one frame is expected.
    const auto samples = test_samples(2 * 1000);
    const std::string fmt = chunk("fmt ", fmt_payload(1, 2, 44100, 16));
    struct layout_case {
        const char* name;
        std::string bytes;
        // The byte count keeps the declared size, while the pair count is that size divided by 4
        // and rounded down: 4003 bytes are 1000 pairs, and 0xFFFFFFF8 bytes are 0x3FFFFFFE. A size
        // of 0xFFFFFFFF is the exception, with INT64_MAX bytes and 0 pairs.
        std::int64_t bytes_left;
        std::int64_t total_samples;
    };
    const std::vector<layout_case> cases = {
        {"LIST before data",
         riff(fmt + chunk("LIST", std::string(26, 'L')) +
              chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"odd-sized chunk, no pad byte",
         riff(fmt + chunk("junk", "abc") + chunk("data", pcm_little_endian(samples))), 4000, 1000},
        // RIFF pads an odd-sized chunk to an even length; the pad byte is not a chunk.
        {"odd-sized chunk and its pad byte",
         riff(fmt + chunk("junk", "abc") + std::string(1, '\0') +
              chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"two odd-sized chunks, one padded",
         riff(fmt + chunk("LIST", std::string(13, 'L')) + std::string(1, '\0') +
              chunk("junk", "x") + chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"fmt of 19 bytes and its pad byte",
         riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16, "xyz")) + std::string(1, '\0') +
              chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"fmt of 19 bytes, no pad byte",
         riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16, "xyz")) +
              chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"fmt of 18 bytes",
         riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16, "xx")) +
              chunk("data", pcm_little_endian(samples))),
         4000, 1000},
        {"data length not a whole pair",
         riff(fmt + chunk("data", pcm_little_endian(samples) + "abc")), 4003, 1000},
        // Sizes of 2 GiB and more once read as negative, and nothing was encoded.
        {"data size above 2 GiB",
         riff(fmt + chunk_with_size("data", 0xFFFFFFF8, pcm_little_endian(samples))), 0xFFFFFFF8,
         0x3FFFFFFE},
        // What a writer streaming to a pipe leaves: read to the end, length unknown.
        {"data size 0xFFFFFFFF",
         riff(fmt + chunk_with_size("data", 0xFFFFFFFF, pcm_little_endian(samples))), INT64_MAX, 0},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_input in;
        in.open(c.bytes);
        EXPECT_EQ(in.input.input_bytes_left, c.bytes_left);
        EXPECT_EQ(in.settings.total_samples, c.total_samples);
        // Reading starts at the first sample.
        const auto frames = in.frames();
        // The first left sample shows a wrong starting offset, and the right sample of pair 999
        // shows that the data arrived to its end. The assertion comes first because the lines
        // below index frame 0.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][0][0], samples[0]);
        EXPECT_EQ(frames[0][1][999], samples[1999]);
    }
}

TEST(OpenInput, AReadErrorIsNotTheEndOfTheInput) {
    // A directory opens for reading but every read fails (EISDIR): on the
    // standard input nothing else refuses it. Once its header reads failed
    // like an empty input, and headerless PCM encoded nothing at all.
    const testing_support::scratch_dir dir;
    // The system's own text for EISDIR is looked up at run time, so the expectation does not
    // depend on its wording.
    const std::string expected =
        "[ERROR] cannot read input file \"stdin\": " + std::string(std::strerror(EISDIR)) + "\n";
    // Three ways into the input, by tag, by number and by samples, must all report the failed read
    // with the same message.
    const std::vector<std::pair<const char*, std::function<void(input_state&)>>> readers = {
        {"tag", [](input_state& input) { expect_tag(input, "RIFF"); }},
        {"number", [](input_state& input) { read_le32(input); }},
        {"samples",
         [](input_state& input) {
             cli_settings settings;
             settings.input_type = 10;
             // With the largest possible byte count the declared length cannot end the read early,
             // so the request reaches the file and fails there.
             input.input_bytes_left = INT64_MAX;
             std::array<std::int16_t, 16> buffer{};
             read_samples(settings, input, buffer.data(), 16);
         }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        // A fresh state and stream for each reader, so that an error left on one stream cannot
        // carry over to the next.
        input_state input;
        input.input_file = std::fopen(dir.path().c_str(), "rb");
        ASSERT_NE(input.input_file, nullptr);
        input.owns_file = true;
        // The error text quotes this name, which is set by hand because open_input is not
        // involved.
        input.name = "stdin";
        try {
            read(input);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.status, -1);
        }
        close_input(input);
    }
}

TEST(WavGet, FrameCountsAndZeroPadding) {
    // The three lengths sit around the frame boundary: 1152 pairs fill one frame, 1153 put a
    // single pair into a second frame, and 2304 fill two without an empty third.
    for (const std::size_t pairs : {std::size_t{1152}, std::size_t{1153}, std::size_t{2304}}) {
        SCOPED_TRACE(pairs);
        const auto samples = test_samples(2 * pairs);
        opened_input in;
        in.open(wave_file(2, 44100, samples));
        const auto frames = in.frames();
        // Rounds up to whole frames: (1153 + 1151) / 1152 is 2, while (1152 + 1151) / 1152 is 1.
        ASSERT_EQ(frames.size(), (pairs + 1151) / 1152);
        for (std::size_t f = 0; f < frames.size(); ++f) {
            expect_row(frames[f][0], channel_of(samples, 2, 0), 1152 * f);
            expect_row(frames[f][1], channel_of(samples, 2, 1), 1152 * f);
        }
    }
}

TEST(WavGet, MonoFillsRowZeroOnly) {
    // 1500 samples fill one frame and leave 348 for the second, whose last 804 places must be
    // zero.
    const auto samples = test_samples(1500);
    opened_input in;
    in.open(wave_file(1, 48000, samples));
    const auto frames = in.frames();
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        expect_row(frames[f][0], samples, 1152 * f);
        expect_row(frames[f][1], {});
    }
}

TEST(WavGet, BytesAfterTheDataChunkNeverArrive) {
    const auto samples = test_samples(2 * 1000);
    opened_input in;
    // The data leaves 152 places free in the frame. The LIST chunk's 108 bytes would fill 27 of
    // them if reading ran past the declared data, and expect_row would find them where it wants
    // zeros.
    in.open(riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) +
                 chunk("data", pcm_little_endian(samples)) + chunk("LIST", std::string(100, 'x'))));
    const auto frames = in.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_row(frames[0][0], channel_of(samples, 2, 0));
    expect_row(frames[0][1], channel_of(samples, 2, 1));
}

TEST(WavGet, OddTrailingByteOfTheDataIsDropped) {
    // 1000 pairs, one more left sample and a stray byte; a chunk follows.
    auto samples = test_samples(2 * 1000 + 1);
    opened_input in;
    in.open(riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) +
                 chunk("data", pcm_little_endian(samples) + "z") + chunk("LIST", "abcdefgh")));
    const auto frames = in.frames();
    ASSERT_EQ(frames.size(), 1u);
    expect_row(frames[0][0], channel_of(samples, 2, 0));
    expect_row(frames[0][1], channel_of(samples, 2, 1));
}

TEST(WavGet, DeclaredLengthBeyondTheFileEndsAtTheLastRead) {
    const auto samples = test_samples(2 * 1500);
    opened_input in;
    // The header promises 10000 pairs, which would be 9 frames, but the file holds 1500. The end
    // of the file decides: two frames, the second with 348 pairs and zeros after them.
    in.open(riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) +
                 chunk_with_size("data", 4 * 10000, pcm_little_endian(samples))));
    const auto frames = in.frames();
    ASSERT_EQ(frames.size(), 2u);
    expect_row(frames[1][0], channel_of(samples, 2, 0), 1152);
    expect_row(frames[1][1], channel_of(samples, 2, 1), 1152);
}

TEST(WavGet, BigEndianPcmEqualsLittleEndianPcm) {
    const auto samples = test_samples(2 * 1800);
    opened_input little;
    // The raw settings go in before open, since they decide how open_input treats the bytes.
    little.settings.raw_pcm = 1;
    little.open(pcm_little_endian(samples));
    opened_input big;
    big.settings.raw_pcm = 1;
    big.settings.raw_big_endian = 1;
    big.open(pcm_big_endian(samples));
    const auto a = little.frames();
    const auto b = big.frames();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_TRUE(a == b);
    // Equal frames alone could both be wrong in the same way, so one row is also compared with the
    // source samples.
    expect_row(a[1][0], channel_of(samples, 2, 0), 1152);
}

TEST(WavGet, BigEndianHostSwapsWaveDataButNotBigEndianPcm) {
    const auto samples = test_samples(2 * 100);
    // On a little-endian machine the samples are read correctly without a swap, so a swap shows up
    // as exactly this exchanged copy.
    std::vector<std::int16_t> swapped = samples;
    swap_bytes(swapped.data(), static_cast<int>(swapped.size()));

    opened_input wave;
    wave.open(wave_file(2, 44100, samples));
    // Set after opening, so that only the reading of samples takes place under the pretended
    // big-endian host.
    wave.settings.native_byte_order = 1;
    const auto w = wave.frames();
    ASSERT_EQ(w.size(), 1u);
    expect_row(w[0][0], channel_of(swapped, 2, 0));

    opened_input raw;
    raw.settings.raw_pcm = 1;
    raw.settings.raw_big_endian = 1;
    // Little-endian bytes are passed off as big-endian PCM. On a little-endian machine they come
    // out as the original samples only if no swap is made, which is what a big-endian host needs
    // for such data.
    raw.open(pcm_little_endian(samples));
    raw.settings.native_byte_order = 1;
    const auto r = raw.frames();
    ASSERT_EQ(r.size(), 1u);
    expect_row(r[0][0], channel_of(samples, 2, 0));
}

TEST(WavGet, InconsistentSettingsFail) {
    opened_input in;
    in.open(wave_file(2, 44100, test_samples(8)));
    frame_sample_array f{};
    in.settings.mode = 4;
    try {
        wav_get(in.settings, in.input, f);
        ADD_FAILURE() << "mode 4 accepted";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] [wav_get], channel mode not supported\n");
    }
    // The mode must be valid again before the second case; otherwise the mode error could hide the
    // input type error that read_samples raises.
    in.settings.mode = 0;
    in.settings.input_type = 1;
    try {
        wav_get(in.settings, in.input, f);
        ADD_FAILURE() << "input type 1 accepted";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] [read_samples], wave filetype not supported\n");
    }
}

// Header readers over a memory stream.
struct memory_input {
    // The stream reads straight from this buffer, so bytes must stay in place and unchanged while
    // the stream is open. Copying the object would leave the copy's stream on the old buffer.
    std::string bytes;
    input_state input;
    explicit memory_input(std::string b) : bytes(std::move(b)) {
        input.input_file = ::fmemopen(bytes.data(), bytes.size(), "rb");
        input.owns_file = true;
    }
    ~memory_input() { close_input(input); }
};

TEST(HeaderReaders, LittleEndianFieldsAndTheEndOfInput) {
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // The 13 bytes serve the reads below in order: 2, 2, 4 and 4 bytes, then a single one for the
    // last two calls.
    memory_input m(std::string("\x34\x12\xfe\xff\x78\x56\x34\x12\x00\x00\x00\x80\x01", 13));
    EXPECT_EQ(read_le16(m.input), 0x1234);
    EXPECT_EQ(read_le16(m.input), -2);
    EXPECT_EQ(read_le32(m.input), 0x12345678);
    EXPECT_EQ(read_le32(m.input), INT32_MIN);
    EXPECT_EQ(read_le16(m.input), -255);  // 0x01, then a missing byte read as 255
    EXPECT_EQ(read_le32(m.input), -1);
}

TEST(HeaderReaders, TagsCompareAndFailWhenShort) {
    // Seven bytes hold one whole tag and three letters of the next. A tag cut short is a fatal
    // error, unlike the number readers, which fill in missing bytes.
    memory_input m("RIFFWAV");
    EXPECT_TRUE(expect_tag(m.input, "RIFF"));
    try {
        expect_tag(m.input, "WAVE");
        ADD_FAILURE() << "short tag accepted";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] Premature EOF in input !?!\n");
        EXPECT_EQ(e.where, console_stream::err);
        EXPECT_EQ(e.status, -1);
    }
    memory_input other("fmtX");
    // Four bytes that are present but differ give false and no error, which leaves the caller to
    // decide.
    EXPECT_FALSE(expect_tag(other.input, "fmt "));
}

TEST(SwapBytes, ExchangesTheBytesOfTheFirstCount) {
    std::vector<std::int16_t> v = {0x1234, -2, 0x00ff};
    swap_bytes(v.data(), 2);
    // -2 is 0xfffe and becomes 0xfeff. The third value lies beyond the count of 2 and keeps its
    // order.
    EXPECT_EQ(v, (std::vector<std::int16_t>{0x3412, static_cast<std::int16_t>(0xfeff), 0x00ff}));
}

TEST(CloseInput, TwiceIsHarmless) {
    opened_input in;
    in.open(wave_file(2, 44100, test_samples(8)));
    close_input(in.input);
    // The null pointer marks the input as closed. The destructor of opened_input calls close_input
    // a third time, so tests may close early.
    EXPECT_EQ(in.input.input_file, nullptr);
    close_input(in.input);
}

}  // namespace
}  // namespace quaver
