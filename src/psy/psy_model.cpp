// Psychoacoustic model 2 (ISO/IEC 11172-3, Annex D) for Layer III: one long and
// three short FFTs per granule and channel, unpredictability, spreading over
// the partitions, pre-echo control, perceptual entropy, the attack decision
// with the start/short/stop sequencing, and the masking ratio per band.
#include "psy/psy_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/error.h"
#include "common/hearing.h"
#include "common/lanes.h"
#include "common/maths.h"

namespace quaver {

// clang-format off
const std::array<spread_range, psy_long_partitions> spread_limits = {{
    {0, 2},   {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},   {0, 9},
    {0, 10},  {0, 11},  {0, 12},  {1, 14},  {1, 14},  {2, 15},  {3, 15},  {5, 16},
    {6, 17},  {7, 19},  {9, 20},  {10, 21}, {11, 22}, {12, 23}, {14, 24}, {15, 25},
    {15, 27}, {16, 28}, {16, 28}, {17, 29}, {18, 30}, {19, 31}, {19, 32}, {20, 34},
    {21, 35}, {22, 36}, {22, 36}, {23, 37}, {24, 38}, {25, 39}, {26, 41}, {27, 42},
    {28, 43}, {29, 44}, {30, 45}, {31, 46}, {32, 47}, {33, 48}, {34, 49}, {35, 50},
    {36, 51}, {37, 52}, {37, 53}, {38, 54}, {39, 55}, {40, 56}, {41, 57}, {42, 58},
    {43, 59}, {44, 60}, {45, 61}, {46, 62}, {47, 62}, {48, 62}, {48, 62},
}};
// clang-format on

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double db_to_power = 0.2302585093;  // ln(10) / 10: exp(x * this) = 10^(x / 10)

// |X - X_pred| / (|X| + |X_pred|) with X = r (c, s) and X_pred = r_pred ·
// (pc, ps), the predicted phase's unit vector; 0 when both magnitudes are 0.
double unpredictability_of(double r, double c, double s, double r_pred, double pc, double ps) {
    const double d = r + std::fabs(r_pred);
    if (d == 0.0) {
        return 0.0;
    }
    const double re = r * c - r_pred * pc;
    const double im = r * s - r_pred * ps;
    return std::sqrt(re * re + im * im) / d;
}

// Threshold over energy per band from per-partition energies and thresholds,
// the partitions at the band's edges counted with their shares.
template <std::size_t bands>
void band_ratios(const std::array<double, psy_long_partitions>& eb,
                 const std::array<double, psy_long_partitions>& thr,
                 const std::array<std::int32_t, bands>& bu,
                 const std::array<std::int32_t, bands>& bo, const std::array<double, bands>& w1,
                 const std::array<double, bands>& w2, int band_count, double* ratio,
                 int ratio_stride) {
    for (int sb = 0; sb < band_count; ++sb) {
        const int u = bu[sb];
        const int o = bo[sb];
        double en = w1[sb] * eb[u] + w2[sb] * eb[o];
        double thm = w1[sb] * thr[u] + w2[sb] * thr[o];
        for (int b = u + 1; b < o; ++b) {
            en += eb[b];
            thm += thr[b];
        }
        ratio[sb * ratio_stride] = en != 0.0 ? thm / en : 0.0;
    }
}

// Step 16: the type delivered now and the type left pending, from the pending
// type and the attack decision.
struct block_decision {
    int delivered;
    int pending;
};

block_decision sequence_blocks(int pending, bool attack) {
    if (attack) {
        return {pending <= 1 ? 1 : 2, 2};  // a stop turns directly into short
    }
    switch (pending) {
        case 0:
            return {0, 0};
        case 2:
            return {2, 3};
        case 3:
            return {3, 0};
        default: {
            // A start is always followed by a short block, so 1 is never left
            // pending without an attack.
            fatal_error e("Error in block selecting\n", console_stream::err, 1);
            e.abort_process = true;
            throw e;
        }
    }
}

// The energy attack: each short window's energy above the attack band's first
// line against the previous window's; the last window's is kept for the next
// call of the channel. Lines 0..127 of the short FFT carry the spectrum.
bool energy_attack(psy_state& psy, int ch) {
    bool attack = false;
    double previous = psy.last_short_energy[ch];
    for (int k = 0; k < 3; ++k) {
        double e = 0.0;
        // One sum in order of line; unrolled, the loop's own counting goes.
#pragma GCC unroll 8
        for (int j = psy.attack_first_line; j < 128; ++j) e += psy.energy_s[k][j];
        if (e > psy_attack_energy_floor && e > psy_attack_energy_ratio * previous) attack = true;
        previous = e;
    }
    psy.last_short_energy[ch] = previous;
    return attack;
}

// Step 11: the tonality of a partition from its spread sums, clamped to [0, 1].
// Far from the two clamp points the logarithm cannot change the result: a
// quotient of at least 0.6 (log >= -0.5109) gives -0.299 - 0.43 · log <= -0.0793,
// clamped to 0; one of at most 0.04 (log <= -3.2188) gives >= 1.085, clamped
// to 1; the logarithm is taken only in between.
double tonality_of(double ctb, float ecb) {
    if (ecb == 0.0f) return std::clamp(-0.299 - 0.43 * 0.0, 0.0, 1.0);
    const double q = std::max(ctb / ecb, 0.01);
    if (q >= 0.6) return 0.0;
    if (q <= 0.04) return 1.0;
    return std::clamp(-0.299 - 0.43 * math::log(q), 0.0, 1.0);
}

// Step 11: the signal-to-noise ratio a partition needs at a tonality.
double snr_of(double minval, double tonality) {
    return std::max(minval, 29.0 * tonality + 6.0 * (1.0 - tonality));
}

// The threshold in quiet of each partition, whose numlines[b] FFT lines
// (spacing_hz apart) follow each other from line 0: the energy of a just
// audible sine at the partition's most sensitive line. A partition without
// lines keeps 0.
template <std::size_t partitions>
void quiet_thresholds(const std::array<std::int32_t, partitions>& numlines, double spacing_hz,
                      double full_scale_energy, std::array<double, partitions>& quiet) {
    int line = 0;
    for (std::size_t b = 0; b < partitions; ++b) {
        const int count = numlines[b];
        quiet[b] = count > 0
                       ? full_scale_energy * quiet_energy_fraction(lowest_threshold_in_quiet_db(
                                                 line, count, spacing_hz))
                       : 0.0;
        line += count;
    }
}

}  // namespace

