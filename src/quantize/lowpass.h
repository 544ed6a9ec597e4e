// Low-pass on the MDCT lines before the iteration loops: at low bitrates per
// channel the lines few listeners hear are not coded, so that their bits go to
// the bands everyone hears. The cut-off follows the bitrate per channel from a
// table (doc/quaver.1 states it); the last lines below it are taken down by a
// short cosine taper instead of a step.
#pragma once

#include <array>

#include "common/arrays.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "quantize/quantize_kernels.h"

namespace quaver {

// Width of the cosine taper below the cut-off.
inline constexpr int lowpass_taper_hz = 1000;

struct lowpass_row {
    int kbps_per_channel;
    int cutoff_hz;  // 0: no low-pass
};
// Cut-off by the bitrate per channel (bitrate / channels), for every value a
// stream can have: mono 32..320, stereo 16..160 kbit/s per channel. The same
// frequencies at every sampling rate; a cut-off at or above the rate's Nyquist
// frequency leaves the lines as they are.
// clang-format off
inline constexpr std::array<lowpass_row, 14> lowpass_table = {{
    {16, 7500}, {20, 8500}, {24, 9500}, {28, 10500}, {32, 11500}, {40, 12500}, {48, 13500},
    {56, 14500}, {64, 15500}, {80, 17000}, {96, 18000}, {112, 19500}, {128, 0}, {160, 0},
}};
// clang-format on

// The cut-off for a stream, in Hz; 0 for no low-pass (also when the table's
// cut-off is at or above the Nyquist frequency). Bitrates per channel between
// two rows take the lower row, those above the last the last.
int lowpass_cutoff_hz(int bitrate_kbps, int channels, int sample_rate_hz);

struct lowpass_state {
    // Lines from `*_from` on are multiplied by their gain (0 from the cut-off
    // on); the lines below are left as they are.
    int long_from = granule_lines;                    // of a long block
    int short_from = granule_lines / 3;               // of each window of a short block
    std::array<double, granule_lines> long_gain{};    // [line]
    std::array<double, granule_lines / 3> short_gain{};  // [line of a window]
};

// The gains of the stream's cut-off (none when it is 0 or at or above the
// Nyquist frequency).
void lowpass_init(lowpass_state& lp, const stream_params& settings);
// Applies the low-pass to one granule and channel as its block type stores the
// lines (short blocks: line k of window w at 3k + w).
void apply_lowpass(const lowpass_state& lp, const granule_info& gi, granule_spectrum& xr);

}  // namespace quaver
