// Optional measurement of the frame loop for the benchmark: wall time spent in
// each stage and a hook called after every frame. The loop pays nothing for it
// when no profile is attached.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quaver {

enum class stage : int { input, psy, filterbank, mdct, quantize, bitstream, count };

struct stage_profile {
    std::array<double, static_cast<int>(stage::count)> seconds{};  // by stage
    std::int64_t frames = 0;
    std::function<void(std::int64_t frame)> after_frame;  // called with the frame number
};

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

}  // namespace quaver
