// Layer III frame encoding: the header (ISO/IEC 11172-3, 2.4.1.3), side
// information (2.4.1.7), scalefactors and Huffman code words (2.4.1.8,
// 2.4.2.7 huffmancodebits) of one frame, as bit field lists for the formatter.
#include "bitstream/frame_encoder.h"

#include <algorithm>
#include <cassert>

#include "common/error.h"
#include "common/lanes.h"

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
// pairs of code word and extension), then stuffing of up to 144 zero quadruples
// (576 bits with table B) in 32-bit fields and one shorter.
constexpr int huffman_capacity = 144 * 5 + 576 / 32 + 1;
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

// Short windows over the whole granule: block type 2 without the long lower
// bands of a mixed block (the quantizer's is_short_block counts those too; the
// encoder never sets mixed_block_flag, so the two agree on every stream).
bool all_windows_short(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2 && gi.mixed_block_flag == 0;
}

// A positive value keeps sign bit 0; anything else is negated and gets sign bit 1
// (the sign bit of a zero is never written).
int abs_and_sign(int& value) {
    if (value > 0) return 0;
    value = -value;
    return 1;
}

// Code words with their sign bits, for the tables without escape (1..15), and
// count1 quadruples with their sign bits, looked up whole.
struct packed_code_tables {
    // [table][x * stride + y] for signed x and y, |x| and |y| below xlen: the code
    // word followed by the sign bits of the nonzero values, x first, in bits 8 and
    // up; the total length in bits 0..7. Null for the tables without codes.
    std::array<const std::uint32_t*, 16> pairs{};  // the entry of (0, 0)
    std::array<int, 16> stride{};                  // 2 * xlen - 1
    std::array<int, 16> longest{};                 // bits of the longest entry
    // 3^2 + 2 * 5^2 + 2 * 7^2 + 3 * 11^2 + 3 * 15^2 + 2 * 31^2 entries for 1..15.
    std::array<std::uint32_t, 3117> pair_words{};
    // [table - count1_table_a][nonzero << 4 | negative], both 4-bit masks with the
    // first value of the quadruple in bit 0: the code word followed by the sign bits
    // of the nonzero values in the order v, w, x, y, in bits 8 and up; the length in
    // bits 0..7.
    array2<std::uint32_t, 2, 256> quads{};
};

packed_code_tables make_packed_tables() {
    packed_code_tables p;
    std::size_t next = 0;
    for (std::size_t t = 1; t < 16; ++t) {
        const huffman_table& h = huffman_tables[t];
        if (h.codes == nullptr) continue;
        const int n = static_cast<int>(h.xlen);  // the pair tables are square
        const int stride = 2 * n - 1;
        p.stride[t] = stride;
        p.pairs[t] = p.pair_words.data() + next + (n - 1) * stride + (n - 1);
        for (int x = 1 - n; x < n; ++x) {
            for (int y = 1 - n; y < n; ++y) {
                const auto ax = static_cast<std::uint32_t>(x < 0 ? -x : x);
                const auto ay = static_cast<std::uint32_t>(y < 0 ? -y : y);
                const std::size_t index = ax * h.ylen + ay;
                std::uint32_t word = h.codes[index];
                std::uint32_t length = h.lengths[index];
                if (ax != 0) {
                    word = (word << 1) | (x < 0 ? 1u : 0u);
                    ++length;
                }
                if (ay != 0) {
                    word = (word << 1) | (y < 0 ? 1u : 0u);
                    ++length;
                }
                p.pair_words[next++] = (word << 8) | length;
                p.longest[t] = std::max(p.longest[t], static_cast<int>(length));
            }
        }
        assert(next <= p.pair_words.size());
    }
    for (std::size_t q = 0; q < 2; ++q) {
        const huffman_table& h = huffman_tables[static_cast<std::size_t>(count1_table_a) + q];
        for (std::uint32_t nonzero = 0; nonzero < 16; ++nonzero) {
            for (std::uint32_t negative = 0; negative < 16; ++negative) {
                // The table's index puts v in bit 3: the masks' bit order reversed.
                std::uint32_t index = 0;
                std::uint32_t word = 0;
                std::uint32_t signs = 0;
                for (int k = 0; k < 4; ++k) {
                    index = 2 * index + ((nonzero >> k) & 1u);
                    if ((nonzero >> k) & 1u) {
                        word = 2 * word + ((negative >> k) & 1u);
                        ++signs;
                    }
                }
                word |= h.codes[index] << signs;
                p.quads[q][nonzero << 4 | negative] = (word << 8) | (h.lengths[index] + signs);
            }
        }
    }
    return p;
}

// A constant table, made when the program starts (its pair entries point into
// its own words, so it is never copied).
const packed_code_tables packed_code_words = make_packed_tables();

