// The encoder context: the configuration, the stream parameters derived from it
// once, every stage's state and the per-frame working arrays of one stream. It
// is large; make it once with std::make_unique. The C API (include/quaver/quaver.h)
// wraps one context per quaver_encoder.
#pragma once

#include <cstdint>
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

struct encoder_context {
    quaver_config config{};
    stream_params stream;  // derived from config once, at creation
    frame_params frame;    // of the frame being encoded
    frame_sizing sizing;

    filterbank_state filterbank;
    mdct_state mdct;
    psy_state psy;
    stereo_state stereo;
    quantize_state quantize;
    bit_stream output;
    frame_encoder_state frame_encoder;

    // Per-frame working arrays, reused for every frame.
    frame_sample_array frame_samples{};
    psy_history_array psy_history{};
    filterbank_input_array filterbank_input{};
    subband_array subband_samples{};
    spectrum_array spectrum{};
    quantized_array quantized{};
    entropy_array perceptual_entropy{};
    masking_ratio ratio{};
    side_info side{};
    scalefactors sf{};

    int filled = 0;  // samples per channel waiting in frame_samples
    std::int64_t samples_in = 0;  // per channel, taken so far
    std::int64_t frames_begun = 0;
    bool started = false;  // the stages are set up
    bool finished = false;
    bool ended = false;  // an error ended the encoder
    std::string error_text;  // of the error that ended it
    fault_placement fault;   // of that error

    note_buffer notes_buffer;
    std::ostream notes{&notes_buffer};

    stage_profile* profile = nullptr;  // attached by the benchmark only
};

// Derives the stream parameters from a checked configuration.
void derive_stream_params(const quaver_config& config, stream_params& stream);

// Sets up every stage; the first frame or the finish does it.
void start_encoder(encoder_context& ctx);

// Encodes the frame waiting in frame_samples (complete, or completed with silence).
void encode_frame(encoder_context& ctx);

// Hands every whole frame of the stream to the write function.
void hand_over_frames(encoder_context& ctx);

// Writes every frame still held back and closes the stream.
void finish_stream(encoder_context& ctx);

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
