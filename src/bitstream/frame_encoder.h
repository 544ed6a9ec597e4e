// Layer III frame encoding (ISO/IEC 11172-3, 2.4.1): header, side information,
// scalefactors and Huffman data of one frame as lists of bit fields, handed to
// the frame formatter.
#pragma once

#include <array>
#include <cstdint>

#include "bitstream/bit_stream.h"
#include "bitstream/bitstream_kernels.h"
#include "bitstream/formatter.h"
#include "common/arrays.h"
#include "common/huffman_tables.h"
#include "common/side_info.h"
#include "common/stream_params.h"

namespace quaver {

struct frame_encoder_state {
    // Field holders, created by the first encode_frame_bits and refilled every frame.
    bit_field_holder header;
    bit_field_holder frame_side_info;
    std::array<bit_field_holder, 2> channel_side_info;  // [ch]
    array2<bit_field_holder, 2, 2> granule_side_info;   // [gr][ch]
    array2<bit_field_holder, 2, 2> scalefactor_data;    // [gr][ch]
    array2<bit_field_holder, 2, 2> huffman_data;        // [gr][ch]
    array2<bit_field_holder, 2, 2> user_spectrum;       // [gr][ch], never filled
    bit_field_holder ancillary;                         // ancillary and drain bits

    frame_parts parts;
    frame_results results;
    const bitstream_kernels* kernels = &bitstream_kernels_sse2;  // set by the first frame
    formatter_state formatter;
    bit_stream* stream = nullptr;  // the stream of the latest frame, where the output goes
    bool initialised = false;      // set once the holders exist
};

void encode_frame_bits(frame_encoder_state& fe, const stream_params& settings,
                       const frame_params& frame, quantized_array& quantized, side_info& si,
                       const scalefactors& sf, bit_stream& stream, const spectrum_array& spectrum,
                       const unsigned char* ancillary_bytes, int ancillary_bit_count);
// Writes out the frames still held back; fails with "Not properly initialised !!"
// when no frame was encoded.
void flush_frames(frame_encoder_state& fe);

// The parts of encode_frame_bits, for the frame's holders.
void encode_side_info(frame_encoder_state& fe, const stream_params& settings,
                      const frame_params& frame, const side_info& si);
void encode_main_data(frame_encoder_state& fe, const stream_params& settings,
                      const quantized_array& quantized, const side_info& si,
                      const scalefactors& sf);
// Huffman data of one granule and channel (`ix`: signed quantized values),
// stuffing included; returns the bits added, part2_3_length - part2_bits.
int huffman_code_bits(bit_field_holder& holder, const std::array<std::int32_t, 576>& ix,
                      const granule_info& gi, const sfb_table& bounds);
// One count1 quadruple with table 32 (A) or 33 (B); returns the bits added.
int huffman_code_quad(bit_field_holder& holder, int table, int v, int w, int x, int y);

}  // namespace quaver
