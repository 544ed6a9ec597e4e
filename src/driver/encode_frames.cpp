// The frame loop: fetches each frame of input, sizes it (padding and bit
// budget), shows progress and carries the frame through the encoding stages.
#include "driver/encode_frames.h"

#include <array>
#include <cstdio>
#include <ostream>

#include "driver/encoder.h"
#include "input/input.h"

namespace quaver {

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

    // The bit stream stage opens the output here: open_output_stream with
    // ctx.stream, settings.output_name and a 4096-byte buffer.

    ctx.psy_history = {};
    ctx.side = {};
    ctx.subband_samples = {};

    // Stage set-up joins here, in this order: psy_init, filterbank_init,
    // mdct_init, quantize_init.

    frame_sizing sizing = start_frame_sizing(settings);

    int frame_number = 1;
    for (int got = wav_get(settings, ctx.input, ctx.frame_samples); got != 0;
         got = wav_get(settings, ctx.input, ctx.frame_samples), ++frame_number) {
        show_progress(settings, frame_number);

        // Where window_input takes each channel's next 32 samples from.
        [[maybe_unused]] std::array<const std::int16_t*, 2> window_input_pos = {
            ctx.frame_samples[0].data(), ctx.frame_samples[1].data()};

        [[maybe_unused]] const int granule_bits = size_next_frame(sizing, settings);

        // Psychoacoustic analysis joins here: for each granule, then each
        // channel, l3_psy with &frame_samples[ch][gr * 576], psy_history[ch],
        // ratio.l[gr][ch], ratio.s[gr][ch], perceptual_entropy[gr][ch] and
        // side.granules[gr][ch]. Every granule and channel is analysed before
        // any subband analysis.

        // Subband analysis joins here: for each granule, each channel and
        // k = 0..17, window_input with window_input_pos[ch], windowed[ch] and
        // ch, then filter_subbands into subband_samples[ch][gr + 1][k].

        // Then, once per frame: mdct_transform(subband_samples, spectrum, side),
        // quantize_frame(perceptual_entropy, spectrum, ratio, side, quantized,
        // granule_bits, sf) and encode_frame_bits(quantized, side, sf, stream,
        // spectrum, no ancillary bytes, 0 ancillary bits).
    }

    // The bit stream stage ends the stream here: flush_frames, then
    // close_output_stream.
}

}  // namespace quaver
