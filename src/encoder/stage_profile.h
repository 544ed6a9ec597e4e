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
    // By stage: the time on the calling thread, and on the front half's
    // thread when the encoder runs two. Two sums, for the halves can time
    // the same stage at the same time (the filterbank of one channel each).
    std::array<double, static_cast<int>(stage::count)> seconds{};
    std::array<double, static_cast<int>(stage::count)> front_seconds{};
    std::int64_t frames = 0;
    std::function<void(std::int64_t frame)> after_frame;  // called with the frame number
};

// Adds the time from construction to destruction to one stage of the profile,
// in the front half's sums when `front_thread`; does nothing without a profile.
class stage_timer {
public:
    stage_timer(stage_profile* profile, stage s, bool front_thread = false)
        : profile_(profile), stage_(s), front_thread_(front_thread) {
        if (profile_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    stage_timer(const stage_timer&) = delete;
    stage_timer& operator=(const stage_timer&) = delete;
    ~stage_timer() {
        if (profile_ == nullptr) return;
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
        auto& sums = front_thread_ ? profile_->front_seconds : profile_->seconds;
        sums[static_cast<std::size_t>(stage_)] += d.count();
    }

private:
    stage_profile* profile_;
    stage stage_;
    bool front_thread_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace quaver
