// Optional measurement of the frame loop for the benchmark: wall time spent in
// each stage and a hook called after every frame. The loop pays nothing for it
// when no profile is attached.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace quaver {

enum class stage : int { input, psy, filterbank, mdct, quantize, bitstream, count };

struct stage_profile {
    std::array<double, static_cast<int>(stage::count)> seconds{};  // by stage
    std::int64_t frames = 0;
    std::function<void(std::int64_t frame)> after_frame;  // called with the frame number
};

}  // namespace quaver
