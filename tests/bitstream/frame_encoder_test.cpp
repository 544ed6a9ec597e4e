// Layer III frame encoding: header and side information layout, scalefactors
// with scfsi, count1 quadruples, stuffing, drain and ancillary bits, signs, the
// consistency errors and the end of the stream.
#include "bitstream/frame_encoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/alloc_counter.h"
#include "support/memory_sink.h"
#include "support/signals.h"

namespace quaver {
namespace {

// Reads fields most significant bit first, as the standard transmits them.
class bit_reader {
public:
    // Holds a reference, not a copy, so the vector has to outlive the reader and stay unchanged
    // while fields are read.
    explicit bit_reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    // Shifts each new bit in from the right, so the first bit read ends up highest in the result.
    // With the bytes 0xFF 0xFB, read(12) gives 0xFFF, and reads of 1, 2 and 1 bits then split the
    // remaining 1011 into 1, 1 and 1. More than 32 bits in one call would push the first ones out
    // of the result.
    std::uint32_t read(int bits) {
        std::uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++position_) {
            // The position counts bits: at position 12 this takes byte 1 shifted right by 3. Past
            // the last byte the bits read as 0 while the position still advances, so a short file
            // shows up as wrong field values and not as an access outside the vector.
            const std::uint32_t bit = position_ / 8 < bytes_.size()
                                          ? (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u
                                          : 0u;
            v = (v << 1) | bit;
        }
        return v;
    }
    std::size_t position() const { return position_; }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t position_ = 0;
};

// Mode 3 is single channel and mode 0 plain stereo. Index 0 selects 44.1 kHz, which together with
// 128 kbit/s fixes the frame length that the fixture and the size checks rely on.
stream_params settings_for(int channels) {
    stream_params s;
    s.channels = channels;
    s.mode = channels == 1 ? 3 : 0;
    s.bitrate_index = 9;  // 128 kbit/s
    s.sampling_frequency = 0;
    s.copyright = 1;
    s.original = 1;
    return s;
}

// Owns everything one encoder run needs. Its members persist between encode calls, so a test for
// several frames changes only what differs in the next one. The byte vector is declared before the
// stream and therefore outlives it.
struct encoder_fixture {
    explicit encoder_fixture(int channels) : settings(settings_for(channels)) {
        // The longest run here is 210 frames of 418 bytes, 87780 bytes in all, well within this 1
        // MiB. A run that outgrew it would reallocate and upset the allocation count test.
        bytes.reserve(1 << 20);  // the collected stream allocates nothing while frames go out
        open_output_stream(stream, support::memory_sink(bytes), 4096);
    }
    // The encoder writes back into the members it is given: the signs go into the quantized values
    // and the new back pointer into si.main_data_begin. Later calls start from those results.
    void encode(const unsigned char* ancillary = nullptr, int ancillary_bits = 0) {
        encode_frame_bits(fe, settings, frame, quantized, si, sf, stream, spectrum, ancillary,
                          ancillary_bits);
    }
    // Flushing has to come first, since it still sends queued frames to the stream that is closed
    // next. It also leaves the encoder state uninitialised, so this can run only once per series
    // of frames.
    std::vector<std::uint8_t> finish() {
        flush_frames(fe);
        close_output_stream(stream);
        return bytes;
    }
    std::vector<std::uint8_t> bytes;
    stream_params settings;
    // 144 * 128000 / 44100 is 417.96, so a padded frame has 418 bytes. The leading 1 comes back as
    // padding_bit when the header is read.
    frame_params frame{1, 8 * 418};
    bit_stream stream;
    frame_encoder_state fe;
    side_info si;
    scalefactors sf;
    quantized_array quantized{};
    spectrum_array spectrum{};
};

// Prints each field as its binary digits followed by a space, the last one included, so a
// comparison checks the field boundaries as well as the bits. A field of value 3 and length 5
// becomes "00011 ".
std::string bit_string(const bit_field_list& list) {
    std::string s;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        // The cast lets a field of length 0 start at -1 and print no digits; with an unsigned
        // length the subtraction would wrap around.
        for (int b = static_cast<int>(list.fields[i].length) - 1; b >= 0; --b) {
            s += (list.fields[i].value >> b) & 1u ? '1' : '0';
        }
        s += ' ';
    }
    return s;
}

// Passes only if f throws a fatal_error with the decorated text, bound for standard error, and the
// status -1. An exception of another type is not caught here and fails the test through the
// framework.
void expect_fatal(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] " + message + "\n");
        EXPECT_EQ(e.where, console_stream::err);
        EXPECT_EQ(e.status, -1);
    }
}

