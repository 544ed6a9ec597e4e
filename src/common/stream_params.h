// What the stages read about the stream: the parameters derived once from the
// encoder's configuration, and the state of the frame being encoded. Header
// fields are those of ISO/IEC 11172-3, 2.4.2.3.
#pragma once

#include "common/cpu.h"

namespace quaver {

// Fixed for the whole stream; filled by the encoder before the first frame.
struct stream_params {
    int version = 1;  // header ID bit: 1 = MPEG-1
    int layer = 2;    // 0 = I, 1 = II, 2 = III
    int mode = 0;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int bitrate_kbps = 128;
    int psy_model = 2;
    int emphasis = 0;
    int bitrate_index = 0;
    int sampling_frequency = 0;  // index: 0 = 44.1 kHz, 1 = 48 kHz, 2 = 32 kHz
    int error_protection = 0;
    int private_bit = 0;
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int granules_per_frame = 2;
    int samples_per_frame = 1152;
    int channels = 0;     // 1 or 2
    int sample_rate = 0;  // Hz
    int quality = 0;      // 0..100, 0 the best
    // The highest instruction set the hot loops may use (common/cpu.h): speed
    // only, same bytes. The stages run at the highest of these the processor has.
    vector_level vectors = vector_level::avx2;
};

// Of the frame being encoded: set by the frame loop before the stages run.
struct frame_params {
    int padding_bit = 0;
    int frame_bits = 0;  // length of the frame, bits
    // Length of the frame after it, bits: the reservoir left at the end of this
    // frame is that frame's main_data_begin and must fit the decoder's buffer with it.
    int next_frame_bits = 0;
};

}  // namespace quaver