// The 4-bit masks of a count1 quadruple at `values`: nonzero << 4 | negative,
// the first value in bit 0.
inline std::uint32_t quad_masks(const std::int32_t* values) {
    const int4 v = load4i(values);
    return ((sign_bits4(v == 0) ^ 15u) << 4) | sign_bits4(v);
}

// Where huffman_code_bits puts its fields: one per code word as the frame
// encoder's tests see them.
struct field_sink {
    static constexpr bool merges_code_words = false;
    bit_field_holder* holder;
    int written = 0;  // bits
    void put(std::uint32_t value, int length) {
        add(*holder, value, length);
        written += length;
    }
    // The quadruples from line `first` up to `end`: for each the code word and a
    // field for each sign bit.
    void count1(int table, const std::int32_t* ix, int first, int end) {
        for (int i = first; i < end; i += 4) {
            written += huffman_code_quad(*holder, table, ix[i], ix[i + 1], ix[i + 2], ix[i + 3]);
        }
    }
    int bits() const { return written; }
};

// Where the frame encoder's Huffman data goes: the same bits packed into fields of
// 32 bits and one shorter, which the formatter writes with fewer calls. The loops
// work on a copy, which the compiler keeps in registers.
struct packing_sink {
    static constexpr bool merges_code_words = true;  // put takes several at once
    bit_field* start;            // the holder's first slot for this granule
    bit_field* out;              // next free slot
    std::uint64_t pending = 0;   // the low `pending_bits` bits are not yet in a field
    int pending_bits = 0;        // 0 to 31
    const std::uint32_t* quads;  // packed_code_tables::quads of the count1 table

    void put(std::uint32_t value, int length) {
        pending = (pending << length) | value;
        pending_bits += length;
        if (pending_bits >= 32) {
            pending_bits -= 32;
            *out++ = bit_field{static_cast<std::uint32_t>(pending >> pending_bits), 32};
        }
    }
    // Three quadruples take at most 30 bits: they go in together.
    void count1(int, const std::int32_t* ix, int first, int end) {
        packing_sink s = *this;
        int i = first;
        for (; i + 12 <= end; i += 12) {
            const std::uint32_t a = s.quads[quad_masks(ix + i)];
            const std::uint32_t b = s.quads[quad_masks(ix + i + 4)];
            const std::uint32_t c = s.quads[quad_masks(ix + i + 8)];
            const std::uint32_t b_length = b & 0xFF;
            const std::uint32_t c_length = c & 0xFF;
            const std::uint32_t ab = ((a >> 8) << b_length) | (b >> 8);
            s.put((ab << c_length) | (c >> 8),
                  static_cast<int>((a & 0xFF) + b_length + c_length));
        }
        for (; i < end; i += 4) {
            const std::uint32_t a = s.quads[quad_masks(ix + i)];
            s.put(a >> 8, static_cast<int>(a & 0xFF));
        }
        *this = s;
    }
    int bits() const { return 32 * static_cast<int>(out - start) + pending_bits; }
};

// `pairs` big_values pairs with table 1..31: pair k is at[k * step] and
// at[k * step + gap]. Tables 1..15 carry the sign bits in the code word's field,
// 16..31 put the escape and sign bits into a second field (huffman_code_pair).
template <class Sink>
void code_pairs(Sink& to, const packed_code_tables& packed, std::uint32_t table,
                const std::int32_t* at, int pairs, int step, int gap) {
    Sink sink = to;
    const huffman_table& h = huffman_tables[table];
    const std::uint32_t ylen = h.ylen;
    if (table <= 15) {
        const std::uint32_t* words = packed.pairs[table];
        const std::ptrdiff_t stride = packed.stride[table];
        int k = 0;
        if constexpr (Sink::merges_code_words) {
            // Two pairs in one put where they cannot pass 32 bits.
            if (2 * packed.longest[table] <= 32) {
                for (; k + 2 <= pairs; k += 2, at += 2 * step) {
                    const std::uint32_t a = words[at[0] * stride + at[gap]];
                    const std::uint32_t b = words[at[step] * stride + at[step + gap]];
                    const std::uint32_t b_length = b & 0xFF;
                    sink.put(((a >> 8) << b_length) | (b >> 8),
                             static_cast<int>((a & 0xFF) + b_length));
                }
            }
        }
        for (; k < pairs; ++k, at += step) {
            const std::uint32_t word = words[at[0] * stride + at[gap]];
            sink.put(word >> 8, static_cast<int>(word & 0xFF));
        }
        to = sink;
        return;
    }
    const std::uint32_t linmax = h.linmax;
    const int lb = static_cast<int>(h.linbits);
    for (int k = 0; k < pairs; ++k, at += step) {
        const std::int32_t x = at[0];
        const std::int32_t y = at[gap];
        auto ax = static_cast<std::uint32_t>(x > 0 ? x : -x);
        auto ay = static_cast<std::uint32_t>(y > 0 ? y : -y);
        std::uint32_t ext_x = 0;
        std::uint32_t ext_y = 0;
        if (ax > 14) {
            ext_x = ax - 15;
            if (ext_x > linmax) fail("linbits error");
            ax = 15;
        }
        if (ay > 14) {
            ext_y = ay - 15;
            if (ext_y > linmax) fail("linbits error");
            ay = 15;
        }
        const std::size_t index = ax * ylen + ay;
        std::uint32_t extension = 0;
        int extension_length = 0;
        if (ax == 15) {
            extension = ext_x;
            extension_length = lb;
        }
        if (ax != 0) {
            extension = (extension << 1) | (x < 0 ? 1u : 0u);
            ++extension_length;
        }
        if (ay == 15) {
            extension = (extension << lb) | ext_y;
            extension_length += lb;
        }
        if (ay != 0) {
            extension = (extension << 1) | (y < 0 ? 1u : 0u);
            ++extension_length;
        }
        sink.put(h.codes[index], h.lengths[index]);
        if (extension_length != 0) sink.put(extension, extension_length);
    }
    to = sink;
}