// Every field of the header and the side information, read back from the file
// in the order of ISO/IEC 11172-3, 2.4.1.3 and 2.4.1.7.
TEST(FrameEncoder, HeaderAndSideInformationFieldsInTheStandardsOrder) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        encoder_fixture t(channels);
        // 5 needs three bits, so the same value fits the 5-bit mono field and the 3-bit stereo
        // field.
        t.si.private_bits = 5;
        t.si.scfsi = {{{1, 0, 1, 1}, {0, 1, 0, 0}}};
        granule_info& a = t.si.granules[0][0];  // long block
        a.scalefac_compress = 15;               // slen 4, 3: 6*4 + 5*4 + 5*3 + 5*3 = 74 bits
        a.part2_bits = a.part2_3_length = 74;
        a.global_gain = 0xA5;
        a.table_select = {17, 5, 30};
        a.region0_count = 9;
        a.region1_count = 5;
        a.preflag = 1;
        a.scalefac_scale = 1;
        a.count1table_select = 1;
        granule_info& b = t.si.granules[0][1];  // short block
        b.window_switching_flag = 1;
        b.block_type = 2;
        b.scalefac_compress = 9;  // slen 2, 2: 36 * 2 bits
        b.part2_bits = b.part2_3_length = 72;
        b.global_gain = 0x3C;
        b.table_select = {12, 29, 0};
        b.subblock_gain = {1, 2, 3};
        granule_info& c = t.si.granules[1][0];  // start block, no scalefactor bits
        c.window_switching_flag = 1;
        c.block_type = 1;
        c.global_gain = 210;
        c.table_select = {31, 1, 0};
        granule_info& d = t.si.granules[1][1];  // long block reusing bands 6..10
        d.scalefac_compress = 4;                // slen 3, 0: 6 * 3 bits
        d.part2_bits = d.part2_3_length = 18;
        d.global_gain = 0xFF;
        d.region0_count = 15;
        d.region1_count = 7;
        // Mono has 74 + 0 scalefactor bits, and 6 more make 80, or 10 bytes. Stereo has 74 + 72 +
        // 0 + 18 = 164, and 4 more make 168, or 21 bytes.
        t.si.drain_bits = channels == 1 ? 6 : 4;  // whole bytes of main data
        t.encode();
        EXPECT_EQ(t.fe.results.side_info_bits, channels == 1 ? 168 : 288);
        EXPECT_EQ(t.fe.results.main_data_bits, channels == 1 ? 80 : 168);
        const std::vector<std::uint8_t> bytes = t.finish();
        // Header, side information and main data take only 31 bytes in mono and 57 in stereo. The
        // flush fills the frame up to its full length.
        ASSERT_EQ(bytes.size(), 418u);
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1], 0xFB);

        bit_reader r(bytes);
        EXPECT_EQ(r.read(12), 0xFFFu);                  // syncword
        EXPECT_EQ(r.read(1), 1u);                       // ID: MPEG-1
        EXPECT_EQ(r.read(2), 1u);                       // layer III
        EXPECT_EQ(r.read(1), 1u);                       // protection_bit: no CRC
        EXPECT_EQ(r.read(4), 9u);                       // bitrate_index
        EXPECT_EQ(r.read(2), 0u);                       // sampling_frequency
        EXPECT_EQ(r.read(1), 1u);                       // padding_bit
        EXPECT_EQ(r.read(1), 0u);                       // private_bit
        EXPECT_EQ(r.read(2), channels == 1 ? 3u : 0u);  // mode
        EXPECT_EQ(r.read(2), 0u);                       // mode_extension
        EXPECT_EQ(r.read(1), 1u);                       // copyright
        EXPECT_EQ(r.read(1), 1u);                       // original
        EXPECT_EQ(r.read(2), 0u);                       // emphasis
        EXPECT_EQ(r.read(9), 0u);                       // main_data_begin of the first frame
        EXPECT_EQ(r.read(channels == 1 ? 5 : 3), 5u);
        for (int ch = 0; ch < channels; ++ch) {
            for (int band = 0; band < 4; ++band) EXPECT_EQ(r.read(1), t.si.scfsi[ch][band]);
        }
        // The granule is the outer loop and the channel the inner one. Each pass reads 59 bits,
        // whichever branch it takes: 12 + 9 + 8 + 4 + 1, then 22, then 3.
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                SCOPED_TRACE(testing::Message() << "granule " << gr << " channel " << ch);
                const granule_info& gi = t.si.granules[gr][ch];
                EXPECT_EQ(r.read(12), gi.part2_3_length);
                EXPECT_EQ(r.read(9), gi.big_values);
                EXPECT_EQ(r.read(8), gi.global_gain);
                EXPECT_EQ(r.read(4), gi.scalefac_compress);
                EXPECT_EQ(r.read(1), gi.window_switching_flag);
                // Both forms take 22 bits. A window-switched granule sends neither its third table
                // nor its region counts and uses the room for block type, mixed flag and subblock
                // gains.
                if (gi.window_switching_flag) {
                    EXPECT_EQ(r.read(2), gi.block_type);
                    EXPECT_EQ(r.read(1), 0u);  // mixed_block_flag
                    EXPECT_EQ(r.read(5), gi.table_select[0]);
                    EXPECT_EQ(r.read(5), gi.table_select[1]);
                    for (int w = 0; w < 3; ++w) EXPECT_EQ(r.read(3), gi.subblock_gain[w]);
                } else {
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.read(5), gi.table_select[k]);
                    EXPECT_EQ(r.read(4), gi.region0_count);
                    EXPECT_EQ(r.read(3), gi.region1_count);
                }
                EXPECT_EQ(r.read(1), gi.preflag);
                EXPECT_EQ(r.read(1), gi.scalefac_scale);
                EXPECT_EQ(r.read(1), gi.count1table_select);
            }
        }
        // Mono: 32 + 9 + 5 + 4 + 2 * 59 = 168. Stereo: 32 + 9 + 3 + 8 + 4 * 59 = 288.
        EXPECT_EQ(r.position(), channels == 1 ? 168u : 288u);
    }
}

