// Test helper: valid Layer III streams from hand-made frames.
#include "bitstream/frame_builder.h"

#include <stdexcept>

#include "common/huffman_tables.h"

namespace quaver::test {
namespace {

// Runs the real pair coder and keeps only the bit count it returns; the code and extension words
// it fills in are thrown away.
int pair_bits(std::uint32_t table, int x, int y) {
    std::uint32_t code = 0;
    std::uint32_t ext = 0;
    int code_length = 0;
    int ext_length = 0;
    return huffman_code_pair(static_cast<int>(table), x, y, code, code_length, ext, ext_length);
}

// The window switching flag must be set as well, so a block_type of 2 left over in a granule
// without switching counts as long. The mixed block flag plays no part.
bool short_block(const granule_info& gi) {
    return gi.window_switching_flag != 0 && gi.block_type == 2;
}

}  // namespace

// Counts part 2 from the two field widths alone. With slen1 = 2 and slen2 = 1 a short block takes
// 36 + 18 = 54 bits and a long one 12 + 10 + 5 + 5 = 32.
int scalefactor_bits(const side_info& si, int gr, int ch) {
    const granule_info& gi = si.granules[gr][ch];
    const int slen1 = slen1_table[gi.scalefac_compress];
    const int slen2 = slen2_table[gi.scalefac_compress];
    // Returns before scfsi is looked at, so a short block pays for its scalefactors in both
    // granules.
    if (short_block(gi)) return 18 * slen1 + 18 * slen2;
    const std::array<int, 4> group_bits = {6 * slen1, 5 * slen1, 5 * slen2, 5 * slen2};
    int bits = 0;
    for (int g = 0; g < 4; ++g) {
        // Granule 0 carries all four groups. Granule 1 leaves out a group whose scfsi is set: with
        // the widths 2 and 1, sharing group 0 lowers 32 bits to 20.
        if (gr == 0 || si.scfsi[ch][g] == 0) bits += group_bits[g];
    }
    return bits;
}

// Counts the code and sign bits of the signed values in coding order. Values past 2 * big_values +
// 4 * count1 add nothing, and that sum must stay within 576 because ix is indexed up to it.
int huffman_bits(const std::array<std::int32_t, 576>& stored, const granule_info& gi,
                 const sfb_table& bounds) {
    // A short block is coded band by band, window by window, line by line; its
    // region 1 starts at the 37th value coded.
    std::array<std::int32_t, 576> ix = stored;
    if (short_block(gi)) {
        int next = 0;
        for (int b = 0; b < 13; ++b) {
            for (int w = 0; w < 3; ++w) {
                // The three windows are interleaved in stored. For a first band four lines wide,
                // window 0 takes stored 0, 3, 6, 9 into ix 0 to 3, then window 1 takes 1, 4, 7, 10
                // into ix 4 to 7.
                for (int k = bounds.s[b]; k < bounds.s[b + 1]; ++k) ix[next++] = stored[3 * k + w];
            }
        }
    }
    int bits = 0;
    const int big = 2 * static_cast<int>(gi.big_values);
    // The region counts are stored as bands minus one, hence the + 1 here and the + 2 for the
    // second boundary.
    const int r1 = short_block(gi) ? 36 : bounds.l[gi.region0_count + 1];
    const int r2 = short_block(gi) ? 576 : bounds.l[gi.region0_count + gi.region1_count + 2];
    for (int i = 0; i < big; i += 2) {
        const std::uint32_t t = i < r1   ? gi.table_select[0]
                                : i < r2 ? gi.table_select[1]
                                         : gi.table_select[2];
        bits += pair_bits(t, ix[i], ix[i + 1]);
    }
    const huffman_table& q = huffman_tables[gi.count1table_select == 0 ? 32 : 33];
    for (int i = big; i < big + 4 * static_cast<int>(gi.count1); i += 4) {
        int index = 0;
        for (int j = 0; j < 4; ++j) {
            const int a = ix[i + j] < 0 ? -ix[i + j] : ix[i + j];
            // The first value ends up in the top bit: 1, 0, -1, 1 gives index 11 and three sign
            // bits. Magnitudes above 1 have no place in this index.
            index = 2 * index + a;
            bits += a;  // sign bit
        }
        bits += q.lengths[index];
    }
    return bits;
}

void set_long_block(granule_info& gi, int sampling_frequency, int region0_count, int region1_count,
                    std::array<int, 3> tables, int big_values, int count1, int count1_table) {
    const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(sampling_frequency)];
    gi.window_switching_flag = 0;
    gi.block_type = 0;
    gi.mixed_block_flag = 0;
    for (int r = 0; r < 3; ++r) gi.table_select[r] = static_cast<std::uint32_t>(tables[r]);
    gi.region0_count = static_cast<std::uint32_t>(region0_count);
    gi.region1_count = static_cast<std::uint32_t>(region1_count);
    // Taken from the same band table and offsets as in huffman_bits, so the counted bits and the
    // encoder's region split agree.
    gi.region1_start = static_cast<std::uint32_t>(bounds.l[region0_count + 1]);
    gi.region2_start = static_cast<std::uint32_t>(bounds.l[region0_count + region1_count + 2]);
    gi.big_values = static_cast<std::uint32_t>(big_values);
    gi.big_values_end = static_cast<std::uint32_t>(2 * big_values);
    gi.count1 = static_cast<std::uint32_t>(count1);
    gi.count1table_select = static_cast<std::uint32_t>(count1_table);
}

