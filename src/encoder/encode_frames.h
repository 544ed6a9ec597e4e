// Frame sizing of the frame loop. A Layer III frame of 1152 samples carries
// bitrate * 1152 / sample_rate bits; when that is not a whole number of bytes,
// the padding_bit adds one byte to chosen frames so that the stream keeps the
// nominal bitrate (ISO/IEC 11172-3, 2.4.3.1).
#pragma once

#include <cstdint>

#include "common/arrays.h"
#include "common/stream_params.h"

namespace quaver {

// Samples per channel by which the decoded audio lags the input: the model's
// look-ahead of one granule, 576 for the MDCT, whose granule overlaps the next
// by its length, and 481 for the analysis and synthesis polyphase filterbanks
// together (ISO/IEC 11172-3, Annex C). Input sample n is decoded as output
// sample n + encoder_delay_samples.
inline constexpr int encoder_delay_samples = model_lookahead_samples + 576 + 481;

// The fewest frames a stream has: common decoders confirm the sync of the first
// header with a second one before they decode anything.
inline constexpr int min_stream_frames = 2;

// Bits of header plus side information: 32 + 136 for one channel, 32 + 256 for two.
inline constexpr int side_info_bits_mono = 168;
inline constexpr int side_info_bits_stereo = 288;

struct frame_sizing {
    int whole_bytes = 0;         // whole bytes of the average frame
    double byte_fraction = 0.0;  // fractional byte of the average frame, 0 <= f < 1
    double slot_lag = 0.0;       // running account of the fractional bytes
    int side_info_bits = 0;
};

// Sizes the average frame of the stream (granules_per_frame and
// samples_per_frame must be set). With a whole-byte average, padding_bit is 0
// for good.
frame_sizing start_frame_sizing(const stream_params& stream, frame_params& frame);

// The padding decision of the next frame: sets padding_bit and frame_bits, and
// next_frame_bits from the decision after it; returns the mean bits per granule
// for all channels together.
int size_next_frame(frame_sizing& sizing, const stream_params& stream, frame_params& frame);

// Frames that carry `samples` input samples per channel through the encoder's
// delay into the stream: the last input sample decodes inside the last frame.
// At least min_stream_frames; 0 for no input.
std::int64_t frames_for_samples(std::int64_t samples);

}  // namespace quaver