TEST(FrameEncoder, ScalefactorsFollowScfsiInGranuleOneExceptInShortBlocks) {
    encoder_fixture t(2);
    // Channel 0 reuses bands 0..5 and 16..20 from granule 0. Channel 1 asks to reuse everything,
    // which must have no effect because its granules are short blocks.
    t.si.scfsi = {{{1, 0, 0, 1}, {1, 1, 1, 1}}};
    for (int gr = 0; gr < 2; ++gr) {
        // The value equals the band number, so a field tells which band it came from.
        for (int band = 0; band < 21; ++band) t.sf.l[gr][0][band] = band;
        // band % 4 stays below 4 and fits the 2-bit fields of the lower bands; the fixed 1 and 2
        // mark windows 1 and 2.
        for (int band = 0; band < 12; ++band) t.sf.s[gr][1][band] = {band % 4, 1, 2};
        t.si.granules[gr][0].scalefac_compress = 15;  // slen1 4, slen2 3
        t.si.granules[gr][1].scalefac_compress = 10;  // slen1 2, slen2 3
        t.si.granules[gr][1].window_switching_flag = 1;
        t.si.granules[gr][1].block_type = 2;
    }
    // Fills only the bit holders and forms no frame, so the lengths in the side information need
    // not add up here.
    encode_main_data(t.fe, t.settings, t.quantized, t.si, t.sf);

    const bit_field_list& long1 = t.fe.scalefactor_data[1][0].list;
    ASSERT_EQ(long1.count, 10u);  // bands 6..15 only
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(long1.fields[i].value, 6 + i);
        // The first five fields are bands 6..10 with slen1, the others bands 11..15 with slen2.
        EXPECT_EQ(long1.fields[i].length, i < 5 ? 4u : 3u);
    }
    EXPECT_EQ(list_bits(t.fe.scalefactor_data[0][0].list), 11 * 4 + 10 * 3);
    for (int gr = 0; gr < 2; ++gr) {
        const bit_field_list& s = t.fe.scalefactor_data[gr][1].list;
        // 12 bands of 3 windows, stored by band and then window, so field 3 * band + window holds
        // a value. Bands 0..5 use slen1 and 6..11 slen2.
        ASSERT_EQ(s.count, 36u);  // whatever scfsi says
        EXPECT_EQ(s.fields[0].length, 2u);
        EXPECT_EQ(s.fields[35].length, 3u);
        EXPECT_EQ(s.fields[3].value, 1u);  // band 1, window 0
        EXPECT_EQ(s.fields[5].value, 2u);  // band 1, window 2
    }
}

