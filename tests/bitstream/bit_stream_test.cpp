// The bit writer: bit order, the reversed buffer with its kept tail of four
// bytes, the close rule, and a sink that refuses bytes.
#include "bitstream/bit_stream.h"

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/memory_sink.h"

namespace quaver {
namespace {

using field = std::pair<std::uint32_t, int>;  // value, count

// The sink appends to `out`, which is complete only after the close: a short stream stays in the
// 4096-byte buffer until then.
std::vector<std::uint8_t> write_fields(const std::vector<field>& fields) {
    std::vector<std::uint8_t> out;
    bit_stream s;
    open_output_stream(s, support::memory_sink(out), 4096);
    for (const auto& [value, count] : fields) put_bits(s, value, count);
    close_output_stream(s);
    return out;
}

// Packs bits one at a time, most significant first: the obvious twin of put_bits.
std::vector<std::uint8_t> pack_bits(const std::vector<field>& fields) {
    std::vector<std::uint8_t> out;
    // `bit` counts the bits packed so far over all fields, so a field may start in the middle of a
    // byte.
    std::size_t bit = 0;
    for (const auto& [value, count] : fields) {
        for (int i = count - 1; i >= 0; --i, ++bit) {
            // A byte is appended when its first bit arrives. Unused low bits of the last byte
            // therefore stay 0, and no fields give no bytes.
            if (bit % 8 == 0) out.push_back(0);
            // Value 0x5 with count 3 at a byte start sets 0x80, skips 0x40 and sets 0x20, giving
            // 0xA0.
            if ((value >> i) & 1u)
                out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> (bit % 8)));
        }
    }
    return out;
}

TEST(BitStream, TwelveBitsThenFourMakeTwoBytes) {
    // The second byte takes the last four ones of 0xFFF as its high half and 0xB as its low half:
    // 0xFB.
    EXPECT_EQ(write_fields({{0xFFF, 12}, {0xB, 4}}), (std::vector<std::uint8_t>{0xFF, 0xFB}));
}

TEST(BitStream, FieldsKeepOnlyTheirCountLowBits) {
    struct example {
        const char* name;
        std::vector<field> fields;
        std::vector<std::uint8_t> bytes;
    };
    // In the 32-bit case, 101 and then 00010 from the top of 0x12345678 make 0xA2. The fifth byte
    // holds the value's last three bits, 000, and five bits of fill.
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
    // A stream that ends on a byte boundary gets no extra byte, and an empty one gives no output.
    EXPECT_EQ(write_fields({{0xAB, 8}}), (std::vector<std::uint8_t>{0xAB}));
    EXPECT_EQ(write_fields({}), (std::vector<std::uint8_t>{}));
}

TEST(BitStream, HandOverKeepsTheFourNewestBytesInMemory) {
    std::vector<std::uint8_t> out;
    bit_stream s;
    open_output_stream(s, support::memory_sink(out), 4096);
    std::vector<field> fields;
    // Each field is recorded as well as written, so pack_bits can rebuild the expected bytes at
    // the end. i * 7 + 3 outgrows 8 bits from i = 37 on; both writers keep its low 8 bits.
    const auto put_bytes = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            fields.push_back({static_cast<std::uint32_t>(i * 7 + 3), 8});
            put_bits(s, fields.back().first, 8);
        }
    };
    put_bytes(0, 4095);
    EXPECT_EQ(out.size(), 0u);
    put_bytes(4095, 4096);  // the buffer is full: 4092 bytes go out
    EXPECT_EQ(out.size(), 4092u);
    // The four kept bytes still occupy the buffer, so 4091 more bring it to 4095, one short of the
    // next hand-over.
    put_bytes(4096, 4096 + 4091);
    EXPECT_EQ(out.size(), 4092u);
    put_bytes(4096 + 4091, 4096 + 4092);
    EXPECT_EQ(out.size(), 2u * 4092u);
    put_bits(s, 0x3, 2);
    fields.push_back({0x3, 2});
    // The position counts every bit put, including those not yet handed over: 8 * 8188 + 2 =
    // 65506.
    EXPECT_EQ(stream_tell(s), 8 * (4096 + 4092) + 2);
    close_output_stream(s);
    EXPECT_EQ(out, pack_bits(fields));
}

