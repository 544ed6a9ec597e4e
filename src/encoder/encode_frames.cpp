// The frame loop: sizes each frame (padding and bit budget) and carries it
// through the encoding stages, psychoacoustic model first.
#include "encoder/encode_frames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/cpu.h"
#include "common/huffman_tables.h"
#include "encoder/encoder.h"

namespace quaver {

namespace {

// Size of the output buffer handed to the bit writer.
constexpr int output_buffer_bytes = 4096;

int table_index(const auto& table, int value) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == value) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

frame_sizing start_frame_sizing(const stream_params& stream, frame_params& frame) {
    frame_sizing sizing;
    sizing.side_info_bits = stream.channels == 1 ? side_info_bits_mono : side_info_bits_stereo;
    // Bytes per frame, grouped exactly so: (kbit/s / 8) * (samples / kHz).
    const double average =
        (stream.bitrate_kbps * 0.125) * (stream.samples_per_frame / (stream.sample_rate * 0.001));
    sizing.whole_bytes = static_cast<int>(average);
    sizing.byte_fraction = average - sizing.whole_bytes;
    sizing.slot_lag = -sizing.byte_fraction;
    if (sizing.byte_fraction == 0.0) {
        frame.padding_bit = 0;
    }
    return sizing;
}

namespace {

// One step of the padding decision: the padding bit of the next frame, or
// `unchanged` with a whole-byte average.
int padding_step(frame_sizing& sizing, int unchanged) {
    if (sizing.byte_fraction == 0.0) return unchanged;
    // Strict comparison: equality pads.
    if (sizing.slot_lag > sizing.byte_fraction - 1.0) {
        sizing.slot_lag -= sizing.byte_fraction;
        return 0;
    }
    sizing.slot_lag = (1.0 - sizing.byte_fraction) + sizing.slot_lag;
    return 1;
}

}  // namespace

int size_next_frame(frame_sizing& sizing, const stream_params& stream, frame_params& frame) {
    frame.padding_bit = padding_step(sizing, frame.padding_bit);
    frame.frame_bits = 8 * (sizing.whole_bytes + frame.padding_bit);
    // The frame after it, one step further on a copy of the account.
    frame_sizing ahead = sizing;
    frame.next_frame_bits = 8 * (sizing.whole_bytes + padding_step(ahead, frame.padding_bit));
    return (frame.frame_bits - sizing.side_info_bits) / stream.granules_per_frame;
}

std::int64_t frames_for_samples(std::int64_t samples) {
    if (samples <= 0) return 0;
    const std::int64_t frames =
        (samples + encoder_delay_samples + frame_samples_count - 1) / frame_samples_count;
    return std::max<std::int64_t>(frames, min_stream_frames);
}

void derive_stream_params(const quaver_config& config, stream_params& stream) {
    stream = stream_params{};
    stream.channels = config.channels;
    stream.sample_rate = config.sample_rate_hz;
    stream.bitrate_kbps = config.bitrate_kbps;
    stream.quality = config.quality;
    stream.copyright = config.copyright;
    stream.original = config.original;
    // Joint stereo is mode 1 for every frame; mono ignores it.
    stream.mode = config.channels == 1 ? 3 : (config.joint_stereo != 0 ? 1 : 0);
    stream.sampling_frequency = table_index(sampling_table_hz, config.sample_rate_hz);
    stream.bitrate_index = table_index(bitrate_table_kbps, config.bitrate_kbps);
    stream.granules_per_frame = granules_per_frame_mpeg1;
    stream.samples_per_frame = frame_samples_count;
}

namespace {

// The model of one frame: each granule and channel's masking ratios,
// perceptual entropy and block decision. `front_thread`: on the front half's
// thread, for the profile (as below).
void model_frame(encoder_context& ctx, frame_slot& slot, bool front_thread) {
    const stage_timer t(ctx.profile, stage::psy, front_thread);
    analysis_state& front = ctx.front;
    for (int gr = 0; gr < ctx.stream.granules_per_frame; ++gr) {
        for (int ch = 0; ch < ctx.stream.channels; ++ch) {
            l3_psy(front.psy, ch, &slot.samples[ch][static_cast<std::size_t>(gr) * 576],
                   front.psy_history[ch], slot.ratio.l[gr][ch], slot.ratio.s[gr][ch],
                   slot.perceptual_entropy[gr][ch], slot.side.granules[gr][ch]);
        }
    }
}

// The filterbank of channel ch of one frame, granule gr's subband samples
// into *out[gr].
void filter_channel(encoder_context& ctx, frame_slot& slot, int ch,
                    const std::array<array2<double, 18, 32>*, 2>& out, bool front_thread) {
    const stage_timer t(ctx.profile, stage::filterbank, front_thread);
    channel_transform& c = ctx.front.transforms[static_cast<std::size_t>(ch)];
    // The filterbank takes the frame's samples one granule later than the
    // model: first the last granule of the previous frame.
    auto& row = c.filterbank_input[ch];
    std::copy(slot.samples[ch].begin(), slot.samples[ch].end(),
              row.begin() + model_lookahead_samples);
    // Where filter_subbands takes the next 32 samples from.
    const std::int16_t* pos = row.data();
    for (int gr = 0; gr < ctx.stream.granules_per_frame; ++gr) {
        for (int k = 0; k < subband_time_slots; ++k) {
            filter_subbands(c.filterbank, pos, ch, (*out[static_cast<std::size_t>(gr)])[k]);
        }
    }
    std::copy(row.end() - model_lookahead_samples, row.end(), row.begin());
}

// The transforms of channel ch of one modelled frame: the filterbank and the
// MDCT with the model's block types.
void transform_channel(encoder_context& ctx, frame_slot& slot, int ch, bool front_thread) {
    channel_transform& c = ctx.front.transforms[static_cast<std::size_t>(ch)];
    filter_channel(ctx, slot, ch, {&c.subband_samples[ch][1], &c.subband_samples[ch][2]},
                   front_thread);
    const stage_timer t(ctx.profile, stage::mdct, front_thread);
    mdct_transform_channel(ctx.front.mdct, ctx.stream, c.subband_samples, slot.spectrum,
                           slot.side, ch);
}

// The stereo decision of one transformed frame, in joint stereo.
void decide_frame_stereo(encoder_context& ctx, frame_slot& slot, bool front_thread) {
    if (ctx.stream.mode != 1) return;
    // Timed with the MDCT.
    const stage_timer t(ctx.profile, stage::mdct, front_thread);
    decide_stereo(ctx.front.stereo,
                  sfb_bounds[static_cast<std::size_t>(ctx.stream.sampling_frequency)],
                  slot.spectrum, slot.ratio, slot.side);
}

// Every transform of one modelled frame, and the stereo decision.
void transform_frame(encoder_context& ctx, frame_slot& slot, bool front_thread) {
    for (int ch = 0; ch < ctx.stream.channels; ++ch) transform_channel(ctx, slot, ch, front_thread);
    decide_frame_stereo(ctx, slot, front_thread);
}

// The front half's thread's transforms of one modelled frame: all of them,
// or where the halves share them the first channel's filterbank, into the
// slot.
void front_transforms(encoder_context& ctx, frame_slot& slot) {
    if (!ctx.transforms_shared) {
        transform_frame(ctx, slot, true);
        return;
    }
    filter_channel(ctx, slot, 0, {&slot.subbands[0], &slot.subbands[1]}, true);
}

// The back half's share: the first channel's MDCT from the slot, the second
// channel's filterbank and MDCT, and the stereo decision.
void back_transforms(encoder_context& ctx, frame_slot& slot) {
    if (!ctx.transforms_shared) return;
    {
        const stage_timer t(ctx.profile, stage::mdct);
        mdct_transform_granules(ctx.front.mdct, ctx.stream,
                                ctx.front.transforms[0].subband_samples[0][0], slot.subbands,
                                slot.spectrum, slot.side, 0);
    }
    transform_channel(ctx, slot, 1, false);
    decide_frame_stereo(ctx, slot, false);
}

// The front half of one frame on one thread: every granule and channel is
// modelled before any transform, for the model sets the block type that the
// MDCT uses.
void analyse_frame(encoder_context& ctx, frame_slot& slot) {
    model_frame(ctx, slot, false);
    transform_frame(ctx, slot, false);
}

// The front half on its own thread: a failure is kept in the frame's slot and
// ends the thread's work; the back half meets it when it reaches that frame.
bool analyse_on_thread(void* user, std::int64_t frame) noexcept {
    auto& ctx = *static_cast<encoder_context*>(user);
    frame_slot& slot = ctx.slots[static_cast<std::size_t>(frame % frame_ring_slots)];
    try {
        model_frame(ctx, slot, true);
        front_transforms(ctx, slot);
        return true;
    } catch (...) {
        slot.error = std::current_exception();
        return false;
    }
}

// What the back half takes from the front half's side information: the block
// decision of each granule and channel, and the stereo decision.
void take_analysis(const side_info& from, side_info& to) {
    to.mode_extension = from.mode_extension;
    to.bit_demand = from.bit_demand;
    for (std::size_t gr = 0; gr < from.granules.size(); ++gr) {
        for (std::size_t ch = 0; ch < from.granules[gr].size(); ++ch) {
            const granule_info& f = from.granules[gr][ch];
            granule_info& t = to.granules[gr][ch];
            t.block_type = f.block_type;
            t.window_switching_flag = f.window_switching_flag;
            t.mixed_block_flag = f.mixed_block_flag;
        }
    }
}

// The frame message that begins every frame's back half, on the calling thread.
void begin_frame(encoder_context& ctx) {
    ++ctx.frames_begun;
    ctx.notes_buffer.frame = ctx.frames_begun;
    if (ctx.notes_buffer.fn == nullptr) return;
    quaver_message m{};
    m.kind = QUAVER_MESSAGE_FRAME;
    m.frame = ctx.frames_begun;
    m.text = "";
    ctx.notes_buffer.fn(ctx.notes_buffer.user, &m);
}

// The back half of one analysed frame: sizing, quantization and reservoir, bit stream.
void code_frame(encoder_context& ctx, frame_slot& slot) {
    const stream_params& stream = ctx.stream;
    const int granule_bits = size_next_frame(ctx.sizing, stream, ctx.frame);
    take_analysis(slot.side, ctx.side);
    {
        const stage_timer t(ctx.profile, stage::quantize);
        quantize_frame(ctx.quantize, stream, ctx.frame, slot.perceptual_entropy, slot.spectrum,
                       slot.ratio, ctx.side, ctx.quantized, granule_bits, ctx.sf);
    }
    {
        const stage_timer t(ctx.profile, stage::bitstream);
        encode_frame_bits(ctx.frame_encoder, stream, ctx.frame, ctx.quantized, ctx.side, ctx.sf,
                          ctx.output, slot.spectrum, nullptr, 0);
    }
    if (ctx.profile != nullptr) {
        ctx.profile->frames = ctx.frames_begun;
        if (ctx.profile->after_frame) ctx.profile->after_frame(ctx.frames_begun);
    }
    // Every whole frame of the stream goes to the write function.
    const stage_timer t(ctx.profile, stage::bitstream);
    hand_over(ctx.output,
              whole_frame_bits(ctx.frame_encoder.formatter, stream_tell(ctx.output)) / 8);
}

// Encodes the oldest frame the front half's thread took: waits for its
// analysis, then meets its failure or codes it.
void code_next_frame(encoder_context& ctx) {
    const std::int64_t frame = ctx.frames_begun;
    frame_slot& slot = ctx.slots[static_cast<std::size_t>(frame % frame_ring_slots)];
    const bool analysed = ctx.pipeline.wait_for(frame);
    begin_frame(ctx);
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
    if (!analysed)
        throw fatal_error("frame loop: a frame was never analysed\n", console_stream::err, 1);
    back_transforms(ctx, slot);
    code_frame(ctx, slot);
}

}  // namespace

void start_encoder(encoder_context& ctx) {
    stream_params& stream = ctx.stream;
    analysis_state& front = ctx.front;
    front.psy_history = {};
    for (channel_transform& c : front.transforms) {
        c.filterbank_input = {};
        c.subband_samples = {};
    }
    ctx.side = {};

    // The stages' kernels run at the level asked for or the highest below it
    // that the processor has: the only place that asks the processor.
    const vector_level requested =
        ctx.config.baseline_vectors != 0 ? vector_level::sse2 : vector_level::avx2;
    stream.vectors = usable_vector_level(requested);
    const vector_level level = stream.vectors;
    psy_init(front.psy, stream);
    for (channel_transform& c : front.transforms) filterbank_init(c.filterbank, level);
    mdct_init(front.mdct, level);
    stereo_init(front.stereo, stream.bitrate_kbps);
    quantize_init(ctx.quantize, stream);
    ctx.quantize.notes = &ctx.notes;
    ctx.output.out = &ctx.notes;
    open_output_stream(ctx.output, ctx.output.sink, output_buffer_bytes);
    ctx.sizing = start_frame_sizing(stream, ctx.frame);
    ctx.started = true;
    // Two threads only when asked for and when the system gives the second:
    // without it the same bytes come from one. The back half takes a share
    // of the transforms (and the stereo decision) where its loops are light
    // enough: of the serial time of 44.1 kHz stereo music at 128 kbit/s, the
    // model takes 30 % at q 0 and 40 % at q 100, the filterbank 17 % and
    // 22 %, the MDCT 4 %, the loops, bit stream and input the rest; the
    // loops' part falls by a third from q 0 to q 5 and by half by q 21,
    // where the first pass is the only one. The front half then keeps the
    // first channel's filterbank alone. In mono the loops' share is larger
    // and the model's smaller, and the transforms stay in front.
    ctx.transforms_shared = stream.channels == 2 && stream.quality >= 5;
    if (ctx.config.threads == 2) ctx.pipeline.start(analyse_on_thread, &ctx);
}

frame_slot& slot_to_fill(encoder_context& ctx) {
    return ctx.slots[static_cast<std::size_t>(ctx.frames_taken % frame_ring_slots)];
}

void take_frame(encoder_context& ctx) {
    frame_slot& slot = slot_to_fill(ctx);
    ++ctx.frames_taken;
    if (!ctx.pipeline.running()) {
        begin_frame(ctx);
        analyse_frame(ctx, slot);
        code_frame(ctx, slot);
        return;
    }
    ctx.pipeline.hand_on(ctx.frames_taken);
    // The back half stays exactly frames_ahead frames behind, whatever the
    // threads' pace: which call writes which bytes is decided by the counts
    // alone.
    while (ctx.frames_taken - ctx.frames_begun > frames_ahead) code_next_frame(ctx);
}

void finish_stream(encoder_context& ctx) {
    while (ctx.frames_begun < ctx.frames_taken) code_next_frame(ctx);
    stop_front_half(ctx);
    const stage_timer t(ctx.profile, stage::bitstream);
    if (ctx.frames_begun > 0) flush_frames(ctx.frame_encoder);
    close_output_stream(ctx.output);
}

void stop_front_half(encoder_context& ctx) { ctx.pipeline.stop(); }

}  // namespace quaver
