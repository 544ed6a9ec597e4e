// The encoder context: every stage's state and the per-frame working arrays of
// one stream. It is large; make it once with std::make_unique.
#pragma once

#include "bitstream/bit_stream.h"
#include "bitstream/frame_encoder.h"
#include "cli/input.h"
#include "common/arrays.h"
#include "common/settings.h"
#include "common/side_info.h"
#include "encoder/stage_profile.h"
#include "psy/psy_model.h"
#include "quantize/quantize.h"
#include "transform/filterbank.h"
#include "transform/mdct.h"

namespace quaver {

struct encoder_context {
    encoder_settings settings;
    input_state input;
    filterbank_state filterbank;
    mdct_state mdct;
    psy_state psy;
    quantize_state quantize;
    bit_stream stream;
    frame_encoder_state frame_encoder;

    // Per-frame working arrays, reused for every frame.
    frame_sample_array frame_samples{};
    psy_history_array psy_history{};
    subband_array subband_samples{};
    spectrum_array spectrum{};
    quantized_array quantized{};
    entropy_array perceptual_entropy{};
    masking_ratio ratio{};
    side_info side{};
    scalefactors sf{};

    stage_profile* profile = nullptr;  // attached by the benchmark only
};

// Opens the output, sets up every stage and encodes every frame of the input.
void encode_frames(encoder_context& ctx);

}  // namespace quaver
