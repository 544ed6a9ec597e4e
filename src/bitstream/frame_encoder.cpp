// Layer III frame encoding: the header (ISO/IEC 11172-3, 2.4.1.3), side
// information (2.4.1.7), scalefactors and Huffman code words (2.4.1.8,
// 2.4.2.7 huffmancodebits) of one frame, as bit field lists for the formatter.
#include "bitstream/frame_encoder.h"

#include <cassert>

#include "driver/error.h"

namespace quaver {
namespace {

// Initial holder capacities; they would grow if a frame needed more, but each
// is at least the most fields a frame can put there.
constexpr int header_capacity = 13;
constexpr int frame_side_info_capacity = 12;
constexpr int channel_side_info_capacity = 8;
constexpr int granule_side_info_capacity = 32;  // 15 fields for a window-switched block
constexpr int scalefactor_capacity = 64;        // 36 short-block scalefactors
// 144 count1 quadruples of a code word and 4 sign bits each (more than the 288
// pairs of code word and extension), then stuffing of up to 4095 bits in 32-bit
// fields and one shorter.
constexpr int huffman_capacity = 144 * 5 + 4095 / 32 + 1;
constexpr int user_spectrum_capacity = 4;
// Drain bits stay below the length of the longest frame, 11520 bits (320 kbit/s
// at 32 kHz), in 32-bit fields and one shorter.
constexpr int ancillary_capacity = 11520 / 32 + 1;

constexpr int sync_word = 0xFFF;
constexpr int layer_iii_code = 1;    // the layer field's bits 01 stand for Layer III
constexpr int table_count = 32;      // pair tables 0..31
constexpr int long_band_limit = 23;  // entries of sfb_table::l

void empty(bit_field_holder& holder) { holder.list.count = 0; }

void add(bit_field_holder& holder, std::uint32_t value, int length) {
    add_field(holder, value, static_cast<std::uint32_t>(length));
}

bool is_short_block(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2 && gi.mixed_block_flag == 0;
}

// A positive value keeps sign bit 0; anything else is negated and gets sign bit 1
// (the sign bit of a zero is never written).
int abs_and_sign(int& value) {
    if (value > 0) return 0;
    value = -value;
    return 1;
}

int code_pair(bit_field_holder& holder, std::uint32_t table, std::int32_t x, std::int32_t y) {
    std::uint32_t code = 0;
    std::uint32_t extension = 0;
    int code_length = 0;
    int extension_length = 0;
    const int bits = huffman_code_pair(static_cast<int>(table), x, y, code, code_length, extension,
                                       extension_length);
    add(holder, code, code_length);
    add(holder, extension, extension_length);
    return bits;
}

// code_pair for the tables without escape (1..15), where the sign bits follow
// the code word in the same field: the same field and bit count as
// huffman_code_pair gives.
int code_plain_pair(bit_field_holder& holder, const huffman_table& h, std::int32_t x,
                    std::int32_t y) {
    const std::uint32_t sign_x = x > 0 ? 0u : 1u;
    const std::uint32_t sign_y = y > 0 ? 0u : 1u;
    const auto ax = static_cast<std::uint32_t>(x > 0 ? x : -x);
    const auto ay = static_cast<std::uint32_t>(y > 0 ? y : -y);
    const std::size_t index = ax * h.ylen + ay;
    std::uint32_t code = h.codes[index];
    int length = h.lengths[index];
    if (ax != 0) {
        code = (code << 1) | sign_x;
        ++length;
    }
    if (ay != 0) {
        code = (code << 1) | sign_y;
        ++length;
    }
    add(holder, code, length);
    return length;
}

void create_holders(frame_encoder_state& fe) {
    fe.header = new_holder(header_capacity);
    fe.frame_side_info = new_holder(frame_side_info_capacity);
    for (bit_field_holder& h : fe.channel_side_info) h = new_holder(channel_side_info_capacity);
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            fe.granule_side_info[gr][ch] = new_holder(granule_side_info_capacity);
            fe.scalefactor_data[gr][ch] = new_holder(scalefactor_capacity);
            fe.huffman_data[gr][ch] = new_holder(huffman_capacity);
            fe.user_spectrum[gr][ch] = new_holder(user_spectrum_capacity);
        }
    }
    fe.ancillary = new_holder(ancillary_capacity);
}

