// Bit reservoir bookkeeping (ISO/IEC 11172-3, Annex C.1.5.4.2). All counts are
// in bits; every division truncates toward zero.
#include "quantize/reservoir.h"

#include <algorithm>

#include "common/error.h"

namespace quaver {

void reservoir_begin_frame(reservoir_state& r, const side_info& si, int /*granule_bits*/,
                           int next_frame_bits) {
    if (8 * static_cast<std::int64_t>(si.main_data_begin) != r.ResvSize) {
        fail("ResvSize != expected size !!");
    }
    r.reservoir_limit =
        next_frame_bits <= decoder_buffer_bits ? decoder_buffer_bits - next_frame_bits : 0;
    r.reservoir_limit = std::min(r.reservoir_limit, max_reservoir_bits);
    r.frame_start_size = r.ResvSize;
}

int reservoir_max_bits(const reservoir_state& r, const granule_info& gi, double perceptual_entropy,
                       int granule_bits, int channels) {
    const int mean = granule_bits / channels;
    const int budget = std::min(mean, max_part2_3_length);
    if (r.reservoir_limit == 0) return budget;
    // Clamped so that the truncation stays defined for any entropy; the
    // clamp is far above any budget.
    const double share = std::clamp(3.1 * perceptual_entropy, -1.0e9, 1.0e9);
    const int demand = static_cast<int>(share) - mean;
    int extra = 0;
    if (gi.block_type == 2) {
        // An attack: the noise of a short block is what the ear hears ahead of
        // it. At most what its demand asks for.
        extra = std::min(static_cast<int>(reservoir_short_draw * r.frame_start_size),
                         std::max(demand, 0));
    } else if (gi.block_type != 1) {
        const int target = static_cast<int>(reservoir_save_toward * r.reservoir_limit);
        if (demand > reservoir_long_demand) {
            extra = std::min(static_cast<int>(reservoir_long_draw * r.ResvSize), demand);
        } else if (demand < 0 && r.ResvSize < target) {
            // Steady and undemanding: save, at most what the demand leaves.
            const int save = static_cast<int>(reservoir_save_share * mean);
            extra = -std::min({save, target - r.ResvSize, -demand});
        }
    }
    // Above 80 % of the limit the reservoir would soon be drained as stuffing:
    // any granule spends that part.
    const int over = r.ResvSize - (8 * r.reservoir_limit) / 10 - extra;
    if (over > 0) extra += over;
    extra = std::min(extra, r.ResvSize);
    return std::clamp(budget + extra, 0, max_part2_3_length);
}

void reservoir_adjust(reservoir_state& r, const granule_info& gi, const side_info& /*si*/,
                      int granule_bits, int channels) {
    r.ResvSize += granule_bits / channels - static_cast<int>(gi.part2_3_length);
}

void reservoir_end_frame(reservoir_state& r, side_info& si, int granule_bits, int channels) {
    if (channels == 2 && granule_bits % 2 != 0) r.ResvSize += 1;
    int stuffing = std::max(r.ResvSize - r.reservoir_limit, 0);
    r.ResvSize -= stuffing;
    const int rest = r.ResvSize % 8;
    if (rest != 0) {
        stuffing += rest;
        r.ResvSize -= rest;
    }
    // A decoder reads a granule's count1 quadruples until its part2_3_length is
    // used up, so stuffing inside a granule would be read as code words: all of
    // it goes after the frame's last granule, as ancillary bits.
    si.drain_bits = stuffing;
}

}  // namespace quaver
