// Psychoacoustic model 2 of ISO/IEC 11172-3 (Annex D) in its Layer III form:
// masking ratios, perceptual entropy and block type per granule and channel.
#pragma once

#include <array>
#include <cstdint>

#include "common/arrays.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "psy/fft.h"
#include "psy/psy_kernels.h"
#include "psy/psy_tables.h"

namespace quaver {

// The perceptual entropy that calls for short blocks. The entropy counts only
// what lies above the threshold in quiet, which is large against the energies
// of quiet partitions; 1800 (where the attack was set while the threshold was
// taken 130 dB too low, so that every quiet partition added entropy) now
// misses a third of the attacks in recorded percussion. Chosen by measurement
// on recorded drums and hand percussion at 128 kbit/s (short-window
// noise-to-mask, the pre-echo figure): 1800 +2.7 dB, 1200 -1.3 dB, 800 -1.6 dB,
// 500 -1.4 dB on djembe against the old scale, and 500 switches 40 % of a
// rock kit's granules to short blocks.
inline constexpr double psy_attack_entropy = 800.0;
// The energy attack, which only adds short blocks to those the entropy asks
// for: a short window whose energy above psy_attack_band_hz is more than
// psy_attack_energy_ratio times the previous short window's (of the previous
// call for the first window) and above psy_attack_energy_floor. The entropy
// misses attacks that follow others closely, whose thresholds the pre-echo
// control still keeps high. Chosen by measurement on castanet-like rolls,
// drum-like hits, speech and music mixes: a ratio of 70 adds short blocks to
// the third click of a roll (100 does not), while speech and music keep their
// noise-to-mask within 0.05 dB (30 costs speech 0.25 dB).
inline constexpr double psy_attack_band_hz = 1400.0;
inline constexpr double psy_attack_energy_ratio = 70.0;
// In the short FFT's units (|X|^2 of a Hann-windowed 256-point transform of
// 16-bit samples): about 46 dB below the line of a full-scale sine, so that
// quiet noise rising from silence is not an attack.
inline constexpr double psy_attack_energy_floor = 1e8;
inline constexpr int psy_long_lines_summed = 465;  // long-FFT lines 0..464 enter the partition sums
inline constexpr int psy_short_partitions_used = 42;   // short partitions of the spreading sums
inline constexpr int psy_short_partitions_padded = 44;  // rounded up to groups of four
// The energy of a full-scale sine (amplitude 32768) summed over the lines
// 0..N/2 of the Hann-windowed N-point FFT: 3 N^2 32768^2 / 32 (Parseval, with
// the window's mean square 3/8 and half the energy at positive frequencies).
inline constexpr double psy_full_scale_energy_long =
    3.0 * 1024.0 * 1024.0 * 32768.0 * 32768.0 / 32.0;
inline constexpr double psy_full_scale_energy_short =
    3.0 * 256.0 * 256.0 * 32768.0 * 32768.0 / 32.0;

// First and last partition k of the long spreading sums of partition b: where
// the 44.1 kHz spreading function of the standard's table is not 0.
struct spread_range {
    int first;
    int last;
};
extern const std::array<spread_range, psy_long_partitions> spread_limits;

// The spreading factors of partitions 4g..4g + 3 for k = first..last, the
// union of their ranges: entry k - first holds s(b) twice for each of the four
// b, 0 where k is outside b's range (or b is past the last partition), for the
// loop that spreads the two sums of four partitions at once.
struct spread_group {
    int first = 0;
    int last = -1;
    std::array<double, 8 * psy_long_partitions> factors{};
};
inline constexpr int psy_spread_groups = (psy_long_partitions + 3) / 4;

// Lines first..end - 1 of the long FFT, all of one partition.
struct line_run {
    int partition = 0;
    int first = 0;
    int end = 0;
};

struct psy_state {
    fft_state fft;
    psy_tables tables;  // of the stream's sampling frequency
    const psy_kernels* kernels = &psy_kernels_sse2;  // the level's loops, set by psy_init
    std::array<spread_group, psy_spread_groups> spread_groups{};
    // Lines 0..psy_long_lines_summed - 1 by partition, in order of line.
    std::array<line_run, psy_long_lines_summed> line_runs{};
    int line_run_count = 0;
    // The same lines for the sums of four partitions at a time: group g
    // (partitions 4g..4g + 3) takes partition_group_steps[g] steps, step i
    // holding the i-th line of each of the four, or psy_long_lines_summed (an
    // added zero) where a partition has fewer; the groups follow each other.
    std::array<int, psy_spread_groups> partition_group_steps{};
    std::array<std::int32_t, 4 * psy_long_lines_summed> partition_lines{};
    // exp(-snr · ln(10) / 10) of step 12 for the snr of a pure noise
    // (tonality 0) and of a pure tone (tonality 1), per partition.
    std::array<double, psy_long_partitions> noise_snr{}, noise_exp{};
    std::array<double, psy_long_partitions> tone_snr{}, tone_exp{};
    // exp(snr_s · ln(10) / 10) of step 19 per short partition.
    std::array<double, psy_short_partitions_used> short_level{};
    // s3_s transposed, [masking][receiving], the receiving partitions padded
    // with zeros to a multiple of four.
    array2<double, psy_short_partitions_used, psy_short_partitions_padded> s3_s_by_k{};
    std::array<float, 1024> hann_window{};
    std::array<float, 256> hann_window_s{};
    int attack_first_line = 0;  // first short-FFT line above psy_attack_band_hz
    // The threshold in quiet of each partition in the FFT's energy unit: the
    // energy of a sine at the lowest threshold in quiet of the partition's
    // lines, at the playback level of common/hearing.h. (The tables' qthr
    // column is not in this unit and is not used.)
    std::array<double, psy_long_partitions> quiet_l{};
    std::array<double, psy_short_partitions> quiet_s{};

