// Quantization and rate control of one frame: the two nested iteration loops,
// the quantizer and Huffman bit counting, scalefactor coding and the bit reservoir
// (ISO/IEC 11172-3, Annex C, C.1.5.4).
#pragma once

#include "driver/arrays.h"
#include "driver/settings.h"
#include "quantize/side_info.h"

namespace quaver {

struct quantize_state {
    // Filled in by the quantization stage (tables, reservoir, scfsi statistics).
};

void quantize_init(quantize_state& q);
void quantize_frame(quantize_state& q, const encoder_settings& settings,
                    const entropy_array& perceptual_entropy, const spectrum_array& spectrum,
                    const masking_ratio& ratio, side_info& si, quantized_array& quantized,
                    int granule_bits, scalefactors& sf);

}  // namespace quaver
