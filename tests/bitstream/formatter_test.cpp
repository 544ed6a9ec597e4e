// The frame formatter: field holders, main data placed behind queued headers,
// fields split at frame ends, back pointers, link recycling and the flush.
#include "bitstream/formatter.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace quaver {
namespace {

// Every output call, and the bytes they make.
struct recorder {
    struct call {
        std::uint32_t value;
        int count;
    };
    std::vector<call> calls;
    std::vector<std::uint8_t> bytes;
    std::size_t bits = 0;

    output_callback callback() {
        return [this](std::uint32_t value, int count) {
            calls.push_back({value, count});
            for (int i = count - 1; i >= 0; --i, ++bits) {
                if (bits % 8 == 0) bytes.push_back(0);
                if ((value >> i) & 1u)
                    bytes.back() = static_cast<std::uint8_t>(bytes.back() | (0x80u >> (bits % 8)));
            }
        };
    }
};

// The lists of one two-channel frame: 36 bytes of header and side information
// (32 + 12 + 2 x 4 + 4 x 59 bits) filled with `marker`, and `main_bytes` bytes of
// main data with the values first, first + 1, ... in byte fields.
struct frame_lists {
    bit_field_holder header, frame_side, ancillary;
    std::array<bit_field_holder, 2> channel_side;
    array2<bit_field_holder, 2, 2> granule_side, scalefactors, huffman, user;
    frame_parts parts;

    frame_lists(recorder& r, int frame_bytes, std::uint8_t marker, int main_bytes, int first) {
        // Fields cut from the repeated marker byte, so the 36 bytes all read `marker`.
        int offset = 0;
        const auto marked = [&](bit_field_holder& h, int bits) {
            const std::uint64_t repeated = marker * 0x0101010101010101ull;
            const auto value = static_cast<std::uint32_t>(repeated >> (64 - offset % 8 - bits));
            add_field(h, bits == 32 ? value : value & ((1u << bits) - 1u),
                      static_cast<std::uint32_t>(bits));
            offset += bits;
        };
        marked(header, 32);
        marked(frame_side, 12);
        for (auto& h : channel_side) marked(h, 4);
        for (auto& row : granule_side) {
            for (auto& h : row) {
                marked(h, 32);
                marked(h, 27);
            }
        }
        for (int i = 0; i < main_bytes; ++i) {
            add_field(huffman[i % 2][0], static_cast<std::uint32_t>(first + i) & 0xFF, 8);
        }
        parts.put_output = r.callback();
        parts.frame_length = 8 * frame_bytes;
        parts.granule_count = 2;
        parts.channel_count = 2;
        link();
    }
    void link() {
        parts.header = &header.list;
        parts.frame_side_info = &frame_side.list;
        parts.ancillary = &ancillary.list;
        for (int ch = 0; ch < 2; ++ch) parts.channel_side_info[ch] = &channel_side[ch].list;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                parts.granule_side_info[gr][ch] = &granule_side[gr][ch].list;
                parts.scalefactor_data[gr][ch] = &scalefactors[gr][ch].list;
                parts.huffman_data[gr][ch] = &huffman[gr][ch].list;
                parts.user_spectrum[gr][ch] = &user[gr][ch].list;
            }
        }
    }
};