TEST(FrameEncoder, ZeroLengthScalefactorsTakeNoBits) {
    encoder_fixture t(1);
    t.sf.l[0][0].fill(0);
    encode_main_data(t.fe, t.settings, t.quantized, t.si, t.sf);  // scalefac_compress 0
    // A field length of 0 queues no entry at all, not one that is empty.
    EXPECT_EQ(t.fe.scalefactor_data[0][0].list.count, 0u);
    EXPECT_EQ(t.fe.huffman_data[0][0].list.count, 0u);  // a silent granule codes nothing
}

// Each nonzero value adds one sign bit, 1 for negative, in the order of the lines, and a zero adds
// none. The returned length includes the signs: four nonzero values with table B give 4 + 4 = 8.
TEST(FrameEncoder, QuadruplesCarryTheirSignsAfterTheCodeWord) {
    bit_field_holder h;
    EXPECT_EQ(huffman_code_quad(h, count1_table_a, 1, 0, 0, -1), 7);
    EXPECT_EQ(bit_string(h.list), "00011 0 1 ");
    // Resetting the count empties the list for the next call without touching its storage.
    h.list.count = 0;
    EXPECT_EQ(huffman_code_quad(h, count1_table_b, 1, 0, 0, 0), 5);
    EXPECT_EQ(bit_string(h.list), "0111 0 ");
    h.list.count = 0;
    EXPECT_EQ(huffman_code_quad(h, count1_table_b, -1, -1, 1, -1), 8);
    EXPECT_EQ(bit_string(h.list), "0000 1 1 0 1 ");
}

TEST(FrameEncoder, HuffmanDataIsPairsThenQuadruplesThenOneBitStuffing) {
    std::array<std::int32_t, 576> ix{};
    ix[0] = -1;  // pair (-1, 0) with table 1: 01 and the sign 1
    ix[2] = 1;   // quadruple (1, 0, 0, 0) with table B: 0111 and the sign 0, then (0, 0, 0, 0)
    granule_info gi;
    gi.big_values = 1;
    gi.table_select = {1, 1, 1};
    gi.region0_count = 0;
    gi.region1_count = 0;
    gi.region1_start = 4;
    gi.count1 = 2;
    gi.count1table_select = 1;
    gi.part2_bits = 10;
    // Only the difference to part2_bits counts: 62 - 10 = 52 bits, of which 12 are code words and
    // 40 are stuffing. The stuffing comes out as fields of at most 32 bits, and its ones read as
    // ten zero quadruples of table B.
    gi.part2_3_length = 10 + 3 + 5 + 4 + 40;  // 40 bits short of part2_3_length - part2_bits
    bit_field_holder h;
    EXPECT_EQ(huffman_code_bits(h, ix, gi, sfb_bounds[0]), 52);
    EXPECT_EQ(bit_string(h.list), "011 0111 0 1111 " + std::string(32, '1') + " 11111111 ");
}

// Values of a short block lie interleaved in the array, at 3 * line + window, but are coded window
// by window within a band. The two ones are placed so that each falls under a different table.
TEST(FrameEncoder, ShortBlocksCodeEveryWindowOfEveryBandWithTwoTables) {
    std::array<std::int32_t, 576> ix{};
    ix[3 * 0 + 2] = 1;   // window 2, line 0: band 0, table 1
    ix[3 * 12 + 1] = 1;  // window 1, line 12: band 3, table 2
    granule_info gi;
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    gi.big_values = 288;
    gi.table_select = {1, 2, 0};
    // 288 pairs: 18 in bands 0..2 with table 1, 270 with table 2; (0, 0) takes 1 bit in both.
    std::uint32_t code = 0, ext = 0;
    int cl = 0, el = 0;
    // The test asks the pair coder for the lengths of the two nonzero pairs, so it depends on no
    // hand-copied code lengths. The other 286 pairs are (0, 0) at one bit each.
    const int t1 = huffman_code_pair(1, 1, 0, code, cl, ext, el);
    const int t2 = huffman_code_pair(2, 1, 0, code, cl, ext, el);
    gi.part2_3_length = static_cast<std::uint32_t>(286 + t1 + t2);
    bit_field_holder h;
    const int bits = huffman_code_bits(h, ix, gi, sfb_bounds[0]);
    EXPECT_EQ(bits, 286 + t1 + t2);
    EXPECT_EQ(list_bits(h.list), bits);
    // Band 0 runs window 0 (2 pairs), window 1 (2 pairs), then window 2 whose first
    // pair holds the 1: it is the fifth code word.
    EXPECT_EQ(h.list.fields[4].length, static_cast<std::uint32_t>(t1));
}

