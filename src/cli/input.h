// Input recognition (RIFF WAVE, headerless PCM, standard input) and sample
// reading, one frame of 16-bit samples at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/arrays.h"

namespace quaver {

struct input_state {
    std::FILE* input_file = nullptr;
    bool owns_file = false;             // false for the standard input
    std::int64_t input_bytes_left = 0;  // bytes of sample data not yet delivered
    int samples_taken = 0;              // of the latest read_samples: those read, not zero-filled
    std::string name;                   // for the messages: the file name, or "stdin"
    std::array<std::int16_t, 2304> read_buffer{};
};

// Opens and recognises the input, fills the input fields of settings and
// prints the description line. Every failure throws; returns true.
bool open_input(cli_settings& settings, input_state& input);
// Closes a named input; the standard input is left open. Safe to call twice.
void close_input(input_state& input);
// Reads the next frame into read_buffer, interleaved as the input has it (one
// channel in mode 3, else two), zero-filled after the input's end; returns the
// samples per channel taken from the input (1..1152), 0 when nothing was left.
std::size_t read_frame(const cli_settings& settings, input_state& input);
// Fills both rows of frame_samples with the next frame, zero-filled after the
// input's end; returns the samples per channel taken from the input (1..1152),
// 0 when nothing was left.
int wav_get(const cli_settings& settings, input_state& input, frame_sample_array& frame_samples);

// Reads up to count 16-bit samples into buffer in host byte order, padding a
// short read with zeros; 0 when the data was exhausted before the call,
// otherwise count.
int read_samples(const cli_settings& settings, input_state& input, std::int16_t* buffer, int count);
// Exchanges the two bytes of each of the first count samples.
void swap_bytes(std::int16_t* buffer, int count);

// Readers of the WAVE header. expect_tag fails with "Premature EOF in input !?!"
// when fewer bytes than the tag remain; the number readers count a byte past
// the end as 255. A read that fails (not the end of the input) stops every
// reader with "cannot read input file ...".
bool expect_tag(input_state& input, std::string_view tag);
std::int16_t read_le16(input_state& input);
std::int32_t read_le32(input_state& input);

}  // namespace quaver
