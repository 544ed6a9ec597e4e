// Low-pass on the MDCT lines: gains of the cut-off made once, applied to each
// granule before the loops.
#include "quantize/lowpass.h"

#include <cmath>
#include <numbers>

#include "common/maths.h"
#include "quantize/quantizer.h"

namespace quaver {
namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Gains of `lines` lines that split 0..nyquist_hz evenly, each taken at its
// centre frequency: 1 up to the taper, 0 from the cut-off on, half a cosine
// period between. Returns the first line whose gain is below 1.
template <std::size_t N>
int make_gains(std::array<double, N>& gain, double nyquist_hz, double cutoff_hz) {
    const double taper_start = cutoff_hz - lowpass_taper_hz;
    int first = static_cast<int>(N);
    for (std::size_t i = N; i-- > 0;) {
        const double f = (static_cast<double>(i) + 0.5) * nyquist_hz / static_cast<double>(N);
        double g = 1.0;
        if (f >= cutoff_hz) {
            g = 0.0;
        } else if (f > taper_start) {
            g = 0.5 * (1.0 + math::cos(std::numbers::pi * (f - taper_start) / lowpass_taper_hz));
        }
        gain[i] = g;
        if (g < 1.0) first = static_cast<int>(i);
    }
    return first;
}

}  // namespace

int lowpass_cutoff_hz(int bitrate_kbps, int channels, int sample_rate_hz) {
    const int per_channel = bitrate_kbps / (channels > 1 ? channels : 1);
    int cutoff = lowpass_table[0].cutoff_hz;
    for (const lowpass_row& row : lowpass_table) {
        if (row.kbps_per_channel <= per_channel) cutoff = row.cutoff_hz;
    }
    return 2 * cutoff < sample_rate_hz ? cutoff : 0;
}

void lowpass_init(lowpass_state& lp, const stream_params& settings) {
    lp = lowpass_state{};
    const int cutoff =
        lowpass_cutoff_hz(settings.bitrate_kbps, settings.channels, settings.sample_rate);
    if (cutoff == 0) return;
    const double nyquist = 0.5 * settings.sample_rate;
    lp.long_from = make_gains(lp.long_gain, nyquist, cutoff);
    lp.short_from = make_gains(lp.short_gain, nyquist, cutoff);
}

void apply_lowpass(const lowpass_state& lp, const granule_info& gi, granule_spectrum& xr) {
    if (is_short_block(gi)) {
        for (int k = lp.short_from; k < granule_lines / 3; ++k) {
            for (int w = 0; w < 3; ++w) xr[at(3 * k + w)] *= lp.short_gain[at(k)];
        }
        return;
    }
    for (int i = lp.long_from; i < granule_lines; ++i) xr[at(i)] *= lp.long_gain[at(i)];
}

}  // namespace quaver
