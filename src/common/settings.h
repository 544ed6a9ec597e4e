// encoder_settings: options, input description and stream parameters of one
// stream. Filled by the command line, the input reader and the frame loop;
// read by every stage. Header fields are those of ISO/IEC 11172-3, 2.4.2.3.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quaver {

struct encoder_settings {
    std::int64_t start_time = 0;  // wall clock at start, whole seconds
    int native_byte_order = 0;    // 1: most significant byte first, 2: least first
    std::string input_name;
    int input_type = 0;              // 0 RIFF WAVE, 10 raw little-endian, 11 raw big-endian
    int channels = 0;                // 1 or 2
    int bits_per_sample = 0;         // 16 once accepted
    int sample_rate = 0;             // Hz
    std::int64_t total_samples = 0;  // samples per channel in the input's data
    std::int64_t length_seconds = 0;
    std::string output_name;
    int version = 1;  // header ID bit: 1 = MPEG-1
    int layer = 2;    // 0 = I, 1 = II, 2 = III
    int mode = 0;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int bitrate_kbps = 128;
    int psy_model = 2;
    int emphasis = 0;
    int padding_bit = 0;  // of the frame being encoded
    int samples_per_frame = 1152;
    int frame_bits = 0;  // length of the frame being encoded, bits
    std::int64_t total_frames = 0;
    int bitrate_index = 0;
    int sampling_frequency = 0;  // index: 0 = 44.1 kHz, 1 = 48 kHz, 2 = 32 kHz
    int error_protection = 0;
    int private_bit = 0;
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int granules_per_frame = 2;
    int use_stdin = 0;
    int quality = 0;  // -q, 0..100
    int raw_pcm = 0;
    int raw_sample_rate = 0;  // -f; 0 means 44100
    int raw_big_endian = 0;
    // The hot loops may use AVX2 registers (common/cpu.h): speed only, same bytes.
    bool wide_vectors = false;

    // Console streams of this run (standard output and standard error in the program).
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

}  // namespace quaver
