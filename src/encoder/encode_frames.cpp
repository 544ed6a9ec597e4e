// The frame loop: sizes each frame (padding and bit budget) and carries it
// through the encoding stages, psychoacoustic model first.
#include "encoder/encode_frames.h"

#include <algorithm>
#include <array>
#include <cstdio>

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

void start_encoder(encoder_context& ctx) {
    stream_params& stream = ctx.stream;
    ctx.psy_history = {};
    ctx.filterbank_input = {};
    ctx.side = {};
    ctx.subband_samples = {};

    // The stages' kernels run at the level asked for or the highest below it
    // that the processor has: the only place that asks the processor.
    const vector_level requested =
        ctx.config.baseline_vectors != 0 ? vector_level::sse2 : vector_level::avx2;
    stream.vectors = usable_vector_level(requested);
    const vector_level level = stream.vectors;
    psy_init(ctx.psy, stream);
    filterbank_init(ctx.filterbank, level);
    mdct_init(ctx.mdct, level);
    stereo_init(ctx.stereo, stream.bitrate_kbps);
    quantize_init(ctx.quantize, stream);
    ctx.quantize.notes = &ctx.notes;
    ctx.output.out = &ctx.notes;
    open_output_stream(ctx.output, ctx.output.sink, output_buffer_bytes);
    ctx.sizing = start_frame_sizing(stream, ctx.frame);
    ctx.started = true;
}

void encode_frame(encoder_context& ctx) {
    const stream_params& stream = ctx.stream;
    const int channels = stream.channels;
    const int granules = stream.granules_per_frame;

    // The filterbank takes the frame's samples one granule later than the
    // model: first the last granule of the previous frame.
    for (int ch = 0; ch < channels; ++ch) {
        std::copy(ctx.frame_samples[ch].begin(), ctx.frame_samples[ch].end(),
                  ctx.filterbank_input[ch].begin() + model_lookahead_samples);
    }
    // Where filter_subbands takes each channel's next 32 samples from.
    std::array<const std::int16_t*, 2> window_input_pos = {ctx.filterbank_input[0].data(),
                                                           ctx.filterbank_input[1].data()};

    const int granule_bits = size_next_frame(ctx.sizing, stream, ctx.frame);

    // Every granule and channel is analysed before any subband analysis:
    // the analysis sets the block type that the MDCT uses.
    {
        const stage_timer t(ctx.profile, stage::psy);
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                l3_psy(ctx.psy, ch, &ctx.frame_samples[ch][static_cast<std::size_t>(gr) * 576],
                       ctx.psy_history[ch], ctx.ratio.l[gr][ch], ctx.ratio.s[gr][ch],
                       ctx.perceptual_entropy[gr][ch], ctx.side.granules[gr][ch]);
            }
        }
    }

    {
        const stage_timer t(ctx.profile, stage::filterbank);
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                for (int k = 0; k < subband_time_slots; ++k) {
                    filter_subbands(ctx.filterbank, window_input_pos[ch], ch,
                                    ctx.subband_samples[ch][gr + 1][k]);
                }
            }
        }
        for (int ch = 0; ch < channels; ++ch) {
            auto& row = ctx.filterbank_input[ch];
            std::copy(row.end() - model_lookahead_samples, row.end(), row.begin());
        }
    }
    {
        const stage_timer t(ctx.profile, stage::mdct);
        mdct_transform(ctx.mdct, stream, ctx.subband_samples, ctx.spectrum, ctx.side);
    }
    {
        // The stereo decision is timed with the loops it feeds.
        const stage_timer t(ctx.profile, stage::quantize);
        if (stream.mode == 1) {
            decide_stereo(ctx.stereo,
                          sfb_bounds[static_cast<std::size_t>(stream.sampling_frequency)],
                          ctx.spectrum, ctx.ratio, ctx.side);
        }
        quantize_frame(ctx.quantize, stream, ctx.frame, ctx.perceptual_entropy, ctx.spectrum,
                       ctx.ratio, ctx.side, ctx.quantized, granule_bits, ctx.sf);
    }
    {
        const stage_timer t(ctx.profile, stage::bitstream);
        encode_frame_bits(ctx.frame_encoder, stream, ctx.frame, ctx.quantized, ctx.side, ctx.sf,
                          ctx.output, ctx.spectrum, nullptr, 0);
    }
    if (ctx.profile != nullptr) {
        ctx.profile->frames = ctx.frames_begun;
        if (ctx.profile->after_frame) ctx.profile->after_frame(ctx.frames_begun);
    }
}

void hand_over_frames(encoder_context& ctx) {
    const stage_timer t(ctx.profile, stage::bitstream);
    hand_over(ctx.output,
              whole_frame_bits(ctx.frame_encoder.formatter, stream_tell(ctx.output)) / 8);
}

void finish_stream(encoder_context& ctx) {
    const stage_timer t(ctx.profile, stage::bitstream);
    if (ctx.frames_begun > 0) flush_frames(ctx.frame_encoder);
    close_output_stream(ctx.output);
}

}  // namespace quaver