// Bytes of main data in stream order as frame_lists lays them out: granule 0's
// bytes are the even ones, granule 1's the odd ones.
std::vector<std::uint8_t> main_bytes_of(int count, int first) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; i += 2) out.push_back(static_cast<std::uint8_t>(first + i));
    for (int i = 1; i < count; i += 2) out.push_back(static_cast<std::uint8_t>(first + i));
    return out;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t n) {
    return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                     v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(FieldHolder, GrowsToTheNeededSizePlusEightKeepingItsFields) {
    bit_field_holder h = new_holder(2);
    EXPECT_EQ(h.capacity, 2);
    add_field(h, 1, 3);
    add_field(h, 0xFF, 0);  // a zero-length field is not stored
    add_field(h, 2, 5);
    EXPECT_EQ(h.capacity, 2);
    add_field(h, 3, 32);
    EXPECT_EQ(h.capacity, 11);
    ASSERT_EQ(h.list.count, 3u);
    EXPECT_EQ(h.list.fields[0].value, 1u);
    EXPECT_EQ(h.list.fields[1].length, 5u);
    EXPECT_EQ(h.list.fields[2].value, 3u);
    EXPECT_EQ(list_bits(h.list), 40);

    bit_field_holder copy = new_holder(0);
    load_holder(copy, h.list);
    EXPECT_EQ(copy.capacity, 9);  // grown on the first field to 0 + 9
    EXPECT_EQ(copy.list.count, 3u);
    EXPECT_EQ(list_bits(copy.list), 40);
    load_holder(copy, bit_field_list{});
    EXPECT_EQ(copy.list.count, 0u);
    EXPECT_EQ(copy.capacity, 9);

    grow_holder(h, 2);  // shrinking keeps the first fields
    EXPECT_EQ(h.list.count, 2u);
    EXPECT_EQ(h.list.fields[1].value, 2u);
    free_holder(h);
    EXPECT_EQ(h.capacity, 0);
    EXPECT_EQ(h.list.count, 0u);
}

// Frames of 418 bytes with 36 bytes of header and side information, so 382 bytes of
// main-data room each.
TEST(Formatter, WorkedExamplePlacesMainDataBehindQueuedHeaders) {
    recorder r;
    formatter_state fs;
    frame_results res;
    frame_lists f1(r, 418, 0xA1, 300, 0);
    frame_lists f2(r, 418, 0xA2, 400, 100);
    frame_lists f3(r, 418, 0xA3, 20, 50);

    format_frame(fs, f1.parts, res);
    EXPECT_EQ(res.side_info_bits, 288);
    EXPECT_EQ(res.main_data_bits, 2400);
    EXPECT_EQ(res.next_back_pointer, 82);
    EXPECT_EQ(r.bytes.size(), 36u + 300u);

    format_frame(fs, f2.parts, res);
    EXPECT_EQ(res.next_back_pointer, 64);
    EXPECT_EQ(r.bytes.size(), 418u + 36u + 318u);

    format_frame(fs, f3.parts, res);
    EXPECT_EQ(res.next_back_pointer, 44 + 382);
    EXPECT_EQ(r.bytes.size(), 418u + 36u + 318u + 20u);  // header 3 stays queued

    formatter_flush(fs, f3.parts, res);
    EXPECT_EQ(res.next_back_pointer, 0);
    EXPECT_EQ(res.side_info_bits, 288);
    EXPECT_EQ(res.main_data_bits, 8 * (44 + 382));
    // 44 zero bytes end frame 2, then header 3 and 382 zero bytes: 3 whole frames.
    ASSERT_EQ(r.bytes.size(), 3u * 418u);

    const std::vector<std::uint8_t>& b = r.bytes;
    EXPECT_EQ(slice(b, 0, 36), std::vector<std::uint8_t>(36, 0xA1));
    const std::vector<std::uint8_t> main1 = main_bytes_of(300, 0);
    const std::vector<std::uint8_t> main2 = main_bytes_of(400, 100);
    EXPECT_EQ(slice(b, 36, 300), main1);
    EXPECT_EQ(slice(b, 336, 82), slice(main2, 0, 82));
    EXPECT_EQ(slice(b, 418, 36), std::vector<std::uint8_t>(36, 0xA2));
    EXPECT_EQ(slice(b, 454, 318), slice(main2, 82, 318));
    EXPECT_EQ(slice(b, 772, 20), main_bytes_of(20, 50));
    EXPECT_EQ(slice(b, 792, 44), std::vector<std::uint8_t>(44, 0));
    EXPECT_EQ(slice(b, 836, 36), std::vector<std::uint8_t>(36, 0xA3));
    EXPECT_EQ(slice(b, 872, 382), std::vector<std::uint8_t>(382, 0));
    EXPECT_EQ(fs.links_allocated, 0);
    EXPECT_FALSE(fs.side_queue);
    EXPECT_FALSE(fs.free_links);
}

TEST(Formatter, MainDataEndingAtTheRoomEndWritesTheNextHeaderWithTheNextFrame) {
    recorder r;
    formatter_state fs;
    frame_results res;
    frame_lists f1(r, 418, 0xB1, 382, 0);
    frame_lists f2(r, 418, 0xB2, 10, 7);
    format_frame(fs, f1.parts, res);
    EXPECT_EQ(res.next_back_pointer, 0);
    EXPECT_EQ(r.bytes.size(), 418u);
    format_frame(fs, f2.parts, res);
    EXPECT_EQ(res.next_back_pointer, 372);
    ASSERT_EQ(r.bytes.size(), 418u + 36u + 10u);
    EXPECT_EQ(slice(r.bytes, 418, 36), std::vector<std::uint8_t>(36, 0xB2));
}

TEST(Formatter, FieldMeetingAFrameEndIsSplitAroundTheNextHeader) {
    recorder r;
    formatter_state fs;
    frame_results res;
    // Frame 1 leaves 5 bits of its room; frame 2 starts with a 32-bit field.
    frame_lists f1(r, 418, 0xC1, 381, 0);
    add_field(f1.ancillary, 0x5, 3);
    f1.link();
    frame_lists f2(r, 418, 0xC2, 0, 0);
    add_field(f2.scalefactors[0][0], 0xDEADBEEF, 32);
    f2.link();
    format_frame(fs, f1.parts, res);
    const std::size_t before = r.calls.size();
    format_frame(fs, f2.parts, res);
    const std::vector<recorder::call> calls(r.calls.begin() + static_cast<std::ptrdiff_t>(before),
                                            r.calls.end());
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().count, 5);
    EXPECT_EQ(calls.front().value, 0xDEADBEEFu >> 27);
    EXPECT_EQ(calls.back().count, 27);
    EXPECT_EQ(calls.back().value & 0x7FFFFFFu, 0xDEADBEEFu & 0x7FFFFFFu);
    int side_bits = 0;
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) side_bits += calls[i].count;
    EXPECT_EQ(side_bits, 288);
    EXPECT_EQ(r.bits, 8u * (418 + 36) + 27);
}

