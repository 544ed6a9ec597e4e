// The bit writer: bit order, the reversed buffer with its kept tail of four
// bytes, the close rule, and the failures of creating and writing the file.
#include "bitstream/bit_stream.h"

#include <dirent.h>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/signals.h"

namespace quaver {
namespace {

using field = std::pair<std::uint32_t, int>;  // value, count

std::vector<std::uint8_t> write_fields(const std::vector<field>& fields) {
    support::temp_file file(".bin");
    bit_stream s;
    open_output_stream(s, file.path(), 4096);
    for (const auto& [value, count] : fields) put_bits(s, value, count);
    close_output_stream(s);
    return support::read_file(file.path());
}

// Packs bits one at a time, most significant first: the obvious twin of put_bits.
std::vector<std::uint8_t> pack_bits(const std::vector<field>& fields) {
    std::vector<std::uint8_t> out;
    std::size_t bit = 0;
    for (const auto& [value, count] : fields) {
        for (int i = count - 1; i >= 0; --i, ++bit) {
            if (bit % 8 == 0) out.push_back(0);
            if ((value >> i) & 1u)
                out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> (bit % 8)));
        }
    }
    return out;
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(BitStream, TwelveBitsThenFourMakeTwoBytes) {
    EXPECT_EQ(write_fields({{0xFFF, 12}, {0xB, 4}}), (std::vector<std::uint8_t>{0xFF, 0xFB}));
}

TEST(BitStream, FieldsKeepOnlyTheirCountLowBits) {
    struct example {
        const char* name;
        std::vector<field> fields;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<example> examples = {
        {"bits above count are ignored", {{0x1FF, 4}, {0, 4}}, {0xF0}},
        {"count 0 writes nothing", {{0xFF, 0}, {0xA5, 8}, {0xFFFFFFFF, 0}}, {0xA5}},
        // 3 bits, then a 32-bit field: finishes that byte, three more, 3 bits in a fifth.
        {"32 bits from bit 3", {{0x5, 3}, {0x12345678, 32}}, {0xA2, 0x46, 0x8A, 0xCF, 0x00}},
        {"one bit at a time",
         {{1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}},
         {0xB1}},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(write_fields(e.fields), e.bytes);
    }
}

TEST(BitStream, CloseWritesAPartialByteWithZeroLowBits) {
    EXPECT_EQ(write_fields({{0xAB, 8}, {0x5, 3}}), (std::vector<std::uint8_t>{0xAB, 0xA0}));
    EXPECT_EQ(write_fields({{0xAB, 8}}), (std::vector<std::uint8_t>{0xAB}));
    EXPECT_EQ(write_fields({}), (std::vector<std::uint8_t>{}));
}

TEST(BitStream, HandOverKeepsTheFourNewestBytesInMemory) {
    support::temp_file file(".bin");
    bit_stream s;
    open_output_stream(s, file.path(), 4096);
    std::vector<field> fields;
    const auto put_bytes = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            fields.push_back({static_cast<std::uint32_t>(i * 7 + 3), 8});
            put_bits(s, fields.back().first, 8);
        }
    };
    put_bytes(0, 4095);
    EXPECT_EQ(std::filesystem::file_size(file.path()), 0u);
    put_bytes(4095, 4096);  // the buffer is full: 4092 bytes go out
    EXPECT_EQ(std::filesystem::file_size(file.path()), 4092u);
    put_bytes(4096, 4096 + 4091);
    EXPECT_EQ(std::filesystem::file_size(file.path()), 4092u);
    put_bytes(4096 + 4091, 4096 + 4092);
    EXPECT_EQ(std::filesystem::file_size(file.path()), 2u * 4092u);
    put_bits(s, 0x3, 2);
    fields.push_back({0x3, 2});
    EXPECT_EQ(stream_tell(s), 8 * (4096 + 4092) + 2);
    close_output_stream(s);
    EXPECT_EQ(support::read_file(file.path()), pack_bits(fields));
}

TEST(BitStream, RandomFieldsMatchBitByBitPacking) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::vector<field> fields;
        std::int64_t total = 0;
        for (int i = 0; i < 20000; ++i) {
            const int count = static_cast<int>(rng() % 33);
            fields.push_back({static_cast<std::uint32_t>(rng()), count});
            total += count;
        }
        support::temp_file file(".bin");
        bit_stream s;
        open_output_stream(s, file.path(), 4096);
        for (const auto& [value, count] : fields) put_bits(s, value, count);
        EXPECT_EQ(stream_tell(s), total);
        close_output_stream(s);
        const std::vector<std::uint8_t> bytes = support::read_file(file.path());
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (total + 7) / 8);
        EXPECT_EQ(bytes, pack_bits(fields));
    }
}

