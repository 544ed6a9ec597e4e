// Runs the whole encoder in process on generated PCM, the way the command line
// does: a WAVE (or headerless) input file in, an output file back as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Frames a stream of `samples_per_channel` samples must have: whole frames of 1152,
// the last one padded with zeros.
inline int expected_frames(std::size_t samples_per_channel) {
    return static_cast<int>((samples_per_channel + 1151) / 1152);
}

}  // namespace quaver::e2e
