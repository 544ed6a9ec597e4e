// Runs the whole encoder in process on generated PCM, the way the command line
// does: a WAVE (or headerless) input file in, an output file back as bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encode_frames.h"

namespace quaver::e2e {

struct encode_result {
    int status = 0;           // what run() returned, or the fatal error's status
    std::string out;          // console standard output
    std::string err;          // console standard error (banner, errors)
    std::vector<std::uint8_t> stream;  // the output file
};

// Encodes interleaved samples written as a canonical WAVE file with `options`
// placed before the file names.
encode_result encode_pcm(const std::vector<std::int16_t>& samples, int channels, int sample_rate_hz,
                         const std::vector<std::string>& options = {});

// Encodes an input file that already exists.
encode_result encode_file(const std::string& input_path, const std::vector<std::string>& options = {});

// Frames a stream of `samples_per_channel` input samples must have: the last
// input sample decodes encoder_delay_samples later, and that decoded sample lies
// in the last frame of 1152; never fewer than two frames, none for no input.
inline int expected_frames(std::size_t samples_per_channel) {
    if (samples_per_channel == 0) return 0;
    const std::size_t last_decoded = samples_per_channel - 1 + encoder_delay_samples;
    return std::max(2, static_cast<int>(last_decoded / 1152 + 1));
}

}  // namespace quaver::e2e