void fill_upper_unpredictability(std::array<double, 513>& unpredictability) {
    // Pairs of lines 206..511, then line 512 alone: a pair at 512 would reach
    // past the array.
#pragma GCC unroll 4
    for (int j = 206; j < 512; j += 2) store2(&unpredictability[j], splat2(0.4));
    unpredictability[512] = 0.4;
}

void psy_init(psy_state& psy, const stream_params& settings) {
    const int rate = settings.sample_rate;
    if (rate != 32000 && rate != 44100 && rate != 48000) {
        fail("[l3_psy], invalid sampling frequency");
    }
    for (int i = 0; i < 1024; ++i) {
        psy.hann_window[i] =
            static_cast<float>(0.5 * (1.0 - math::cos(two_pi * (i - 0.5) / 1024.0)));
    }
    for (int i = 0; i < 256; ++i) {
        psy.hann_window_s[i] =
            static_cast<float>(0.5 * (1.0 - math::cos(two_pi * (i - 0.5) / 256.0)));
    }
    for (auto& channel : psy.mag_history) {
        for (auto& slot : channel) {
            slot.fill(0.0f);
        }
    }
    // Phase 0 before the first call.
    for (auto& channel : psy.cos_history) {
        for (auto& slot : channel) {
            slot.fill(1.0f);
        }
    }
    for (auto& channel : psy.sin_history) {
        for (auto& slot : channel) {
            slot.fill(0.0f);
        }
    }
    read_psy_tables(psy.tables, rate);
    psy.attack_first_line = static_cast<int>(std::ceil(psy_attack_band_hz * 256.0 / rate));
    quiet_thresholds(psy.tables.numlines_l, rate / 1024.0, psy_full_scale_energy_long, psy.quiet_l);
    quiet_thresholds(psy.tables.numlines_s, rate / 256.0, psy_full_scale_energy_short, psy.quiet_s);
    psy.fft.kernels = &fft_kernels_for(settings.vectors);
    psy.kernels = &psy_kernels_for(settings.vectors);
    for (int g = 0; g < psy_spread_groups; ++g) {
        spread_group& group = psy.spread_groups[g];
        group = spread_group{};
        const int b_first = 4 * g;
        const int b_last = std::min(b_first + 3, psy_long_partitions - 1);
        group.first = spread_limits[b_first].first;
        group.last = spread_limits[b_first].last;
        for (int b = b_first + 1; b <= b_last; ++b) {
            group.first = std::min(group.first, spread_limits[b].first);
            group.last = std::max(group.last, spread_limits[b].last);
        }
        for (int k = group.first; k <= group.last; ++k) {
            double* f = &group.factors[static_cast<std::size_t>(8 * (k - group.first))];
            for (int b = b_first; b <= b_last; ++b) {
                if (k >= spread_limits[b].first && k <= spread_limits[b].last) {
                    f[2 * (b - b_first)] = f[2 * (b - b_first) + 1] = psy.tables.s3_l[b][k];
                }
            }
        }
    }
    psy.line_run_count = 0;
    for (int j = 0; j < psy_long_lines_summed; ++j) {
        const int p = psy.tables.partition_l[j];
        if (psy.line_run_count == 0 || psy.line_runs[psy.line_run_count - 1].partition != p) {
            psy.line_runs[psy.line_run_count++] = line_run{p, j, j};
        }
        ++psy.line_runs[psy.line_run_count - 1].end;
    }
    for (int k = 0; k < psy_short_partitions_used; ++k) {
        for (int b = 0; b < psy_short_partitions_padded; ++b) {
            psy.s3_s_by_k[k][b] = b < psy_short_partitions_used ? psy.tables.s3_s[b][k] : 0.0;
        }
    }
    for (int b = 0; b < psy_short_partitions_used; ++b) {
        psy.short_level[b] = math::exp(psy.tables.snr_s[b] * db_to_power);
    }
    int lines_used = 0;
    for (int g = 0; g < psy_spread_groups; ++g) {
        std::array<std::array<std::int32_t, psy_long_lines_summed>, 4> lines{};
        std::array<int, 4> counts{};
        int steps = 0;
        for (int l = 0; l < 4; ++l) {
            for (int j = 0; j < psy_long_lines_summed; ++j) {
                if (psy.tables.partition_l[j] == 4 * g + l) lines[l][counts[l]++] = j;
            }
            steps = std::max(steps, counts[l]);
        }
        psy.partition_group_steps[g] = steps;
        for (int i = 0; i < steps; ++i) {
            for (int l = 0; l < 4; ++l) {
                psy.partition_lines[static_cast<std::size_t>(lines_used++)] =
                    i < counts[l] ? lines[l][i] : psy_long_lines_summed;
            }
        }
    }
    for (int b = 0; b < psy_long_partitions; ++b) {
        // As steps 11 and 12 compute them for tonality 0 and 1.
        psy.noise_snr[b] = snr_of(psy.tables.minval_l[b], 0.0);
        psy.noise_exp[b] = math::exp(-psy.noise_snr[b] * db_to_power);
        psy.tone_snr[b] = snr_of(psy.tables.minval_l[b], 1.0);
        psy.tone_exp[b] = math::exp(-psy.tone_snr[b] * db_to_power);
    }
}

