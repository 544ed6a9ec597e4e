// The frame loop: fetches each frame of input, sizes it (padding and bit
// budget), shows progress and carries the frame through the encoding stages.
#include "encoder/encode_frames.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "cli/input.h"
#include "common/cpu.h"
#include "encoder/encoder.h"

namespace quaver {

namespace {

// Size of the output buffer handed to the bit writer.
constexpr int output_buffer_bytes = 4096;

// Adds the time from construction to destruction to one stage of the profile;
// does nothing without a profile.
class stage_timer {
public:
    stage_timer(stage_profile* profile, stage s) : profile_(profile), stage_(s) {
        if (profile_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    stage_timer(const stage_timer&) = delete;
    stage_timer& operator=(const stage_timer&) = delete;
    ~stage_timer() {
        if (profile_ == nullptr) return;
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
        profile_->seconds[static_cast<std::size_t>(stage_)] += d.count();
    }

private:
    stage_profile* profile_;
    stage stage_;
    std::chrono::steady_clock::time_point start_{};
};

// A run that ends with an error once the output exists takes the output with
// it: a stream cut short by a fatal error would otherwise pass for the whole.
struct output_guard {
    bit_stream& stream;
    bool complete = false;
    explicit output_guard(bit_stream& s) : stream(s) {}
    output_guard(const output_guard&) = delete;
    output_guard& operator=(const output_guard&) = delete;
    ~output_guard() {
        if (!complete) discard_output_stream(stream);
    }
};

int fetch_frame(encoder_context& ctx) {
    const stage_timer t(ctx.profile, stage::input);
    return wav_get(ctx.settings, ctx.input, ctx.frame_samples);
}

}  // namespace

frame_sizing start_frame_sizing(encoder_settings& settings) {
    settings.granules_per_frame = granules_per_frame_mpeg1;
    settings.samples_per_frame = frame_samples_count;
    settings.total_frames = settings.total_samples / settings.samples_per_frame;
    if (settings.total_samples % settings.samples_per_frame != 0) {
        ++settings.total_frames;
    }

    frame_sizing sizing;
    sizing.side_info_bits = settings.channels == 1 ? side_info_bits_mono : side_info_bits_stereo;
    // Bytes per frame, grouped exactly so: (kbit/s / 8) * (samples / kHz).
    const double average = (settings.bitrate_kbps * 0.125) *
                           (settings.samples_per_frame / (settings.sample_rate * 0.001));
    sizing.whole_bytes = static_cast<int>(average);
    sizing.byte_fraction = average - sizing.whole_bytes;
    sizing.slot_lag = -sizing.byte_fraction;
    if (sizing.byte_fraction == 0.0) {
        settings.padding_bit = 0;
    }
    return sizing;
}

int size_next_frame(frame_sizing& sizing, encoder_settings& settings) {
    if (sizing.byte_fraction != 0.0) {
        // Strict comparison: equality pads.
        if (sizing.slot_lag > sizing.byte_fraction - 1.0) {
            sizing.slot_lag -= sizing.byte_fraction;
            settings.padding_bit = 0;
        } else {
            sizing.slot_lag = (1.0 - sizing.byte_fraction) + sizing.slot_lag;
            settings.padding_bit = 1;
        }
    }
    settings.frame_bits = 8 * (sizing.whole_bytes + settings.padding_bit);
    return (settings.frame_bits - sizing.side_info_bits) / settings.granules_per_frame;
}

void show_progress(const encoder_settings& settings, int frame_number) {
    std::array<char, 96> line{};
    // An input read until it ends has no frame total to show.
    if (settings.use_stdin != 0 || settings.total_frames == 0) {
        std::snprintf(line.data(), line.size(), "\r[Frame %6d]", frame_number);
    } else {
        const double percent =
            static_cast<double>(frame_number) / static_cast<double>(settings.total_frames) * 100;
        std::snprintf(line.data(), line.size(), "\r[Frame %6d of %6lld] (%2.2f%%)", frame_number,
                      static_cast<long long>(settings.total_frames), percent);
    }
    *settings.out << line.data() << std::flush;
}

void encode_frames(encoder_context& ctx) {
    encoder_settings& settings = ctx.settings;

    ctx.stream.out = settings.out;
    open_output_stream(ctx.stream, settings.output_name, output_buffer_bytes);
    output_guard guard{ctx.stream};

    ctx.psy_history = {};
    ctx.side = {};
    ctx.subband_samples = {};

    settings.wide_vectors = wide_vectors_available();
    psy_init(ctx.psy, settings);
    filterbank_init(ctx.filterbank, settings.wide_vectors);
    mdct_init(ctx.mdct, settings.wide_vectors);
    quantize_init(ctx.quantize, settings);

    frame_sizing sizing = start_frame_sizing(settings);
    const int channels = settings.channels;
    const int granules = settings.granules_per_frame;

    int frame_number = 1;
    for (int got = fetch_frame(ctx); got != 0; got = fetch_frame(ctx), ++frame_number) {
        show_progress(settings, frame_number);

        // Where filter_subbands takes each channel's next 32 samples from.
        std::array<const std::int16_t*, 2> window_input_pos = {ctx.frame_samples[0].data(),
                                                               ctx.frame_samples[1].data()};

        const int granule_bits = size_next_frame(sizing, settings);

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
        }
        {
            const stage_timer t(ctx.profile, stage::mdct);
            mdct_transform(ctx.mdct, settings, ctx.subband_samples, ctx.spectrum, ctx.side);
        }
        {
            const stage_timer t(ctx.profile, stage::quantize);
            quantize_frame(ctx.quantize, settings, ctx.perceptual_entropy, ctx.spectrum, ctx.ratio,
                           ctx.side, ctx.quantized, granule_bits, ctx.sf);
        }
        {
            const stage_timer t(ctx.profile, stage::bitstream);
            encode_frame_bits(ctx.frame_encoder, settings, ctx.quantized, ctx.side, ctx.sf,
                              ctx.stream, ctx.spectrum, nullptr, 0);
        }
        if (ctx.profile != nullptr) {
            ctx.profile->frames = frame_number;
            if (ctx.profile->after_frame) ctx.profile->after_frame(frame_number);
        }
    }

    const stage_timer t(ctx.profile, stage::bitstream);
    flush_frames(ctx.frame_encoder);
    close_output_stream(ctx.stream);
    guard.complete = true;
}

}  // namespace quaver