// The pairs from line `first` up to `end` of one region coded with `table`.
template <class Sink>
void code_region(Sink& sink, const packed_code_tables& packed, std::uint32_t table,
                 const std::int32_t* ix, int first, int end) {
    if (first >= end) return;
    if (table >= table_count) fail("table index error");
    if (table == 0) return;  // every pair is (0, 0)
    code_pairs(sink, packed, table, ix + first, (end - first + 1) / 2, 2, 1);
}

// The bits of huffman_code_bits, into either sink.
template <class Sink>
int code_huffman_data(Sink& sink, const packed_code_tables& packed,
                      const std::array<std::int32_t, 576>& ix, const granule_info& gi,
                      const sfb_table& bounds) {
    const int start_bits = sink.bits();
    const int big = 2 * static_cast<int>(gi.big_values);
    // big_values has nine bits; more than 288 pairs would read past the granule
    // (and past the room reserved for the packed fields), so the countEnd check
    // below is made before any pair is coded as well.
    if (big > 576) fail("countEnd error");
    // A short block is coded band by band, window by window: its big values
    // and count1 quadruples run over its values in that order.
    std::array<std::int32_t, 576> short_values;
    const std::int32_t* values = ix.data();
    if (all_windows_short(gi)) {
        short_block_order(ix, bounds, short_values);
        values = short_values.data();
    }
    if (big != 0) {
        if (all_windows_short(gi)) {
            for (const std::uint32_t table : {gi.table_select[0], gi.table_select[1]}) {
                if (table >= table_count) fail("tableindex error");
            }
            const int end0 = std::min(big, short_region1_start);
            code_region(sink, packed, gi.table_select[0], values, 0, end0);
            code_region(sink, packed, gi.table_select[1], values, end0, big);
        } else {
            const int r1 = static_cast<int>(gi.region0_count) + 1;
            if (r1 >= long_band_limit) fail("scalefactor error");
            const int region1_start = bounds.l[r1];
            const int r2 = r1 + static_cast<int>(gi.region1_count) + 1;
            if (r2 >= long_band_limit) fail("scalefactor error");
            const int region2_start = bounds.l[r2];
            if (region1_start != static_cast<int>(gi.region1_start)) fail("regionStart error");
            // Pairs from 0 to big: below region1_start with table 0, below
            // region2_start with table 1, then table 2 (region2_start can lie below
            // region1_start; then the pairs from region1_start on use table 2).
            const int end0 = std::min(big, region1_start);
            const int end1 = std::min(big, std::max(region1_start, region2_start));
            code_region(sink, packed, gi.table_select[0], values, 0, end0);
            code_region(sink, packed, gi.table_select[1], values, end0, end1);
            code_region(sink, packed, gi.table_select[2], values, end1, big);
        }
    }

    if (gi.count1table_select >= 2) fail("gi error");
    const int count_end = big + 4 * static_cast<int>(gi.count1);
    if (count_end > 576) fail("countEnd error");
    const int quad_table = gi.count1table_select == 0 ? count1_table_a : count1_table_b;
    sink.count1(quad_table, values, big, count_end);
    int written = sink.bits() - start_bits;

    // Stuffing inside part2_3_length: one-bits after the count1 region. A decoder
    // reads count1 quadruples until part2_3_length is used up, so only whole zero
    // quadruples that end by line 576 are allowed: "1" each in table A, "1111" in
    // table B (ISO/IEC 11172-3, Table B.7).
    const int huffman_bits = static_cast<int>(gi.part2_3_length) - static_cast<int>(gi.part2_bits);
    const int stuff = huffman_bits - written;
    if (stuff != 0) {
        const int bits_per_quad = gi.count1table_select == 0 ? 1 : 4;
        if (stuff < 0 || stuff % bits_per_quad != 0 ||
            count_end + 4 * (stuff / bits_per_quad) > 576) {
            fail("stufbits error");
        }
        for (int i = 0; i < stuff / 32; ++i) sink.put(0xFFFFFFFFu, 32);
        const int rest = stuff % 32;
        if (rest != 0) sink.put((1u << rest) - 1u, rest);
        written += stuff;
    }
    if (written != huffman_bits) fail("bits write error");
    return written;
}