void release_holders(frame_encoder_state& fe) {
    free_holder(fe.header);
    free_holder(fe.frame_side_info);
    for (bit_field_holder& h : fe.channel_side_info) free_holder(h);
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            free_holder(fe.granule_side_info[gr][ch]);
            free_holder(fe.scalefactor_data[gr][ch]);
            free_holder(fe.huffman_data[gr][ch]);
            free_holder(fe.user_spectrum[gr][ch]);
        }
    }
    free_holder(fe.ancillary);
}

// The output callback: every bit of the stream goes to the stream of the latest frame.
void point_output(frame_encoder_state& fe) {
    frame_encoder_state* state = &fe;
    fe.parts.put_output = [state](std::uint32_t value, int count) {
        put_bits(*state->stream, value, count);
    };
}

// The most frames whose header can wait at once, plus the frame being handed
// in: queued frames lie wholly inside main_data_begin (at most 511 bytes), and
// each has at least the main-data room of an unpadded frame.
int queue_limit(const encoder_settings& settings) {
    const int side_info_bits = 32 + (settings.channels == 1 ? 136 : 256);
    const int unpadded_bits = settings.frame_bits - 8 * settings.padding_bit;
    const int room_bits = unpadded_bits - side_info_bits;
    if (room_bits <= 0) return 1;
    return 8 * 511 / room_bits + 1;
}

void add_ancillary(bit_field_holder& holder, const unsigned char* bytes, int bit_count) {
    const int whole = bit_count / 8;
    for (int i = 0; i < whole; ++i) add(holder, bytes[i], 8);
    const int rest = bit_count % 8;
    if (rest != 0) add(holder, static_cast<std::uint32_t>(bytes[whole] >> (8 - rest)), rest);
}

void add_drain_bits(bit_field_holder& holder, int drain_bits) {
    for (int i = 0; i < drain_bits / 32; ++i) add(holder, 0, 32);
    add(holder, 0, drain_bits % 32);
}

void add_scalefactors(bit_field_holder& holder, const side_info& si, const scalefactors& sf, int gr,
                      int ch) {
    const granule_info& gi = si.granules[gr][ch];
    const int slen1 = slen1_table[gi.scalefac_compress];
    const int slen2 = slen2_table[gi.scalefac_compress];
    if (is_short_block(gi)) {
        for (int band = 0; band < 12; ++band) {
            for (int window = 0; window < 3; ++window) {
                add(holder, static_cast<std::uint32_t>(sf.s[gr][ch][band][window]),
                    band < 6 ? slen1 : slen2);
            }
        }
        return;
    }
    // The four scfsi groups of long bands; in granule 1 a group whose scfsi bit is
    // set is left out and the decoder reuses granule 0's values.
    struct band_group {
        int first, last, slen_index;
    };
    constexpr std::array<band_group, 4> groups = {
        {{0, 5, 1}, {6, 10, 1}, {11, 15, 2}, {16, 20, 2}}};
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (gr != 0 && si.scfsi[ch][g] != 0) continue;
        const int slen = groups[g].slen_index == 1 ? slen1 : slen2;
        for (int band = groups[g].first; band <= groups[g].last; ++band) {
            add(holder, static_cast<std::uint32_t>(sf.l[gr][ch][band]), slen);
        }
    }
}

}  // namespace

void encode_side_info(frame_encoder_state& fe, const encoder_settings& settings,
                      const side_info& si) {
    empty(fe.header);
    empty(fe.frame_side_info);
    for (int ch = 0; ch < settings.channels; ++ch) empty(fe.channel_side_info[ch]);
    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) empty(fe.granule_side_info[gr][ch]);
    }

    auto field = [](int value) { return static_cast<std::uint32_t>(value); };
    bit_field_holder& h = fe.header;
    add(h, sync_word, 12);
    add(h, field(settings.version), 1);
    add(h, layer_iii_code, 2);
    add(h, settings.error_protection == 0 ? 1u : 0u, 1);  // protection_bit: 1 = no CRC
    add(h, field(settings.bitrate_index), 4);
    add(h, field(settings.sampling_frequency), 2);
    add(h, field(settings.padding_bit), 1);
    add(h, field(settings.private_bit), 1);
    add(h, field(settings.mode), 2);
    add(h, field(settings.mode_extension), 2);
    add(h, field(settings.copyright), 1);
    add(h, field(settings.original), 1);
    add(h, field(settings.emphasis), 2);

    add(fe.frame_side_info, si.main_data_begin, 9);
    add(fe.frame_side_info, si.private_bits, settings.channels == 1 ? 5 : 3);

    for (int ch = 0; ch < settings.channels; ++ch) {
        for (int band = 0; band < 4; ++band) add(fe.channel_side_info[ch], si.scfsi[ch][band], 1);
    }

    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            const granule_info& gi = si.granules[gr][ch];
            bit_field_holder& g = fe.granule_side_info[gr][ch];
            add(g, gi.part2_3_length, 12);
            add(g, gi.big_values, 9);
            add(g, gi.global_gain, 8);
            add(g, gi.scalefac_compress, 4);
            add(g, gi.window_switching_flag, 1);
            if (gi.window_switching_flag != 0) {
                add(g, gi.block_type, 2);
                add(g, gi.mixed_block_flag, 1);
                for (int r = 0; r < 2; ++r) add(g, gi.table_select[r], 5);
                for (int w = 0; w < 3; ++w) add(g, gi.subblock_gain[w], 3);
            } else {
                if (gi.block_type != 0) fail("ERROR; invalid blocktype");
                for (int r = 0; r < 3; ++r) add(g, gi.table_select[r], 5);
                add(g, gi.region0_count, 4);
                add(g, gi.region1_count, 3);
            }
            add(g, gi.preflag, 1);
            add(g, gi.scalefac_scale, 1);
            add(g, gi.count1table_select, 1);
        }
    }
}

