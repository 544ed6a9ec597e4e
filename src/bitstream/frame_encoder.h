// Layer III frame encoding (ISO/IEC 11172-3, 2.4.1): header, side information,
// scalefactors and Huffman data of one frame as lists of bit fields, handed to
// the frame formatter.
#pragma once

#include <cstdint>

#include "bitstream/bit_stream.h"
#include "driver/arrays.h"
#include "driver/settings.h"
#include "quantize/side_info.h"

namespace quaver {

struct frame_encoder_state {
    // Filled in by the bit stream stage (holders, formatter state, the stream in use).
};

void encode_frame_bits(frame_encoder_state& fe, const encoder_settings& settings,
                       quantized_array& quantized, side_info& si, const scalefactors& sf,
                       bit_stream& stream, const spectrum_array& spectrum,
                       const unsigned char* ancillary_bytes, int ancillary_bit_count);
void flush_frames(frame_encoder_state& fe);

}  // namespace quaver
