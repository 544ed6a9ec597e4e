// Test support: MPEG-1 Layer III frame walk from the headers (ISO/IEC 11172-3, 2.4.2.3).
#include "support/frames.h"

#include <algorithm>
#include <array>

namespace quaver::support {
namespace {

// Indexed by the header's 4-bit field. The entries 0 and -1 mark free format and the forbidden
// value, and parse_frame_header rejects both with one test.
constexpr std::array<int, 16> bitrates_kbps = {0,   32,  40,  48,  56,  64,  80,  96,
                                               112, 128, 160, 192, 224, 256, 320, -1};
constexpr std::array<int, 4> rates_hz = {44100, 48000, 32000, -1};

}  // namespace

// Fields are filled in as they are read, so h may be partly overwritten when the result is false;
// use it after a true result.
bool parse_frame_header(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                        frame_header& h) {
    // Six bytes are the 4-byte header and the two that hold main_data_begin when there is no CRC.
    // With a CRC these lie two bytes later, hence the second check below.
    if (offset + 6 > bytes.size()) return false;
    const std::uint8_t* p = bytes.data() + offset;
    // syncword 0xFFF, ID 1 (MPEG-1), layer 01 (Layer III)
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xFA) return false;
    h.offset = offset;
    h.protection = p[1] & 1;
    h.bitrate_kbps = bitrates_kbps[p[2] >> 4];
    h.sample_rate_hz = rates_hz[(p[2] >> 2) & 3];
    // Free format (0) and the forbidden values are not streams this support walks.
    if (h.bitrate_kbps <= 0 || h.sample_rate_hz < 0) return false;
    h.padding = (p[2] >> 1) & 1;
    h.mode = p[3] >> 6;
    h.mode_extension = (p[3] >> 4) & 3;
    h.channels = h.mode == 3 ? 1 : 2;
    h.copyright = (p[3] >> 3) & 1;
    h.original = (p[3] >> 2) & 1;
    h.emphasis = p[3] & 3;
    // The integer division rounds down: 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with
    // padding.
    h.frame_bytes = 144 * 1000 * h.bitrate_kbps / h.sample_rate_hz + h.padding;
    const std::size_t side = offset + 4 + (h.protection ? 0 : 2);
    if (side + 2 > bytes.size()) return false;
    // Eight bits come from the first byte and the ninth from the top of the second: 0x01 0x80
    // gives 3.
    h.main_data_begin = (bytes[side] << 1) | (bytes[side + 1] >> 7);
    return true;
}

int largest_buffer_excess(const frame_scan& scan) {
    constexpr int buffer_bits = 7680;
    int largest = 0;
    for (const frame_header& h : scan.frames) {
        // A 417-byte frame takes 3336 bits and leaves 4344, so a main_data_begin of 511 (4088
        // bits) fits. A 1440-byte frame exceeds the buffer; without the clamp its negative
        // remainder would count as excess even with main_data_begin 0.
        const int left = std::max(0, buffer_bits - 8 * h.frame_bytes);
        largest = std::max(largest, 8 * h.main_data_begin - left);
    }
    return largest;
}

// Frames found before a problem stay in the result, but a cut-off frame is not added. An empty
// stream gives no frames and no problem.
frame_scan scan_frames(const std::vector<std::uint8_t>& bytes) {
    frame_scan scan;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        frame_header h;
        if (!parse_frame_header(bytes, offset, h)) {
            scan.problem = "no valid frame header at byte " + std::to_string(offset);
            return scan;
        }
        if (offset + static_cast<std::size_t>(h.frame_bytes) > bytes.size()) {
            scan.problem = "frame " + std::to_string(scan.frames.size()) + " at byte " +
                           std::to_string(offset) +
                           " is cut off: " + std::to_string(bytes.size() - offset) + " of " +
                           std::to_string(h.frame_bytes) + " bytes";
            return scan;
        }
        scan.frames.push_back(h);
        offset += static_cast<std::size_t>(h.frame_bytes);
        scan.total_bytes += static_cast<std::size_t>(h.frame_bytes);
    }
    return scan;
}

std::vector<granule_fields> read_granules(const std::vector<std::uint8_t>& bytes) {
    std::vector<granule_fields> out;
    // The scan's problem is not passed on: a damaged stream yields the granules of the frames
    // before the damage.
    for (const frame_header& h : scan_frames(bytes).frames) {
        std::size_t bit = (h.offset + 4) * 8;
        // Reads n bits, highest first, and advances the shared bit position. Skipped fields must
        // therefore be taken too, in stream order.
        auto take = [&](int n) {
            int v = 0;
            for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
            return v;
        };
        take(9);                        // main_data_begin
        take(h.channels == 1 ? 5 : 3);  // private_bits
        take(4 * h.channels);           // scfsi
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < h.channels; ++ch) {
                granule_fields g;
                g.channel = ch;
                take(12 + 9 + 8);  // part2_3_length, big_values, global_gain
                g.scalefac_compress = take(4);
                // Both branches consume 22 bits, 2 + 20 or 15 + 4 + 3, so preflag is found at the
                // same place either way.
                if (take(1) != 0) {  // window_switching_flag
                    g.block_type = take(2);
                    take(1 + 10 + 9);  // mixed_block_flag, 2 tables, subblock gains
                } else {
                    take(15 + 4 + 3);  // 3 tables, region counts
                }
                g.preflag = take(1);
                take(2);  // scalefac_scale, count1table_select
                out.push_back(g);
            }
        }
    }
    return out;
}

// Asking for channel 1 of a mono stream gives an empty list.
std::vector<int> block_types(const std::vector<std::uint8_t>& bytes, int channel) {
    std::vector<int> types;
    for (const granule_fields& g : read_granules(bytes)) {
        if (g.channel == channel) types.push_back(g.block_type);
    }
    return types;
}

// Neighbours must agree: a block that ends long needs one that starts long. 0, 1, 2, 3, 0 is legal
// and gives -1; 0, 2 gives 1. Lists shorter than two have no pair to check and give -1.
int first_illegal_block(const std::vector<int>& types) {
    for (std::size_t i = 1; i < types.size(); ++i) {
        const bool after_long = types[i - 1] == 0 || types[i - 1] == 3;
        const bool long_start = types[i] == 0 || types[i] == 1;
        if (after_long != long_start) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace quaver::support
