// Test support: walks an MPEG-1 Layer III stream frame by frame from the headers
// alone (ISO/IEC 11172-3, 2.4.1.3 and 2.4.2.3), independent of any decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaver::support {

struct frame_header {
    std::size_t offset = 0;  // byte offset of the syncword in the stream
    int frame_bytes = 0;     // 144 * bitrate / sampling rate + padding
    int bitrate_kbps = 0;
    int sample_rate_hz = 0;
    int channels = 0;  // 1 for mode 3 (mono), else 2
    int mode = 0;
    int mode_extension = 0;  // of joint stereo: 2 = ms_stereo, 1 = intensity_stereo
    int padding = 0;
    int protection = 0;  // the protection_bit: 1 = no CRC
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
    int main_data_begin = 0;  // the 9 bits after the header (and the CRC, if any)
};

struct frame_scan {
    std::vector<frame_header> frames;
    // Empty when the stream is nothing but whole frames, one right after the other;
    // otherwise what stopped the walk (bad header, junk, a cut-off last frame).
    std::string problem;
    std::size_t total_bytes = 0;  // sum of the frame lengths
};

// Parses the header at `offset`; false when there is no valid MPEG-1 Layer III
// header (with its side information) there.
bool parse_frame_header(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                        frame_header& header);
frame_scan scan_frames(const std::vector<std::uint8_t>& bytes);
// How far main_data_begin overfills a decoder's input buffer of 7680 bits
// (ISO/IEC 11172-3, 2.4.3.4): the largest excess over all frames of
// 8 * main_data_begin, the bits behind a frame, over what the frame's own length
// leaves of the buffer (nothing for a frame of 7680 bits or more); 0 when every
// frame fits.
int largest_buffer_excess(const frame_scan& scan);

// Fields of one granule's side information (ISO/IEC 11172-3, 2.4.1.7).
struct granule_fields {
    int channel = 0;
    int block_type = 0;  // 0 when window_switching_flag is 0
    int scalefac_compress = 0;
    int preflag = 0;
};
// Every granule of a stream without CRC, in stream order (granule, then
// channel), read from the side information behind each header.
std::vector<granule_fields> read_granules(const std::vector<std::uint8_t>& bytes);
// The block types of one channel, granule by granule.
std::vector<int> block_types(const std::vector<std::uint8_t>& bytes, int channel);
// Where a channel's block types break the window sequence: a granule after a
// normal or stop block must be normal or start, one after a start or short
// block short or stop. The index of the first such granule, or -1.
int first_illegal_block(const std::vector<int>& types);

}  // namespace quaver::support