int huffman_code_quad(bit_field_holder& holder, int table, int v, int w, int x, int y) {
    const int sign_v = abs_and_sign(v);
    const int sign_w = abs_and_sign(w);
    const int sign_x = abs_and_sign(x);
    const int sign_y = abs_and_sign(y);
    assert(v <= 1 && w <= 1 && x <= 1 && y <= 1);  // the count1 region holds only 0 and ±1
    const huffman_table& h = huffman_tables[static_cast<std::size_t>(table)];
    const std::size_t index = static_cast<std::size_t>(8 * v + 4 * w + 2 * x + y);
    add(holder, h.codes[index], h.lengths[index]);
    int bits = h.lengths[index];
    // A sign bit for each nonzero value, in the order v, w, x, y.
    if (v != 0) add(holder, static_cast<std::uint32_t>(sign_v), 1);
    if (w != 0) add(holder, static_cast<std::uint32_t>(sign_w), 1);
    if (x != 0) add(holder, static_cast<std::uint32_t>(sign_x), 1);
    if (y != 0) add(holder, static_cast<std::uint32_t>(sign_y), 1);
    return bits + v + w + x + y;
}

int huffman_code_bits(bit_field_holder& holder, const std::array<std::int32_t, 576>& ix,
                      const granule_info& gi, const sfb_table& bounds) {
    int written = 0;
    const int big = 2 * static_cast<int>(gi.big_values);
    if (big != 0) {
        if (is_short_block(gi)) {
            // Short blocks are stored interleaved: window w, line k of the window at 3k + w.
            // All 13 bands are coded, all 576 values.
            for (int band = 0; band < 13; ++band) {
                const int start = bounds.s[band];
                const int end = bounds.s[band + 1];
                // Region 0 of a short block is bands 0..2 (lines 0..11 of each window).
                const std::uint32_t table = start < 12 ? gi.table_select[0] : gi.table_select[1];
                if (table >= table_count) fail("tableindex error");
                for (int w = 0; w < 3; ++w) {
                    for (int k = start; k < end; k += 2) {
                        written += code_pair(holder, table, ix[3 * k + w], ix[3 * (k + 1) + w]);
                    }
                }
            }
        } else {
            const int r1 = static_cast<int>(gi.region0_count) + 1;
            if (r1 >= long_band_limit) fail("scalefactor error");
            const int region1_start = bounds.l[r1];
            const int r2 = r1 + static_cast<int>(gi.region1_count) + 1;
            if (r2 >= long_band_limit) fail("scalefactor error");
            const int region2_start = bounds.l[r2];
            if (region1_start != static_cast<int>(gi.region1_start)) fail("regionStart error");
            for (int i = 0; i < big; i += 2) {
                const std::uint32_t table = i < region1_start   ? gi.table_select[0]
                                            : i < region2_start ? gi.table_select[1]
                                                                : gi.table_select[2];
                if (table >= table_count) fail("table index error");
                if (table == 0) continue;  // the pair is (0, 0)
                // Code words of at most 19 bits and two sign bits: never above 32.
                written += table <= 15
                               ? code_plain_pair(holder, huffman_tables[table], ix[i], ix[i + 1])
                               : code_pair(holder, table, ix[i], ix[i + 1]);
            }
        }
    }

    if (gi.count1table_select >= 2) fail("gi error");
    const int count_end = big + 4 * static_cast<int>(gi.count1);
    if (count_end > 576) fail("countEnd error");
    const int quad_table = gi.count1table_select == 0 ? count1_table_a : count1_table_b;
    for (int i = big; i < count_end; i += 4) {
        written += huffman_code_quad(holder, quad_table, ix[i], ix[i + 1], ix[i + 2], ix[i + 3]);
    }

    // Stuffing that the bit reservoir added to part2_3_length: one-bits after the
    // count1 region, which a decoder reads as quadruples of zeros.
    const int huffman_bits = static_cast<int>(gi.part2_3_length) - static_cast<int>(gi.part2_bits);
    const int stuff = huffman_bits - written;
    if (stuff != 0) {
        if (stuff < 0) fail("stufbits error");
        for (int i = 0; i < stuff / 32; ++i) add(holder, 0xFFFFFFFFu, 32);
        const int rest = stuff % 32;
        if (rest != 0) add(holder, (1u << rest) - 1u, rest);
        written += stuff;
    }
    if (written != huffman_bits) fail("bits write error");
    return written;
}

