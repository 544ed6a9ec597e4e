// Test helper: builds valid Layer III streams from hand-made quantized values and
// side information through encode_frame_bits, doing by hand what the bit
// reservoir does in the encoder: part2_3_length from the coded bits, whole-byte
// main data, and drain bits that keep main_data_begin below 512.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_stream.h"
#include "bitstream/frame_encoder.h"
#include "common/arrays.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "support/memory_sink.h"

namespace quaver::test {

// One frame as a test writes it: signed quantized values, the side information
// (everything but part2_3_length, part2_bits and main_data_begin) and scalefactors.
struct test_frame {
    quantized_array values{};  // signed; handed over as magnitudes with signs in the spectrum
    side_info si{};
    scalefactors sf{};
    array2<int, 2, 2> extra_stuffing{};  // [gr][ch] stuffing bits added to part2_3_length
    int drain_bits = 0;                  // at least this many drain bits
};

// Bits of the scalefactors of a granule and channel as encode_main_data writes them.
int scalefactor_bits(const side_info& si, int gr, int ch);
// Bits of the Huffman code words of the big_values and count1 regions (no stuffing).
int huffman_bits(const std::array<std::int32_t, 576>& ix, const granule_info& gi,
                 const sfb_table& bounds);

// Side information helpers: a long block (block_type 0) whose big_values region
// has three regions ending at the given long bands, and a count1 region.
void set_long_block(granule_info& gi, int sampling_frequency, int region0_count, int region1_count,
                    std::array<int, 3> tables, int big_values, int count1, int count1_table);
// A window-switched block: start (1) or stop (3) coded as long lines with regions
// ending at line 36 and 576, or short (2) whose big values and count1 quadruples
// run over its values in coded order (band, window, line).
void set_switched_block(granule_info& gi, int block_type, std::array<int, 2> tables, int big_values,
                        int count1, int count1_table);

class stream_writer {
public:
    stream_writer(int channels, int bitrate_kbps, int sample_rate_hz);
    ~stream_writer();

    // Encodes one frame; returns the main_data_begin it carried.
    int write(test_frame& frame);
    // Flushes, closes and returns the whole file.
    std::vector<std::uint8_t> finish();

    const stream_params& settings() const { return settings_; }
    int frame_count() const { return frames_; }
    std::vector<int> frame_bytes;  // length of every frame written
    std::vector<int> back_pointers;

private:
    stream_params settings_;
    bit_stream stream_;
    frame_encoder_state encoder_;
    frame_params frame_;
    std::vector<std::uint8_t> bytes_;  // the stream so far
    int main_data_begin_ = 0;
    double byte_fraction_ = 0.0;
    double slot_lag_ = 0.0;
    int whole_bytes_ = 0;
    int frames_ = 0;
};

// A frame whose every granule and channel is silent: global_gain 210, nothing coded.
test_frame silent_frame();

}  // namespace quaver::test