TEST(Formatter, ZeroLengthWritesAndAnEmptyFlushWriteNothing) {
    recorder r;
    formatter_state fs;
    fs.put_output = r.callback();
    write_main_bits(fs, 0xFF, 0);  // at a frame boundary with nothing queued
    frame_parts parts;
    parts.put_output = r.callback();
    frame_results res;
    res.next_back_pointer = 99;
    formatter_flush(fs, parts, res);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(res.side_info_bits, 0);
    EXPECT_EQ(res.main_data_bits, 0);
    EXPECT_EQ(res.next_back_pointer, 0);
}

// The free room left in the frame being filled (381 bytes) equals the room of the
// last queued frame: counting only the queued room, the flush would fill frame 1
// and never write header 2.
TEST(Formatter, FlushWritesTheLastHeaderWhenTheFreeRoomEqualsTheQueuedRoom) {
    recorder r;
    formatter_state fs;
    frame_results res;
    frame_lists f1(r, 418, 0xD1, 1, 0);
    frame_lists f2(r, 417, 0xD2, 0, 0);
    format_frame(fs, f1.parts, res);
    format_frame(fs, f2.parts, res);
    EXPECT_EQ(res.next_back_pointer, 381 + 381);
    EXPECT_EQ(r.bytes.size(), 37u);
    formatter_flush(fs, f2.parts, res);
    ASSERT_EQ(r.bytes.size(), 418u + 417u);
    EXPECT_EQ(slice(r.bytes, 418, 36), std::vector<std::uint8_t>(36, 0xD2));
    EXPECT_EQ(res.main_data_bits, 8 * (381 + 381));
    for (const recorder::call& c : r.calls) {
        EXPECT_LE(c.count, 32);
        EXPECT_GT(c.count, 0);
    }
}

TEST(Formatter, LinksAreRecycledOnceWarmedUp) {
    recorder r;
    formatter_state fs;
    frame_results res;
    // Main data alternating between short and long frames keeps up to two headers
    // queued; the back pointer returns to 0 every fourth frame.
    const std::array<int, 4> main = {100, 200, 382, 846};
    std::vector<int> allocated;
    for (int n = 0; n < 40; ++n) {
        frame_lists f(r, 418, static_cast<std::uint8_t>(n), main[n % 4], n);
        format_frame(fs, f.parts, res);
        allocated.push_back(fs.links_allocated);
        if (n % 4 == 3) {
            EXPECT_EQ(res.next_back_pointer, 0);
        }
    }
    EXPECT_EQ(allocated[39], allocated[4]);
    EXPECT_LE(allocated[39], 4);
    EXPECT_EQ(r.bytes.size(), 40u * 418u);
    frame_lists last(r, 418, 0, 0, 0);
    formatter_flush(fs, last.parts, res);
    EXPECT_EQ(fs.links_allocated, 0);
    EXPECT_EQ(fs.frame_size, 0);
    EXPECT_EQ(fs.bits_remaining, 0);
}

TEST(Formatter, MainDataNeedingAFrameNotHandedInFails) {
    recorder r;
    formatter_state fs;
    frame_results res;
    frame_lists f1(r, 418, 0xE1, 383, 0);
    try {
        format_frame(fs, f1.parts, res);
        FAIL() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] main data does not fit into the frames handed in\n");
    }
    EXPECT_EQ(r.bytes.size(), 418u);
}

}  // namespace
}  // namespace quaver