void l3_psy(psy_state& psy, int ch, const std::int16_t* new_samples,
            std::array<std::int16_t, 1344>& history, std::array<double, 21>& ratio_l,
            array2<double, 12, 3>& ratio_s, double& pe, granule_info& granule) {
    const psy_tables& t = psy.tables;

    // 1. The ratios and the perceptual entropy of the previous call for this
    // channel: the frame loop feeds the filterbank one granule later than the
    // model, so the previous call analysed the granule coded now.
    ratio_l = psy.stored_ratio_l[ch];
    ratio_s = psy.stored_ratio_s[ch];
    pe = psy.stored_pe[ch];

    // 2. Slot t receives this call; slot 1 - t holds the previous call.
    if (ch == 0) {
        psy.history_slot = 1 - psy.history_slot;
    }
    const int slot = psy.history_slot;

    // 3. 768 samples kept, 576 new ones appended.
    std::memmove(history.data(), history.data() + 576, 768 * sizeof(std::int16_t));
    std::memcpy(history.data() + 768, new_samples, 576 * sizeof(std::int16_t));

    // 4. Long FFT over history[0..1023].
    psy.kernels->window(history.data(), psy.hann_window.data(), psy.fft_buffer.data(), 1024);
    // Only the phases of lines 0..5 are read (step 6).
    long_fft(psy.fft, psy.fft_buffer.data(), psy.energy.data(), psy.cos_phase.data(),
             psy.sin_phase.data(), 6);

    // 5. Three short FFTs, 128 samples apart, over history[256..767].
    for (int k = 0; k < 3; ++k) {
        psy.kernels->window(history.data() + 256 + 128 * k, psy.hann_window_s.data(),
                            psy.fft_buffer.data(), 256);
        // Only the phases of lines 2..51 are read (step 7).
        short_fft(psy.fft, psy.fft_buffer.data(), psy.energy_s[k].data(), psy.cos_phase_s[k].data(),
                  psy.sin_phase_s[k].data(), 2, 52);
    }

    // 6. Lines 0..5: predicted from the two previous long FFTs of this channel,
    // the magnitude by 2 r1 - r2 and the phase by 2 f1 - f2, whose unit vector
    // is u1² · conj(u2).
    for (int j = 0; j < 6; ++j) {
        const double r_pred = 2.0 * psy.mag_history[ch][1 - slot][j] - psy.mag_history[ch][slot][j];
        const double c1 = psy.cos_history[ch][1 - slot][j];
        const double s1 = psy.sin_history[ch][1 - slot][j];
        const double c2 = psy.cos_history[ch][slot][j];
        const double s2 = psy.sin_history[ch][slot][j];
        const double a = c1 * c1 - s1 * s1;  // u1²
        const double b = 2.0 * c1 * s1;
        const double pc = a * c2 + b * s2;
        const double ps = b * c2 - a * s2;
        const double r = std::sqrt(static_cast<double>(psy.energy[j]));
        psy.mag_history[ch][slot][j] = static_cast<float>(r);
        psy.cos_history[ch][slot][j] = psy.cos_phase[j];
        psy.sin_history[ch][slot][j] = psy.sin_phase[j];
        psy.unpredictability[j] =
            unpredictability_of(r, psy.cos_phase[j], psy.sin_phase[j], r_pred, pc, ps);
    }

    // 7. Lines 6..205: short FFT 1 predicted from short FFTs 0 and 2, one short
    // line standing for four long lines.
    psy.kernels->predict_short_lines(psy.energy_s, psy.cos_phase_s, psy.sin_phase_s,
                                     psy.unpredictability.data());

    // 8. Above: a constant.
    fill_upper_unpredictability(psy.unpredictability);

    // 9. Energy and unpredictability-weighted energy per partition.
    psy.kernels->partition_sums(psy, psy.unpredictability.data(), psy.energy.data(), psy.eb.data(),
                                psy.cb.data());

    // 10. Spreading over the fixed ranges; every partition's sums are written.
    psy.kernels->spread(psy, psy.eb.data(), psy.cb.data(), psy.ecb.data(), psy.ctb.data());

    for (int b = 0; b < psy_long_partitions; ++b) {
        // 11. Tonality from the spread unpredictability: 29 dB for a tone,
        // 6 dB for noise, never below the partition's minimum.
        const double tonality = tonality_of(psy.ctb[b], psy.ecb[b]);
        const double snr = snr_of(t.minval_l[b], tonality);
        psy.snr_l[b] = snr;

        // 12. Spread threshold; the exponentials of the snr of a pure noise
        // and of a pure tone are known.
        const double level = snr == psy.noise_snr[b]  ? psy.noise_exp[b]
                             : snr == psy.tone_snr[b] ? psy.tone_exp[b]
                                                      : math::exp(-snr * db_to_power);
        psy.nb[b] = static_cast<float>(psy.ecb[b] * t.norm_l[b] * level);

        // 13. Pre-echo control against the two previous calls.
        const double limited = std::min({static_cast<double>(psy.nb[b]), 2.0 * psy.nb_prev1[ch][b],
                                         16.0 * psy.nb_prev2[ch][b]});
        psy.thr[b] = std::max(psy.quiet_l[b], limited);
        psy.nb_prev2[ch][b] = psy.nb_prev1[ch][b];
        psy.nb_prev1[ch][b] = psy.nb[b];
    }

    // 14. Perceptual entropy of the long analysis.
    double entropy = 0.0;
    for (int b = 0; b < psy_long_partitions; ++b) {
        // A quotient of at least 1 has a logarithm of at least 0 and adds nothing.
        const double q = (psy.thr[b] + 1.0) / (psy.eb[b] + 1.0);
        if (q >= 1.0) continue;
        entropy -= t.numlines_l[b] * std::min(0.0, math::log(q));
    }
    psy.stored_pe[ch] = entropy;

    // 15.-17. Attack decision and block sequencing; the energy attack can
    // only add short blocks.
    const bool energetic = energy_attack(psy, ch);
    const bool attack = energetic || entropy >= psy_attack_entropy;
    const block_decision decision = sequence_blocks(psy.pending_block_type[ch], attack);
    granule.block_type = static_cast<std::uint32_t>(decision.delivered);
    granule.window_switching_flag = decision.delivered != 0 ? 1 : 0;
    granule.mixed_block_flag = 0;
    psy.pending_block_type[ch] = decision.pending;

    if (!attack) {
        // 18. Long ratios from this call's partitions.
        band_ratios(psy.eb, psy.thr, t.bu_l, t.bo_l, t.w1_l, t.w2_l, psy_long_bands,
                    psy.stored_ratio_l[ch].data(), 1);
        return;
    }

    // 19. Short ratios, window by window, without tonality or pre-echo control.
    for (int w = 0; w < 3; ++w) {
        psy.eb.fill(0.0);
        psy.ecb.fill(0.0f);
        for (int j = 0; j < t.line_count_s; ++j) {
            psy.eb[t.partition_s[j]] += psy.energy_s[w][j];
        }
        psy.kernels->spread_short(psy, psy.eb.data(), psy.ecb.data());
        for (int b = 0; b < psy_short_partitions_used; ++b) {
            psy.nb[b] = static_cast<float>(psy.ecb[b] * t.norm_s[b] * psy.short_level[b]);
            psy.thr[b] = std::max(psy.quiet_s[b], static_cast<double>(psy.nb[b]));
        }
        band_ratios(psy.eb, psy.thr, t.bu_s, t.bo_s, t.w1_s, t.w2_s, psy_short_bands,
                    &psy.stored_ratio_s[ch][0][w], 3);
    }
}

}  // namespace quaver