void encode_main_data(frame_encoder_state& fe, const encoder_settings& settings,
                      const quantized_array& quantized, const side_info& si,
                      const scalefactors& sf) {
    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            empty(fe.scalefactor_data[gr][ch]);
            empty(fe.huffman_data[gr][ch]);
        }
    }
    const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(settings.sampling_frequency)];
    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            add_scalefactors(fe.scalefactor_data[gr][ch], si, sf, gr, ch);
            huffman_code_bits(fe.huffman_data[gr][ch], quantized[gr][ch], si.granules[gr][ch],
                              bounds);
        }
    }
}

void encode_frame_bits(frame_encoder_state& fe, const encoder_settings& settings,
                       quantized_array& quantized, side_info& si, const scalefactors& sf,
                       bit_stream& stream, const spectrum_array& spectrum,
                       const unsigned char* ancillary_bytes, int ancillary_bit_count) {
    fe.stream = &stream;
    if (!fe.initialised) {
        create_holders(fe);
        fe.parts = frame_parts();
        fe.results = frame_results();
        fe.initialised = true;
        reserve_links(fe.formatter, queue_limit(settings),
                      link_capacities{header_capacity, frame_side_info_capacity,
                                      channel_side_info_capacity, granule_side_info_capacity});
    }

    // The loops hand over magnitudes; the signs come from the unchanged spectrum.
    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            for (int i = 0; i < granule_lines; ++i) {
                if (spectrum[gr][ch][i] < 0.0 && quantized[gr][ch][i] > 0) {
                    quantized[gr][ch][i] = -quantized[gr][ch][i];
                }
            }
        }
    }

    encode_side_info(fe, settings, si);
    encode_main_data(fe, settings, quantized, si, sf);

    empty(fe.ancillary);
    if (ancillary_bit_count > 0) add_ancillary(fe.ancillary, ancillary_bytes, ancillary_bit_count);
    if (si.drain_bits > 0) add_drain_bits(fe.ancillary, si.drain_bits);

    frame_parts& p = fe.parts;
    point_output(fe);
    p.frame_length = settings.frame_bits;
    p.granule_count = settings.granules_per_frame;
    p.channel_count = settings.channels;
    p.header = &fe.header.list;
    p.frame_side_info = &fe.frame_side_info.list;
    for (int ch = 0; ch < 2; ++ch) p.channel_side_info[ch] = &fe.channel_side_info[ch].list;
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            p.granule_side_info[gr][ch] = &fe.granule_side_info[gr][ch].list;
            p.scalefactor_data[gr][ch] = &fe.scalefactor_data[gr][ch].list;
            p.huffman_data[gr][ch] = &fe.huffman_data[gr][ch].list;
            p.user_spectrum[gr][ch] = &fe.user_spectrum[gr][ch].list;
        }
    }
    p.ancillary = &fe.ancillary.list;

    format_frame(fe.formatter, p, fe.results);
    si.main_data_begin = static_cast<std::uint32_t>(fe.results.next_back_pointer);
}

void flush_frames(frame_encoder_state& fe) {
    if (!fe.initialised) fail("Not properly initialised !!");
    point_output(fe);
    formatter_flush(fe.formatter, fe.parts, fe.results);
    release_holders(fe);
    fe.initialised = false;
}

}  // namespace quaver