// Takes two tables because region 2 is empty. Block types other than 2 go through the long path of
// huffman_bits, where counts 7 and 13 give the same split at 36 and 576.
void set_switched_block(granule_info& gi, int block_type, std::array<int, 2> tables, int big_values,
                        int count1, int count1_table) {
    gi.window_switching_flag = 1;
    gi.block_type = static_cast<std::uint32_t>(block_type);
    gi.mixed_block_flag = 0;
    gi.table_select = {static_cast<std::uint32_t>(tables[0]), static_cast<std::uint32_t>(tables[1]),
                       0};
    // Region 1 starts at long band 8 (line 36 at every MPEG-1 rate) and runs to 576.
    gi.region0_count = 7;
    gi.region1_count = 13;
    gi.region1_start = 36;
    gi.region2_start = 576;
    gi.big_values = static_cast<std::uint32_t>(big_values);
    gi.big_values_end = 0;
    gi.count1 = static_cast<std::uint32_t>(count1);
    gi.count1table_select = static_cast<std::uint32_t>(count1_table);
}

stream_writer::stream_writer(int channels, int bitrate_kbps, int sample_rate_hz) {
    settings_.channels = channels;
    settings_.mode = channels == 1 ? 3 : 0;
    settings_.bitrate_kbps = bitrate_kbps;
    settings_.sample_rate = sample_rate_hz;
    for (int i = 1; i < 15; ++i) {
        if (bitrate_table_kbps[i] == bitrate_kbps) settings_.bitrate_index = i;
    }
    for (int i = 0; i < 3; ++i) {
        if (sampling_table_hz[i] == sample_rate_hz) settings_.sampling_frequency = i;
    }
    settings_.original = 1;
    // The frame sizing of the encoder's frame loop: padding spreads the fractional byte.
    const double average = (bitrate_kbps * 0.125) * (1152 / (sample_rate_hz * 0.001));
    // For 128 kbps at 44100 Hz the average is about 417.96 bytes: 417 whole bytes and a fraction
    // of 0.96.
    whole_bytes_ = static_cast<int>(average);
    byte_fraction_ = average - whole_bytes_;
    // Starting at minus the fraction makes write() pad early: in the 417.96 case the first 23
    // frames have 418 bytes and the 24th has 417.
    slot_lag_ = -byte_fraction_;
    open_output_stream(stream_, support::memory_sink(bytes_), 4096);
}

stream_writer::~stream_writer() = default;