TEST(FrameEncoder, AncillaryThenDrainBitsEndTheMainData) {
    encoder_fixture t(2);
    // 12 ancillary bits take all of 0xAB and the upper half of 0xCD. The 70 drain bits follow as
    // zeros in fields of 32, 32 and 6.
    t.si.drain_bits = 70;
    const unsigned char ancillary[] = {0xAB, 0xCD};
    t.encode(ancillary, 12);
    EXPECT_EQ(bit_string(t.fe.ancillary.list),
              "10101011 1100 " + std::string(32, '0') + " " + std::string(32, '0') + " 000000 ");
}

TEST(FrameEncoder, SignsComeFromTheSpectrum) {
    encoder_fixture t(2);
    // The negative zero leaves its 4 positive, so a coefficient has to be below zero to turn the
    // sign. The fourth line shows that a magnitude of 0 stays 0 under a negative coefficient.
    const std::array<double, 5> coefficient = {-2.0, -0.0, 3.0, -1.0, 0.5};
    const std::array<std::int32_t, 5> magnitude = {4, 4, 4, 0, 0};
    const std::array<std::int32_t, 5> expected = {-4, 4, 4, 0, 0};
    for (int i = 0; i < 5; ++i) {
        t.spectrum[1][1][i] = coefficient[i];
        t.quantized[1][1][i] = magnitude[i];
    }
    t.si.granules[1][1].global_gain = 210;
    // Code the values so the frame is consistent: pairs with table 13 over 6 lines.
    granule_info& gi = t.si.granules[1][1];
    gi.big_values = 3;
    gi.table_select = {13, 13, 13};
    gi.region1_start = 4;
    std::uint32_t c = 0, e = 0;
    int cl = 0, el = 0;
    // The lengths are taken from the values with their signs already applied, as they will be
    // coded, because part2_3_length must match the coded bits exactly or be reached by valid
    // stuffing.
    gi.part2_3_length = static_cast<std::uint32_t>(huffman_code_pair(13, -4, 4, c, cl, e, el) +
                                                   huffman_code_pair(13, 4, 0, c, cl, e, el) +
                                                   huffman_code_pair(13, 0, 0, c, cl, e, el));
    t.encode();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.quantized[1][1][i], expected[i]) << "line " << i;
}

TEST(FrameEncoder, InconsistentSideInformationStopsWithItsMessage) {
    struct fault {
        const char* message;
        std::function<void(granule_info&)> spoil;
    };
    // A valid starting point: 8 pairs (0, 0) cost one bit each in table 1, which matches the
    // part2_3_length of 8 set before every fault. Each case then breaks one rule on top of it.
    const auto long_block = [](granule_info& gi) {
        gi.big_values = 8;
        gi.table_select = {1, 1, 1};
        gi.region1_start = 4;
    };
    const std::vector<fault> faults = {
        {"ERROR; invalid blocktype", [](granule_info& gi) { gi.block_type = 2; }},
        {"tableindex error",
         [](granule_info& gi) {
             gi.window_switching_flag = 1;
             gi.block_type = 2;
             // A short block uses two tables, and 32 is one past the last table index, 31.
             gi.big_values = 288;
             gi.table_select = {1, 32, 0};
         }},
        {"scalefactor error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.region0_count = 22;
         }},
        {"scalefactor error",
         [&](granule_info& gi) {
             long_block(gi);
             // Each count fits its field, but 15 + 7 + 2 makes 24 bands, more than there are. The
             // header test encodes the same counts without an error in a granule that has no pairs
             // to code.
             gi.region0_count = 15;
             gi.region1_count = 7;
             gi.region1_start = 110;
         }},
        {"regionStart error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.region1_start = 8;
         }},
        {"table index error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.table_select = {1, 1, 33};
         }},
        {"gi error", [](granule_info& gi) { gi.count1table_select = 2; }},
        {"countEnd error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.count1 = 141;  // 16 + 4 * 141 = 580
         }},
        {"stufbits error",
         [&](granule_info& gi) {
             long_block(gi);
             // One bit less than the code words need, which would mean negative stuffing.
             gi.part2_3_length = 7;  // 8 pairs (0, 0) take 8 bits
         }},
        // Stuffing a decoder would read as anything but whole zero quadruples
        // that end by line 576.
        {"stufbits error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.count1table_select = 1;
             // Six ones are one whole "1111" and two bits left over.
             gi.part2_3_length = 8 + 6;  // table B: "11" begins a code word
         }},
        {"stufbits error",
         [&](granule_info& gi) {
             long_block(gi);
             gi.part2_3_length = 8 + 141;  // table A: 16 + 4 * 141 = 580 lines
         }},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.message);
        // A new fixture for each fault, so that nothing a stopped encode leaves behind can affect
        // the next case.
        encoder_fixture t(2);
        t.si.granules[1][1].part2_3_length = 8;  // fits the 8 pairs of a long_block
        f.spoil(t.si.granules[1][1]);
        expect_fatal([&] { t.encode(); }, f.message);
    }
    // An escape beyond the table's linbits.
    encoder_fixture t(1);
    granule_info& gi = t.si.granules[0][0];
    gi.big_values = 1;
    gi.table_select = {16, 16, 16};
    gi.region1_start = 4;
    gi.part2_3_length = 100;
    // Table 16 codes 15 as the escape and adds the rest in one extra bit, so 16 is its largest
    // value and 17 needs 17 - 15 = 2.
    t.quantized[0][0][0] = 17;  // extension 2 > linmax 1
    expect_fatal([&] { t.encode(); }, "linbits error");
}