// The formatter's runs of fields: the same bytes as put_bits, also where a run
// meets a hand-over of a small buffer, and runs mixed with single fields.
TEST(BitStream, RunWriterMatchesBitByBitPacking) {
    for (const int size : {5, 6, 13, 64}) {
        SCOPED_TRACE(testing::Message() << "buffer of " << size << " bytes");
        std::mt19937 rng(static_cast<std::uint32_t>(size));
        std::vector<field> fields;
        std::int64_t total = 0;
        support::temp_file file(".bin");
        bit_stream s;
        open_output_stream(s, file.path(), size);
        for (int run = 0; run < 600; ++run) {
            const int length = static_cast<int>(rng() % 12);
            bit_run_writer writer(s);
            for (int i = 0; i < length; ++i) {
                const int count = static_cast<int>(rng() % 33);
                fields.push_back({static_cast<std::uint32_t>(rng()), count});
                writer.put(fields.back().first, count);
                total += count;
            }
            writer.finish();
            EXPECT_EQ(stream_tell(s), total);
            const int count = static_cast<int>(rng() % 33);
            fields.push_back({static_cast<std::uint32_t>(rng()), count});
            put_bits(s, fields.back().first, count);
            total += count;
        }
        close_output_stream(s);
        EXPECT_EQ(support::read_file(file.path()), pack_bits(fields));
    }
}

TEST(BitStream, OverlongCountPrintsTheDiagnosticAndWritesTheValueZeroExtended) {
    support::temp_file file(".bin");
    std::ostringstream out;
    bit_stream s;
    s.out = &out;
    open_output_stream(s, file.path(), 4096);
    put_bits(s, 0xABCD1234, 40);
    EXPECT_EQ(out.str(), "Cannot read or write more than 32 bits at a time.\n");
    EXPECT_EQ(stream_tell(s), 40);
    close_output_stream(s);
    EXPECT_EQ(support::read_file(file.path()),
              (std::vector<std::uint8_t>{0x00, 0xAB, 0xCD, 0x12, 0x34}));
}

TEST(BitStream, UncreatableFileIsReportedOnStandardOutputWithStatusOne) {
    bit_stream s;
    try {
        open_output_stream(s, "/nonexistent-dir/out.mp3", 4096);
        FAIL() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "Could not create \"/nonexistent-dir/out.mp3\".\n");
        EXPECT_EQ(e.where, console_stream::out);
        EXPECT_EQ(e.status, 1);
    }
}

// A full disk must never pass for a complete stream.
TEST(BitStream, FailedWritesEndWithAnErrorNamingTheFile) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const int descriptors = open_descriptors();
    for (const int bytes : {3, 5000}) {  // found at the close, and at a hand-over
        SCOPED_TRACE(testing::Message() << bytes << " bytes");
        bit_stream s;
        open_output_stream(s, "/dev/full", 4096);
        try {
            for (int i = 0; i < bytes; ++i) put_bits(s, 0x55, 8);
            close_output_stream(s);
            FAIL() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_STREQ(
                e.what(),
                "[ERROR] cannot write output file \"/dev/full\": No space left on device\n");
            EXPECT_EQ(e.where, console_stream::err);
            EXPECT_NE(e.status, 0);
        }
        EXPECT_FALSE(s.file);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(BitStream, AStreamLeftOpenByAnErrorClosesItsFile) {
    support::temp_file file(".bin");
    const int descriptors = open_descriptors();
    {
        bit_stream s;
        open_output_stream(s, file.path(), 4096);
        put_bits(s, 0xFF, 8);
        EXPECT_EQ(open_descriptors(), descriptors + 1);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A run that fails takes its output with it, but only the file it created.
TEST(BitStream, DiscardRemovesTheFileItCreatedAndNothingElse) {
    namespace fs = std::filesystem;
    const int descriptors = open_descriptors();
    const fs::path dir =
        fs::temp_directory_path() / ("quaver_discard_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "out.mp3").string();
    {
        bit_stream s;
        open_output_stream(s, path, 4096);
        for (int i = 0; i < 5000; ++i) put_bits(s, 0x55, 8);  // past a hand-over
        discard_output_stream(s);
        EXPECT_FALSE(s.file);
        EXPECT_FALSE(fs::exists(path));
        discard_output_stream(s);  // twice is harmless
    }
    {
        // Another file has taken the name since: it stays.
        bit_stream s;
        open_output_stream(s, path, 4096);
        fs::remove(path);
        support::write_file(path, {1, 2, 3});
        discard_output_stream(s);
        EXPECT_EQ(support::read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    {
        // A failure of the open itself, after the file was created.
        bit_stream s;
        try {
            open_output_stream(s, path, 4);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_STREQ(e.what(), "[ERROR] output buffer of 4 bytes is too small\n");
        }
        EXPECT_FALSE(fs::exists(path));
    }
    {
        bit_stream s;
        open_output_stream(s, "/dev/null", 4096);
        discard_output_stream(s);
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    fs::remove_all(dir);
    EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace quaver