// Sizes the frame, counts and aligns its main data, then encodes it. The lengths, drain bits and
// back pointer in the caller's frame are overwritten. Returns the back pointer this frame carries.
int stream_writer::write(test_frame& frame) {
    if (byte_fraction_ != 0.0) {
        if (slot_lag_ > byte_fraction_ - 1.0) {
            slot_lag_ -= byte_fraction_;
            frame_.padding_bit = 0;
        } else {
            slot_lag_ = (1.0 - byte_fraction_) + slot_lag_;
            frame_.padding_bit = 1;
        }
    }
    frame_.frame_bits = 8 * (whole_bytes_ + frame_.padding_bit);
    // Header plus side information: 32 + 136 bits for mono, 32 + 256 for stereo.
    const int side_bits = settings_.channels == 1 ? 168 : 288;
    const int room = frame_.frame_bits - side_bits;
    const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(settings_.sampling_frequency)];

    side_info& si = frame.si;
    int main_bits = 0;
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < settings_.channels; ++ch) {
            granule_info& gi = si.granules[gr][ch];
            gi.part2_bits = static_cast<std::uint32_t>(scalefactor_bits(si, gr, ch));
            gi.part2_3_length = static_cast<std::uint32_t>(
                static_cast<int>(gi.part2_bits) + huffman_bits(frame.values[gr][ch], gi, bounds) +
                frame.extra_stuffing[gr][ch]);
            main_bits += static_cast<int>(gi.part2_3_length);
        }
    }
    // Whole bytes of main data, as the bit reservoir guarantees.
    si.drain_bits = frame.drain_bits + (8 - (main_bits + frame.drain_bits) % 8) % 8;
    // Rounding up makes the later division by 8 exact: 1001 bits with no drain asked for get 7
    // more and become 1008.
    main_bits += si.drain_bits;
    // Main data may use the bytes left free by earlier frames as well as this frame's own room,
    // and no more.
    if (main_bits > 8 * main_data_begin_ + room) {
        throw std::logic_error("test frame does not fit: " + std::to_string(main_bits) + " bits");
    }
    // Keep the next back pointer within its 9 bits.
    const int next = main_data_begin_ + (room - main_bits) / 8;
    // With 400 bytes carried in, 382 bytes of room and 100 used, next would be 682, so 171 more
    // bytes are drained.
    if (next > 511) si.drain_bits += 8 * (next - 511);
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < settings_.channels; ++ch) {
            // The field is 12 bits wide in the side information.
            if (si.granules[gr][ch].part2_3_length > 4095) {
                throw std::logic_error("part2_3_length above 4095");
            }
        }
    }

    // Magnitudes for the encoder, signs through the spectrum.
    quantized_array magnitudes{};
    spectrum_array spectrum{};
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 576; ++i) {
                const int v = frame.values[gr][ch][i];
                magnitudes[gr][ch][i] = v < 0 ? -v : v;
                // Zero gets +1.0, so only negative values yield a negative spectrum line.
                spectrum[gr][ch][i] = v < 0 ? -1.0 : 1.0;
            }
        }
    }
    si.main_data_begin = static_cast<std::uint32_t>(main_data_begin_);
    // Saved first, because the encoder replaces si.main_data_begin with the pointer for the
    // following frame, which is read back below.
    const int carried = main_data_begin_;
    encode_frame_bits(encoder_, settings_, frame_, magnitudes, si, frame.sf, stream_, spectrum,
                      nullptr, 0);
    main_data_begin_ = static_cast<int>(si.main_data_begin);
    frame_bytes.push_back(frame_.frame_bits / 8);
    back_pointers.push_back(carried);
    ++frames_;
    return carried;
}

// The flush must come before the close, since it still sends queued headers and padding to the
// stream. Call it once, after the last write().
std::vector<std::uint8_t> stream_writer::finish() {
    flush_frames(encoder_);
    close_output_stream(stream_);
    return bytes_;
}

test_frame silent_frame() {
    test_frame f;
    for (auto& row : f.si.granules) {
        // Layer III scales by 2^((global_gain - 210) / 4), so 210 means a factor of 1.
        for (granule_info& gi : row) gi.global_gain = 210;
    }
    return f;
}

}  // namespace quaver::test
