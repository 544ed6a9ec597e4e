// Input recognition (RIFF WAVE, headerless PCM, standard input) and sample
// reading, one frame of 16-bit samples at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "driver/arrays.h"
#include "driver/settings.h"

namespace quaver {

struct input_state {
    std::FILE* input_file = nullptr;
    bool owns_file = false;             // false for the standard input
    std::int64_t input_bytes_left = 0;  // bytes of sample data not yet delivered
    std::array<std::int16_t, 2304> read_buffer{};
};

bool open_input(encoder_settings& settings, input_state& input);
void close_input(input_state& input);
int wav_get(const encoder_settings& settings, input_state& input, frame_sample_array& frame_samples);

}  // namespace quaver