TEST(BitStream, RandomFieldsMatchBitByBitPacking) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::vector<field> fields;
        std::int64_t total = 0;
        for (int i = 0; i < 20000; ++i) {
            // Counts run from 0 to 32, both ends included. The values below are full 32-bit draws,
            // so bits above the count are usually set and must be dropped.
            const int count = static_cast<int>(rng() % 33);
            fields.push_back({static_cast<std::uint32_t>(rng()), count});
            total += count;
        }
        std::vector<std::uint8_t> bytes;
        bit_stream s;
        open_output_stream(s, support::memory_sink(bytes), 4096);
        for (const auto& [value, count] : fields) put_bits(s, value, count);
        EXPECT_EQ(stream_tell(s), total);
        close_output_stream(s);
        // The close rounds up to whole bytes: 9 bits in total would give (9 + 7) / 8 = 2.
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (total + 7) / 8);
        EXPECT_EQ(bytes, pack_bits(fields));
    }
}

// The formatter's runs of fields: the same bytes as put_bits, also where a run
// meets a hand-over of a small buffer, and runs mixed with single fields.
TEST(BitStream, RunWriterMatchesBitByBitPacking) {
    // Four bytes stay behind at a hand-over, so a buffer of 5 frees only one byte each time and a
    // single 32-bit field can meet several hand-overs.
    for (const int size : {5, 6, 13, 64}) {
        SCOPED_TRACE(testing::Message() << "buffer of " << size << " bytes");
        std::mt19937 rng(static_cast<std::uint32_t>(size));
        std::vector<field> fields;
        std::int64_t total = 0;
        std::vector<std::uint8_t> out;
        bit_stream s;
        open_output_stream(s, support::memory_sink(out), size);
        for (int run = 0; run < 600; ++run) {
            // Lengths are 0 to 11, so a run may also be finished without any field.
            const int length = static_cast<int>(rng() % 12);
            bit_run_writer writer(s);
            for (int i = 0; i < length; ++i) {
                const int count = static_cast<int>(rng() % 33);
                fields.push_back({static_cast<std::uint32_t>(rng()), count});
                writer.put(fields.back().first, count);
                total += count;
            }
            // The run is finished before the stream is asked for its position or written to
            // directly.
            writer.finish();
            EXPECT_EQ(stream_tell(s), total);
            // This single field has a random length, so the next run can start at any bit of a
            // byte.
            const int count = static_cast<int>(rng() % 33);
            fields.push_back({static_cast<std::uint32_t>(rng()), count});
            put_bits(s, fields.back().first, count);
            total += count;
        }
        close_output_stream(s);
        EXPECT_EQ(out, pack_bits(fields));
    }
}

TEST(BitStream, OverlongCountPrintsTheDiagnosticAndWritesTheValueZeroExtended) {
    std::vector<std::uint8_t> bytes;
    std::ostringstream out;
    bit_stream s;
    s.out = &out;
    open_output_stream(s, support::memory_sink(bytes), 4096);
    put_bits(s, 0xABCD1234, 40);
    EXPECT_EQ(out.str(), "Cannot read or write more than 32 bits at a time.\n");
    EXPECT_EQ(stream_tell(s), 40);
    close_output_stream(s);
    // The 40 bits are eight zeros and then the 32-bit value. The bytes are spelled out because
    // pack_bits would shift a 32-bit value by 32 or more, which is undefined.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xAB, 0xCD, 0x12, 0x34}));
}

// A sink that refuses bytes ends the stream, found at a hand-over or at the close.
TEST(BitStream, RefusedBytesEndTheStream) {
    const byte_sink refusing{[](void*, const unsigned char*, std::size_t) { return 1; }, nullptr};
    // Three bytes fit in the buffer, so the sink is first called by the close; 5000 exceed 4096,
    // so a put_bits call meets the refusal.
    for (const int bytes : {3, 5000}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes");
        bit_stream s;
        open_output_stream(s, refusing, 4096);
        EXPECT_THROW(
            {
                for (int i = 0; i < bytes; ++i) put_bits(s, 0x55, 8);
                close_output_stream(s);
            },
            output_write_error);
        // The error must also leave the stream closed, whichever call threw it.
        EXPECT_FALSE(output_stream_open(s));
    }
}

TEST(BitStream, BufferOfTheKeptTailOrLessIsRefused) {
    std::vector<std::uint8_t> out;
    bit_stream s;
    try {
        // With four bytes kept at each hand-over, a buffer of 4 would never have room for a new
        // one; 5 is the smallest size used above.
        open_output_stream(s, support::memory_sink(out), 4);
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] output buffer of 4 bytes is too small\n");
    }
}

}  // namespace
}  // namespace quaver
