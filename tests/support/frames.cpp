// Test support: MPEG-1 Layer III frame walk from the headers (ISO/IEC 11172-3, 2.4.2.3).
#include "support/frames.h"

#include <array>

namespace quaver::support {
namespace {

constexpr std::array<int, 16> bitrates_kbps = {0,   32,  40,  48,  56,  64,  80,  96,
                                               112, 128, 160, 192, 224, 256, 320, -1};
constexpr std::array<int, 4> rates_hz = {44100, 48000, 32000, -1};

}  // namespace

bool parse_frame_header(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                        frame_header& h) {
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
    h.channels = h.mode == 3 ? 1 : 2;
    h.copyright = (p[3] >> 3) & 1;
    h.original = (p[3] >> 2) & 1;
    h.emphasis = p[3] & 3;
    h.frame_bytes = 144 * 1000 * h.bitrate_kbps / h.sample_rate_hz + h.padding;
    const std::size_t side = offset + 4 + (h.protection ? 0 : 2);
    if (side + 2 > bytes.size()) return false;
    h.main_data_begin = (bytes[side] << 1) | (bytes[side + 1] >> 7);
    return true;
}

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

}  // namespace quaver::support