    // Carried from call to call for the whole run.
    array3<float, 2, 2, 513> mag_history{};  // [ch][slot][line], lines 0..5 used
    // The phases of lines 0..5 as unit vectors (cos, sin), [ch][slot][line].
    array3<float, 2, 2, 8> cos_history{};
    array3<float, 2, 2, 8> sin_history{};
    int history_slot = 0;                      // toggled by channel 0, shared by both channels
    array2<double, 2, psy_long_partitions> nb_prev1{};  // [ch][partition], previous call
    array2<double, 2, psy_long_partitions> nb_prev2{};  // [ch][partition], the call before
    std::array<int, 2> pending_block_type{};            // [ch]
    array2<double, 2, 21> stored_ratio_l{};             // [ch][band]
    array3<double, 2, 12, 3> stored_ratio_s{};          // [ch][band][window]
    std::array<double, 2> stored_pe{};                  // [ch] perceptual entropy of the last call
    std::array<double, 2> last_short_energy{};          // [ch] upper energy of the last short window

    // Scratch of one call.
    std::array<float, 1024> fft_buffer{};
    std::array<float, 1024> energy{};
    std::array<float, 8> cos_phase{};  // the phases of long lines 0..5 as unit vectors
    std::array<float, 8> sin_phase{};
    array2<float, 3, 256> energy_s{};  // [window][line]
    array2<float, 3, 256> cos_phase_s{};  // [window][line], lines 2..51 as unit vectors
    array2<float, 3, 256> sin_phase_s{};
    std::array<double, 513> unpredictability{};
    std::array<double, psy_long_partitions> eb{};
    std::array<float, psy_long_partitions> cb{};
    std::array<float, psy_long_partitions> ecb{};
    std::array<double, psy_long_partitions> ctb{};
    std::array<double, psy_long_partitions> snr_l{};
    std::array<float, psy_long_partitions> nb{};
    std::array<double, psy_long_partitions> thr{};
};

void psy_init(psy_state& psy, const stream_params& settings);
// Step 8 of l3_psy: lines 206..512 take the constant unpredictability 0.4;
// nothing outside the array is written.
void fill_upper_unpredictability(std::array<double, 513>& unpredictability);
void l3_psy(psy_state& psy, int ch, const std::int16_t* new_samples,
            std::array<std::int16_t, 1344>& history, std::array<double, 21>& ratio_l,
            array2<double, 12, 3>& ratio_s, double& pe, granule_info& granule);

}  // namespace quaver
