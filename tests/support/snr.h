// Test support: signal-to-noise ratio of decoded audio against its input, at the
// alignment delay that gives the best ratio within a searched range.
#pragma once

#include <cstdint>
#include <vector>

namespace quaver::support {

struct snr_result {
    double snr_db = 0.0;  // +infinity for an exact match, -infinity when nothing overlaps
    int delay = 0;        // decoded[n + delay] is compared with reference[n], samples per channel
    std::size_t compared = 0;  // samples per channel in the overlap at that delay
};

inline constexpr int all_channels = -1;

// Both vectors interleaved with `channels` channels. Tries every delay from
// min_delay to max_delay; compares one channel (0-based) or all of them together.
// Only the overlap of the two signals at a delay counts; with `skip` > 0 the first
// `skip` samples per channel of the reference are left out as well (start-up).
snr_result best_snr(const std::vector<std::int16_t>& reference,
                    const std::vector<std::int16_t>& decoded, int channels, int min_delay,
                    int max_delay, int channel = all_channels, std::size_t skip = 0);

// SNR at one fixed delay.
snr_result snr_at(const std::vector<std::int16_t>& reference,
                  const std::vector<std::int16_t>& decoded, int channels, int delay,
                  int channel = all_channels, std::size_t skip = 0);

}  // namespace quaver::support