// The state is set up by the first encoded frame and not by its constructor, so a flush without
// one must be refused.
TEST(FrameEncoder, FlushBeforeAnyFrameIsNotProperlyInitialised) {
    frame_encoder_state fe;
    expect_fatal([&] { flush_frames(fe); }, "Not properly initialised !!");
}

TEST(FrameEncoder, FlushWritesQueuedFramesThenReleasesEverything) {
    encoder_fixture t(2);
    t.si.drain_bits = 8 * 100;  // 100 of 382 bytes: frame 2's header stays queued
    t.encode();
    // Each frame has room for 418 - 36 = 382 bytes of main data. The 282 left over are what the
    // next frame may reach back to, so after encoding the field holds the next frame's back
    // pointer.
    EXPECT_EQ(t.si.main_data_begin, 282u);
    t.si.drain_bits = 8 * 10;
    t.encode();
    EXPECT_EQ(t.si.main_data_begin, 272u + 382u);  // the rest of frame 1 and frame 2's room
    const std::vector<std::uint8_t> bytes = t.finish();
    EXPECT_EQ(bytes.size(), 2u * 418u);
    // The second header sits at the frame boundary although the main data of frame 2 lies before
    // it, at bytes 136..145 inside frame 1.
    EXPECT_EQ(bytes[418], 0xFF);
    EXPECT_EQ(bytes[419], 0xFB);
    EXPECT_FALSE(t.fe.initialised);
    EXPECT_EQ(t.fe.formatter.links_allocated, 0);
    EXPECT_EQ(t.fe.huffman_data[0][0].capacity, 0);
    // The first flush cleared the state, so a second one is refused just like a flush before any
    // frame.
    expect_fatal([&] { flush_frames(t.fe); }, "Not properly initialised !!");
}

TEST(FrameEncoder, AllocatesNothingOnceWarmedUp) {
    encoder_fixture t(2);
    // Main data alternating 282 and 482 bytes (382 of room): the back pointer runs
    // 0, 100, 0, ... and every other header waits for the next frame's main data.
    const auto encode_frames = [&](int count) {
        for (int n = 0; n < count; ++n) {
            // The most stuffing a Huffman holder takes: 144 zero quadruples of table A.
            t.si.granules[0][0].part2_3_length = 144;
            t.si.granules[0][0].global_gain = 210;
            // The 144 stuffing bits count as main data, so they are taken off the drain bits to
            // keep the totals at whole bytes: 2256 - 144 = 2112 and 3856 - 144 = 3712.
            t.si.drain_bits = 8 * (n % 2 == 0 ? 282 : 482) - 144;
            t.encode();
        }
    };
    const std::size_t start = support::allocation_count();
    encode_frames(10);
    // Ten frames go through both sizes five times, so buffers have reached their working size. The
    // count is compared before finish, which returns a copy of the bytes and so allocates.
    const std::size_t before = support::allocation_count();
    EXPECT_GT(before, start);  // the holders and links of the warm-up
    encode_frames(200);
    EXPECT_EQ(support::allocation_count(), before);
    EXPECT_EQ(t.finish().size(), 210u * 418u);
}

}  // namespace
}  // namespace quaver
