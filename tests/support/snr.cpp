// Test support: SNR with a brute-force search of the alignment delay.
#include "support/snr.h"

#include <cmath>
#include <limits>

namespace quaver::support {

// Measures how far decoded audio departs from its reference, in decibels, when the two may be
// shifted against each other. snr_at sums signal and error power over the positions that both
// inputs have at one delay; best_snr calls it for each delay of the range and keeps the highest
// ratio. Neither keeps state between calls, and `channels` must not be 0, since both lengths are
// divided by it.
snr_result snr_at(const std::vector<std::int16_t>& reference,
                  const std::vector<std::int16_t>& decoded, int channels, int delay, int channel,
                  std::size_t skip) {
    snr_result r;
    r.delay = delay;
    const auto nch = static_cast<std::ptrdiff_t>(channels);
    const auto ref_len = static_cast<std::ptrdiff_t>(reference.size()) / nch;
    const auto dec_len = static_cast<std::ptrdiff_t>(decoded.size()) / nch;
    std::ptrdiff_t first = static_cast<std::ptrdiff_t>(skip);
    // n + delay must not fall below 0: a delay of -50 with no skip starts the comparison at n =
    // 50.
    if (first < -delay) first = -delay;
    std::ptrdiff_t last = ref_len;  // exclusive
    // Keeps n + delay below dec_len: 3037 decoded samples at delay 37 allow n up to 2999.
    if (last > dec_len - delay) last = dec_len - delay;
    if (last <= first) {
        r.snr_db = -std::numeric_limits<double>::infinity();
        return r;
    }
    const std::ptrdiff_t ch_begin = channel == all_channels ? 0 : channel;
    const std::ptrdiff_t ch_end = channel == all_channels ? nch : channel + 1;
    double signal = 0.0;
    double noise = 0.0;
    for (std::ptrdiff_t n = first; n < last; ++n) {
        for (std::ptrdiff_t ch = ch_begin; ch < ch_end; ++ch) {
            const double x = reference[static_cast<std::size_t>(n * nch + ch)];
            const double y = decoded[static_cast<std::size_t>((n + delay) * nch + ch)];
            signal += x * x;
            noise += (x - y) * (x - y);
        }
    }
    r.compared = static_cast<std::size_t>(last - first);
    // An exact match (silence against silence included) is +infinity.
    r.snr_db =
        noise == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(signal / noise);
    return r;
}

snr_result best_snr(const std::vector<std::int16_t>& reference,
                    const std::vector<std::int16_t>& decoded, int channels, int min_delay,
                    int max_delay, int channel, std::size_t skip) {
    snr_result best;
    best.snr_db = -std::numeric_limits<double>::infinity();
    best.delay = min_delay;
    for (int d = min_delay; d <= max_delay; ++d) {
        const snr_result r = snr_at(reference, decoded, channels, d, channel, skip);
        // Strictly greater, so the smallest delay wins a tie; when no delay overlaps, best keeps
        // min_delay and a `compared` of 0.
        if (r.snr_db > best.snr_db) best = r;
    }
    return best;
}

}  // namespace quaver::support
