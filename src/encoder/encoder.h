// The encoder context: the configuration, the stream parameters derived from it
// once, every stage's state and the per-frame working arrays of one stream. It
// is large; make it once with std::make_unique. The C API (include/quaver/quaver.h)
// wraps one context per quaver_encoder.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "bitstream/bit_stream.h"
#include "bitstream/frame_encoder.h"
#include "common/arrays.h"
#include "common/error.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "encoder/encode_frames.h"
#include "encoder/pipeline.h"
#include "encoder/stage_profile.h"
#include "psy/psy_model.h"
#include "quantize/quantize.h"
#include "quaver/quaver.h"
#include "stereo/stereo.h"
#include "transform/filterbank.h"
#include "transform/mdct.h"

namespace quaver {

// Collects the stages' notes (written to an std::ostream) and hands each
// finished line to the message function as a QUAVER_MESSAGE_NOTE.
class note_buffer : public std::streambuf {
public:
    quaver_message_fn fn = nullptr;
    void* user = nullptr;
    std::int64_t frame = 0;
    void deliver();  // hands on what is collected, a line or not

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    std::string pending_;
};

// Where the command line shows the fault that ended an encoder, and how it
// ends: kept beside the context for the command line, never in the public
// message.
struct fault_placement {
    console_stream where = console_stream::err;
    int status = -1;
    bool abort_process = false;
};

// One frame on its way through the frame loop: its samples on the way in, and
// what the front half (model, filterbank, MDCT, stereo decision) leaves for the back half
// (quantization, reservoir, bit stream). Nothing flows back: the front half
// reads only samples and its own history.
struct frame_slot {
    frame_sample_array samples{};
    spectrum_array spectrum{};
    entropy_array perceptual_entropy{};
    masking_ratio ratio{};
    // The block decision of each granule and channel (block_type,
    // window_switching_flag, mixed_block_flag) and the stereo decision
    // (mode_extension, bit_demand); take_analysis copies them into the back
    // half's side information.
    side_info side{};
    // [gr][time][subband]: the first channel's filterbank output, where the
    // front half's thread leaves that channel's MDCT to the back half
    // (encoder_context::transforms_shared).
    array3<double, 2, 18, 32> subbands{};
    std::exception_ptr error;  // what ended the front half on this frame, if anything
};

// The frame loop's ring: a frame being filled and up to three ahead of the
// back half.
inline constexpr int frame_ring_slots = 4;
inline constexpr int frames_ahead = frame_ring_slots - 1;

// The filterbank and MDCT state of one channel: its filterbank (of which it
// uses its channel's ring), input and subband samples. Each channel has its
// own, on a cache line of its own, so that two threads can transform one
// channel each.
struct alignas(64) channel_transform {
    filterbank_state filterbank;
    filterbank_input_array filterbank_input{};
    subband_array subband_samples{};
};

// The front half's state: its stages (the stereo decision too: it reads only
// the front half's results) and their histories. With two threads the back
// half may take a share of the transforms and the stereo decision (see
// encoder_context::transforms_shared).
struct analysis_state {
    mdct_state mdct;  // tables only, read by either half
    psy_state psy;
    stereo_state stereo;
    psy_history_array psy_history{};
    std::array<channel_transform, 2> transforms;  // [ch]
};

struct encoder_context {
    quaver_config config{};
    stream_params stream;  // derived from config once, at creation

    analysis_state front;
    std::array<frame_slot, frame_ring_slots> slots{};
    // With two threads, whether the front half's thread runs only the first
    // channel's filterbank after the model, into the frame's slot, and the
    // back half that channel's MDCT, the other channel's filterbank and MDCT
    // and the stereo decision before the loops; otherwise the front half
    // runs them all. Set before the thread starts, the same for the whole
    // stream.
    bool transforms_shared = false;

    // The back half's state.
    frame_params frame;  // of the frame being encoded
    frame_sizing sizing;
    quantize_state quantize;
    bit_stream output;
    frame_encoder_state frame_encoder;
    quantized_array quantized{};
    side_info side{};
    scalefactors sf{};

    int filled = 0;                 // samples per channel waiting in the slot being filled
    std::int64_t samples_in = 0;    // per channel, taken so far
    std::int64_t frames_taken = 0;  // frames whose samples are complete
    std::int64_t frames_begun = 0;  // frames the back half began: the frame messages
    bool started = false;           // the stages are set up
    bool finished = false;
    bool ended = false;      // an error ended the encoder
    std::string error_text;  // of the error that ended it
    fault_placement fault;   // of that error

    note_buffer notes_buffer;
    std::ostream notes{&notes_buffer};

    stage_profile* profile = nullptr;  // attached by the benchmark only

    // The front half's thread when the configuration asks for two; last, so
    // that it stops before anything it uses goes.
    frame_pipeline pipeline;
};

// Derives the stream parameters from a checked configuration.
void derive_stream_params(const quaver_config& config, stream_params& stream);

// Sets up every stage, and the front half's thread when the configuration
// asks for two; the first frame or the finish does it.
void start_encoder(encoder_context& ctx);

// The slot that takes the samples of the next frame.
frame_slot& slot_to_fill(encoder_context& ctx);

// Takes the frame completed in slot_to_fill: encodes it at once with one
// thread; with two, hands it to the front half and encodes the frames more
// than frames_ahead behind it.
void take_frame(encoder_context& ctx);

// Encodes every frame taken, writes every frame still held back, closes the
// stream and stops the front half's thread.
void finish_stream(encoder_context& ctx);

// Stops the front half's thread, if there is one (an ended encoder).
void stop_front_half(encoder_context& ctx);

}  // namespace quaver

// The object behind the C API's opaque handle.
struct quaver_encoder {
    std::unique_ptr<quaver::encoder_context> ctx;
};

namespace quaver {

// For the command line and the benchmark, beside the C API: the encoder's
// context, to attach a profile or keep the two-lane loops.
inline encoder_context& context_of(quaver_encoder& encoder) { return *encoder.ctx; }

}  // namespace quaver