// The most bits one granule's Huffman data can take before huffman_code_bits
// fails: 288 pairs of a 19-bit code word and 28 escape and sign bits.
constexpr int max_huffman_data_bits = 288 * (19 + 28);

// huffman_code_bits into fields of 32 bits and a shorter last one.
int pack_huffman_bits(bit_field_holder& holder, const std::array<std::int32_t, 576>& ix,
                      const granule_info& gi, const sfb_table& bounds) {
    const int fields = static_cast<int>(holder.list.count) + max_huffman_data_bits / 32 + 1;
    if (fields > holder.capacity) grow_holder(holder, fields + holder_spare_slots);
    const packed_code_tables& packed = packed_code_words;
    bit_field* first = holder.list.fields.data() + holder.list.count;
    packing_sink sink{first, first, 0, 0, packed.quads[gi.count1table_select & 1u].data()};
    const int written = code_huffman_data(sink, packed, ix, gi, bounds);
    if (sink.pending_bits != 0) {
        const std::uint64_t mask = (std::uint64_t{1} << sink.pending_bits) - 1u;
        *sink.out++ = bit_field{static_cast<std::uint32_t>(sink.pending & mask),
                                static_cast<std::uint32_t>(sink.pending_bits)};
    }
    holder.list.count = static_cast<std::uint32_t>(sink.out - holder.list.fields.data());
    return written;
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
    // The same stream, written by the formatter without the call through put_output.
    fe.parts.stream = fe.stream;
}

// The most frames whose header can wait at once, plus the frame being handed
// in: queued frames lie wholly inside main_data_begin (at most 511 bytes), and
// each has at least the main-data room of an unpadded frame.
int queue_limit(const stream_params& settings, const frame_params& frame) {
    const int side_info_bits = 32 + (settings.channels == 1 ? 136 : 256);
    const int unpadded_bits = frame.frame_bits - 8 * frame.padding_bit;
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
    if (all_windows_short(gi)) {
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

void encode_side_info(frame_encoder_state& fe, const stream_params& settings,
                      const frame_params& frame, const side_info& si) {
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
    add(h, field(frame.padding_bit), 1);
    add(h, field(settings.private_bit), 1);
    add(h, field(settings.mode), 2);
    // A joint stereo frame carries its own mode_extension (mid/side on or off).
    add(h, settings.mode == 1 ? si.mode_extension : field(settings.mode_extension), 2);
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
    field_sink sink{&holder};
    return code_huffman_data(sink, packed_code_words, ix, gi, bounds);
}

void encode_main_data(frame_encoder_state& fe, const stream_params& settings,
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
            pack_huffman_bits(fe.huffman_data[gr][ch], quantized[gr][ch], si.granules[gr][ch],
                              bounds);
        }
    }
}

void encode_frame_bits(frame_encoder_state& fe, const stream_params& settings,
                       const frame_params& frame, quantized_array& quantized, side_info& si,
                       const scalefactors& sf, bit_stream& stream, const spectrum_array& spectrum,
                       const unsigned char* ancillary_bytes, int ancillary_bit_count) {
    fe.stream = &stream;
    if (!fe.initialised) {
        create_holders(fe);
        fe.parts = frame_parts();
        fe.results = frame_results();
        fe.initialised = true;
        fe.kernels = &bitstream_kernels_for(settings.vectors);
        reserve_links(fe.formatter, queue_limit(settings, frame),
                      link_capacities{header_capacity, frame_side_info_capacity,
                                      channel_side_info_capacity, granule_side_info_capacity});
    }

    // The loops hand over magnitudes; the signs come from the unchanged spectrum.
    for (int gr = 0; gr < settings.granules_per_frame; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            fe.kernels->apply_signs(quantized[gr][ch], spectrum[gr][ch]);
        }
    }

    encode_side_info(fe, settings, frame, si);
    encode_main_data(fe, settings, quantized, si, sf);

    empty(fe.ancillary);
    if (ancillary_bit_count > 0) add_ancillary(fe.ancillary, ancillary_bytes, ancillary_bit_count);
    if (si.drain_bits > 0) add_drain_bits(fe.ancillary, si.drain_bits);

    frame_parts& p = fe.parts;
    point_output(fe);
    p.frame_length = frame.frame_bits;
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
