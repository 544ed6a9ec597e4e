// The iteration loops (ISO/IEC 11172-3, Annex C.1.5.4.3 and C.1.5.4.4): for
// each granule and channel the outer loop amplifies the bands whose noise
// exceeds the allowed distortion, and the inner loop finds the quantizer step
// whose Huffman bits fit the budget of the bit reservoir.
#include "quantize/iteration.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "common/error.h"
#include "common/hearing.h"
#include "common/huffman_tables.h"
#include "common/lanes.h"
#include "common/maths.h"

namespace quaver {
namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Scalefactors and flags of one pass, restored when the loop ends.
struct pass_state {
    std::array<std::int32_t, 21> l{};  // [long band]
    array2<std::int32_t, 13, 3> s{};   // [short band][window]
    std::uint32_t preflag = 0;
    std::uint32_t scalefac_compress = 0;
};

void save_pass(const scalefactors& sf, const granule_info& gi, int gr, int ch, pass_state& p) {
    std::copy_n(sf.l[at(gr)][at(ch)].begin(), p.l.size(), p.l.begin());
    p.s = sf.s[at(gr)][at(ch)];
    p.preflag = gi.preflag;
    p.scalefac_compress = gi.scalefac_compress;
}

void restore_pass(scalefactors& sf, granule_info& gi, int gr, int ch, const pass_state& p) {
    std::copy_n(p.l.begin(), p.l.size(), sf.l[at(gr)][at(ch)].begin());
    sf.s[at(gr)][at(ch)] = p.s;
    gi.preflag = p.preflag;
    gi.scalefac_compress = p.scalefac_compress;
}

// The measure of one pass over all its visited bands: the mean of
// distortion / allowed (linear) over the bands, each weighted by its width in
// Bark, so that the mean is one per critical band whatever the bands' widths;
// bands under their allowance count as well. The smaller, the better: a pass
// that leaves a band far over its allowance is worse than one that leaves it
// just over while others rise a little, and a pass that gets bands well under
// theirs is better than one that leaves them at it. The floor of the
// threshold in quiet keeps every allowance above 0; a band allowed nothing
// would count as far over.
double noise_of(const band_distortion_array& distortion, const masking_ratio& allowed_noise,
                const band_weights& weights, const granule_info& gi, int gr, int ch) {
    double sum = 0.0;
    double weight_sum = 0.0;
    const auto add = [&](double d, double allowed, double w) {
        sum += w * (allowed > 0.0 ? d / allowed : 1e30);
        weight_sum += w;
    };
    const auto& long_allowed = allowed_noise.l[at(gr)][at(ch)];
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        add(distortion[0][at(b)], long_allowed[at(b)], weights.l[at(b)]);
    }
    const auto& short_allowed = allowed_noise.s[at(gr)][at(ch)];
    for (int w = 0; w < 3; ++w) {
        for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
            add(distortion[at(w + 1)][at(b)], short_allowed[at(b)][at(w)], weights.s[at(b)]);
        }
    }
    return weight_sum > 0.0 ? sum / weight_sum : 0.0;
}

bool any_scfsi(const side_info& si, int ch) {
    const auto& flags = si.scfsi[at(ch)];
    return std::any_of(flags.begin(), flags.end(), [](std::uint32_t f) { return f != 0; });
}

int scfsi_band_of(int b) {
    int band = 0;
    while (b >= scfsi_band_starts[at(band + 1)]) ++band;
    return band;
}

// xr = spectrum by whole vectors. hide_value keeps the compiler from making
// the loop a memcpy call, which copies byte by byte here (rep movsb), an
// instruction per byte in a profile.
void copy_spectrum(const spectrum_array& spectrum, spectrum_array& xr) {
    static_assert(sizeof(spectrum_array) == 4 * granule_lines * sizeof(double));
    const double* from = spectrum[0][0].data();
    double* to = xr[0][0].data();
    for (int i = 0; i < 4 * granule_lines; i += 4) {
        double2 v = load2(from + i);
        double2 w = load2(from + i + 2);
        hide_value(v);
        hide_value(w);
        store2(to + i, v);
        store2(to + i + 2, w);
    }
}

void scale_long_band(granule_spectrum& xr, int b, double factor, const sfb_table& bounds) {
    // Every long band has an even number of lines: four at a time, then two.
    const double2 f = splat2(factor);
    const int end = bounds.l[at(b + 1)];
    int i = bounds.l[at(b)];
    for (; i + 4 <= end; i += 4) {
        store2(&xr[at(i)], load2(&xr[at(i)]) * f);
        store2(&xr[at(i + 2)], load2(&xr[at(i + 2)]) * f);
    }
    if (i < end) store2(&xr[at(i)], load2(&xr[at(i)]) * f);
}

void scale_short_band(granule_spectrum& xr, int b, int w, double factor, const sfb_table& bounds) {
    for (int k = bounds.s[at(b)]; k < bounds.s[at(b + 1)]; ++k) xr[at(3 * k + w)] *= factor;
}

// math::pow(amplification_factor(gi), n) for n = 0..6, the powers that
// pre-emphasis takes (pretab is at most 3), for both values of scalefac_scale:
// [scalefac_scale][n]. A constant table, made when the program starts.
const array2<double, 2, 7> preemphasis_powers = [] {
    array2<double, 2, 7> p{};
    for (std::uint32_t scale = 0; scale < 2; ++scale) {
        granule_info g{};
        g.scalefac_scale = scale;
        for (int k = 0; k < 7; ++k) p[scale][at(k)] = math::pow(amplification_factor(g), k);
    }
    return p;
}();

double preemphasis_power(const granule_info& gi, int n) {
    if (gi.scalefac_scale < 2 && n >= 0 && n < 7) {
        return preemphasis_powers[gi.scalefac_scale][at(n)];
    }
    return math::pow(amplification_factor(gi), n);
}

// Pre-emphasis of every visited long band: lines by ifqstep^pretab, allowed
// distortion by its square. Bands of pretab 0 would be multiplied by 1, which
// changes nothing.
void preemphasize(granule_spectrum& xr, masking_ratio& allowed_noise, const granule_info& gi,
                  int gr, int ch, const sfb_table& bounds) {
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        if (pretab[at(b)] == 0) continue;
        allowed_noise.l[at(gr)][at(ch)][at(b)] *= preemphasis_power(gi, 2 * pretab[at(b)]);
        scale_long_band(xr, b, preemphasis_power(gi, pretab[at(b)]), bounds);
    }
}

// Marks the blocks of lines [begin, end) as changed.
void mark_lines(std::array<bool, magnitude_blocks>& changed, int begin, int end) {
    for (int b = begin / magnitude_block; b <= (end - 1) / magnitude_block; ++b) {
        changed[at(b)] = true;
    }
}

// The outer loop scales the lines of a band when it raises the band's
// scalefactor, and with pre-emphasis the long bands of nonzero pretab: the
// magnitudes of those bands are made again for the next pass. A band whose
// scalefactor was only copied from granule 0 is made again unchanged.
void refresh_scaled_bands(const quantizer_tables& t, const granule_spectrum& x,
                          granule_magnitudes& magnitudes,
                          const scalefactors& sf, const granule_info& gi, int gr, int ch,
                          const pass_state& before, const sfb_table& bounds) {
    std::array<bool, magnitude_blocks> changed{};
    const bool preemphasized = gi.preflag != before.preflag;
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        if (sf.l[at(gr)][at(ch)][at(b)] != before.l[at(b)] ||
            (preemphasized && pretab[at(b)] != 0)) {
            mark_lines(changed, bounds.l[at(b)], bounds.l[at(b + 1)]);
        }
    }
    for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
        for (int w = 0; w < 3; ++w) {
            if (sf.s[at(gr)][at(ch)][at(b)][at(w)] != before.s[at(b)][at(w)]) {
                mark_lines(changed, 3 * bounds.s[at(b)], 3 * bounds.s[at(b + 1)]);
            }
        }
    }
    refresh_magnitudes(t, x, magnitudes, changed);
}

// 8 ln(spectral flatness) from the sum of ln(x^2) over the nonzero lines and
// the energy: both means divide by all 576 lines, zero lines included.
double flatness_log(double log_sum, double energy) {
    const double flatness = math::exp(log_sum / granule_lines) / (energy / granule_lines);
    return 8.0 * math::log(flatness);
}

// The start step from 8 ln(flatness).
int start_from(double log_flatness) {
    // Only a flatness of 0, infinity or NaN (squares below the smallest
    // double) leaves this range; every finite value inside rounds as before.
    if (!(log_flatness >= -200.0)) log_flatness = -200.0;
    log_flatness = std::min(log_flatness, 1.0e6);
    const int t = std::max(nearest_int(log_flatness), -100);
    return t - 70;
}

// Distance from a tie of the rounding to the start step that the estimate must
// keep: the estimated log sum is within 2e-7 of the one taken line by line
// (576 terms within 3e-11 each, and the rounding of either sum, at most 576
// half units in the last place of a sum below 4.3e5), which moves 8 ln(flatness)
// by 8 / 576 of that, below 3e-9.
constexpr double estimate_margin = 1e-6;

// The energy of each long band: its squares summed in line order.
void long_band_energies(const granule_spectrum& x, const sfb_table& bounds,
                        std::array<double, long_scalefactor_bands>& energy) {
    for (int b = 0; b < long_scalefactor_bands; ++b) {
        // Every long band has an even number of lines: two squares a step, in
        // line order.
        double e = 0.0;
        for (int i = bounds.l[at(b)]; i < bounds.l[at(b + 1)]; i += 2) {
            const double2 v = load2(&x[at(i)]);
            const double2 square = v * v;
            e += square[0];
            e += square[1];
        }
        energy[at(b)] = e;
    }
}

// The allowed distortion of a band: its ratio times its mean energy per line.
// A ratio of 0 comes from a band in which the model found no energy at all (or
// from the model's first call, before any analysis): the model sets no limit
// there, so neither does the band. Its allowed distortion is its whole energy,
// at least four times (the narrowest band's width) the mean noise per line the
// band can show: quantizing a line to 0 leaves its own square, and any value
// quantized to 1 or more lies within twice the line's magnitude. So the band
// never exceeds and is never amplified for it.
// Whatever the ratio, the band may hold the noise that stays below the
// threshold in quiet, `floor`.
double allowed_in_band(double ratio, double energy, int width, double floor) {
    return std::max(ratio == 0.0 ? energy : ratio * energy / width, floor);
}

// compute_allowed_noise with the long bands' energies already taken.
void allowed_noise_from(const granule_spectrum& x, const masking_ratio& ratio,
                        const granule_info& gi, masking_ratio& allowed_noise, int gr, int ch,
                        const sfb_table& bounds, const quiet_floor& floor,
                        const std::array<double, long_scalefactor_bands>& long_energy) {
    for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
        const int start = bounds.s[at(b)];
        const int end = bounds.s[at(b + 1)];
        for (int w = 0; w < 3; ++w) {
            double energy = 0.0;
            for (int k = start; k < end; ++k) energy += x[at(3 * k + w)] * x[at(3 * k + w)];
            allowed_noise.s[at(gr)][at(ch)][at(b)][at(w)] = allowed_in_band(
                ratio.s[at(gr)][at(ch)][at(b)][at(w)], energy, end - start, floor.s[at(b)]);
        }
    }
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        const int start = bounds.l[at(b)];
        const int end = bounds.l[at(b + 1)];
        allowed_noise.l[at(gr)][at(ch)][at(b)] = allowed_in_band(
            ratio.l[at(gr)][at(ch)][at(b)], long_energy[at(b)], end - start, floor.l[at(b)]);
    }
}

double pow43_of(const quantizer_tables& t, int ix, std::ostream* out) {
    if (ix < pow43_entries) return t.pow43[at(ix)];
    if (out != nullptr) {
        char line[64];
        std::snprintf(line, sizeof line, "EHHHHHHH !?!?! ---> %d\n", ix);
        *out << line;
    }
    return math::pow_four_thirds(ix);
}

// Each visited band's mean of the squared differences, summed in line order
// (short bands: window w's lines 3k + w in order of k).
void band_means(const std::array<double, granule_lines>& squares, const granule_info& gi,
                band_distortion_array& distortion, const sfb_table& bounds) {
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        const int start = bounds.l[at(b)];
        const int end = bounds.l[at(b + 1)];
        // Four terms a step, still one after the other.
        double sum = 0.0;
        int line = start;
        for (; line + 4 <= end; line += 4) {
            sum += squares[at(line)];
            sum += squares[at(line + 1)];
            sum += squares[at(line + 2)];
            sum += squares[at(line + 3)];
        }
        for (; line < end; ++line) sum += squares[at(line)];
        distortion[0][at(b)] = sum / (end - start);
    }
    for (int w = 0; w < 3; ++w) {
        for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
            const int start = bounds.s[at(b)];
            const int end = bounds.s[at(b + 1)];
            double sum = 0.0;
            for (int k = start; k < end; ++k) sum += squares[at(3 * k + w)];
            distortion[at(w + 1)][at(b)] = sum / (end - start);
        }
    }
}

// measure_distortion line by line, for values beyond the x^(4/3) table: the
// visited lines are taken band by band, so that the diagnostic of each value
// beyond the table comes in that order.
void measure_distortion_lines(const quantizer_tables& t, const granule_spectrum& xr,
                              const granule_quantized& ix, const granule_info& gi,
                              band_distortion_array& distortion, const sfb_table& bounds,
                              std::ostream* out) {
    std::array<double, granule_lines> squares{};
    auto square_at = [&](int line, double f) {
        const double d = std::fabs(xr[at(line)]) - f * pow43_of(t, ix[at(line)], out);
        squares[at(line)] = d * d;
    };
    const double f = pow2_quarter(t, gi.quant_step / 4.0);
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        for (int i = bounds.l[at(b)]; i < bounds.l[at(b + 1)]; ++i) square_at(i, f);
    }
    for (int w = 0; w < 3; ++w) {
        const double f_w = pow2_quarter(t, short_window_step(gi, w) / 4.0);
        for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
            for (int k = bounds.s[at(b)]; k < bounds.s[at(b + 1)]; ++k) square_at(3 * k + w, f_w);
        }
    }
    band_means(squares, gi, distortion, bounds);
}

// measure_distortion of values that are known to be 0 from line zero_from on
// (an even line): there the difference is the magnitude itself.
void measure_distortion_from(const quantizer_tables& t, const granule_spectrum& xr,
                             const granule_quantized& ix, int zero_from, const granule_info& gi,
                             band_distortion_array& distortion, const sfb_table& bounds,
                             std::ostream* out) {
    // Short windows of different subblock gains have steps of their own: they
    // are taken line by line.
    const bool short_block = is_short_block(gi);
    if (short_block && !equal_subblock_gains(gi)) {
        measure_distortion_lines(t, xr, ix, gi, distortion, bounds, out);
        return;
    }
    const double f =
        pow2_quarter(t, (short_block ? short_window_step(gi, 0) : gi.quant_step) / 4.0);
    bool in_table = false;
    if (short_block) {
        // Every line's square, then each window's band sums.
        std::array<double, granule_lines> squares;
        in_table = t.kernels->distortion_squares(t, xr, ix, zero_from, granule_lines, f, squares);
        if (in_table) band_means(squares, gi, distortion, bounds);
    } else {
        // Each long band's squares added up as they are made, in line order as
        // band_means adds them. Only the lines of the visited bands count
        // (those below 418 at 44.1 kHz): the rest are neither taken nor looked
        // at for values beyond the table, which the line-by-line way does not
        // visit either.
        const int bands = static_cast<int>(gi.long_sfb_count);
        std::array<double, long_scalefactor_bands> sums;
        in_table = t.kernels->band_square_sums(t, xr, ix, zero_from, f, bounds.l.data(), bands,
                                               sums.data());
        for (int b = 0; in_table && b < bands; ++b) {
            distortion[0][at(b)] = sums[at(b)] / (bounds.l[at(b + 1)] - bounds.l[at(b)]);
        }
    }
    if (!in_table) measure_distortion_lines(t, xr, ix, gi, distortion, bounds, out);
}

}  // namespace

double amplification_factor(const granule_info& gi) {
    return gi.scalefac_scale == 0 ? ifqstep_scale0 : math::pow(2.0, (gi.scalefac_scale + 1) / 2.0);
}

void set_band_limits(granule_info& gi) {
    const bool short_block = is_short_block(gi);
    gi.long_sfb_count = short_block ? 0 : long_scalefactor_bands;
    gi.short_sfb_start = short_block ? 0 : short_scalefactor_bands;
}

void compute_allowed_noise(const spectrum_array& xr, const masking_ratio& ratio,
                           const granule_info& gi, masking_ratio& allowed_noise, int gr, int ch,
                           const sfb_table& bounds, const quiet_floor& floor) {
    const granule_spectrum& x = xr[at(gr)][at(ch)];
    std::array<double, long_scalefactor_bands> long_energy{};
    if (gi.long_sfb_count != 0) long_band_energies(x, bounds, long_energy);
    allowed_noise_from(x, ratio, gi, allowed_noise, gr, ch, bounds, floor, long_energy);
}

band_weights band_weights_for(const sfb_table& bounds, int sample_rate) {
    // Bark of a frequency by Traunmüller's formula (with its corrections below
    // 2 and above 20.1 Bark), which takes no elementary function and so gives
    // the same weights on every machine; a band's weight is the Bark between
    // its edges.
    const auto bark = [](double hz) {
        const double z = 26.81 * hz / (1960.0 + hz) - 0.53;
        if (z < 2.0) return z + 0.15 * (2.0 - z);
        if (z > 20.1) return z + 0.22 * (z - 20.1);
        return z;
    };
    band_weights w;
    const double long_spacing = sample_rate / 1152.0;
    for (int b = 0; b < long_scalefactor_bands; ++b) {
        w.l[at(b)] =
            bark(bounds.l[at(b + 1)] * long_spacing) - bark(bounds.l[at(b)] * long_spacing);
    }
    const double short_spacing = sample_rate / 384.0;
    for (int b = 0; b < short_scalefactor_bands; ++b) {
        w.s[at(b)] =
            bark(bounds.s[at(b + 1)] * short_spacing) - bark(bounds.s[at(b)] * short_spacing);
    }
    return w;
}

quiet_floor quiet_floor_for(const sfb_table& bounds, int sample_rate) {
    // Long line k and line k of a short window lie at (k + 1/2) times their
    // spacing.
    quiet_floor f;
    const double long_spacing = sample_rate / 1152.0;
    for (int b = 0; b < long_scalefactor_bands; ++b) {
        const int width = bounds.l[at(b + 1)] - bounds.l[at(b)];
        const double db = lowest_threshold_in_quiet_db(bounds.l[at(b)] + 0.5, width, long_spacing);
        f.l[at(b)] = quiet_energy_fraction(db) / width;
    }
    const double short_spacing = sample_rate / 384.0;
    for (int b = 0; b < short_scalefactor_bands; ++b) {
        const int width = bounds.s[at(b + 1)] - bounds.s[at(b)];
        const double db = lowest_threshold_in_quiet_db(bounds.s[at(b)] + 0.5, width, short_spacing);
        f.s[at(b)] = quiet_energy_fraction(db) / width;
    }
    return f;
}

int initial_step(const granule_spectrum& xr) { return initial_step(xr, quantize_kernels_sse2); }

int initial_step(const granule_spectrum& xr, const quantize_kernels& kernels) {
    // The start step is an integer: an estimate of the log sum decides it when
    // the rounding it ends in is far from a tie. Only otherwise are the 576
    // logarithms taken one by one.
    double energy = 0.0;
    double estimate = 0.0;
    const bool estimated = kernels.estimate_log_sum(xr, energy, estimate);
    if (energy == 0.0) return -70;
    if (std::isfinite(energy) && estimated) {
        const double log_flatness = flatness_log(estimate, energy);
        const double beyond_tie = std::fabs(log_flatness - std::floor(log_flatness) - 0.5);
        if (log_flatness > -199.0 && log_flatness < 1.0e5 && beyond_tie > estimate_margin) {
            return start_from(log_flatness);
        }
    }
    double log_sum = 0.0;
    for (double x : xr) {
        if (x != 0.0) log_sum += math::log(x * x);
    }
    return start_from(flatness_log(log_sum, energy));
}

int search_start_step(const granule_spectrum& xr) {
    return search_start_step(xr, quantize_kernels_sse2);
}

int search_start_step(const granule_spectrum& xr, const quantize_kernels& kernels) {
    const int step = initial_step(xr, kernels);
    return step > highest_carried_start_step ? no_energy_start_step : step;
}

void search_step(const quantizer_tables& t, int desired_bits, double start_step,
                 granule_quantized& ix, const granule_spectrum& xr, granule_info& gi,
                 const sfb_table& bounds) {
    granule_magnitudes magnitudes;
    prepare_magnitudes(t, xr, magnitudes);
    search_step(t, desired_bits, start_step, ix, magnitudes, gi, bounds);
}

void search_step(const quantizer_tables& t, int desired_bits, double start_step,
                 granule_quantized& ix, granule_magnitudes& magnitudes, granule_info& gi,
                 const sfb_table& bounds) {
    // Only the comparison with desired_bits matters here, and the rate loop
    // quantizes and counts again at the step this search ends on: a count may
    // stop once it is past desired_bits.
    const auto bits_at = [&](int step) {
        gi.quant_step = step;
        return max_quantized(t, magnitudes, gi) > step_search_max_value
                   ? hopeless_bits
                   : quantize_and_count(t, magnitudes, ix, gi, bounds, desired_bits);
    };
    int lower = static_cast<int>(start_step);
    int upper = 200;
    int last = lower;
    bool every_step_fits = true;
    for (;;) {
        const int mid = (lower + upper) >> 1;  // rounds toward minus infinity
        const int bits = bits_at(mid);
        if (bits == desired_bits) return;
        if (bits > desired_bits) {
            lower = mid;
            every_step_fits = false;
        } else {
            upper = mid;
        }
        if (std::abs(last - mid) <= 1) break;
        last = mid;
    }
    if (!every_step_fits) return;
    // The start step comes from the spectral flatness, which does not depend on
    // the level: a quiet granule fits at it with bits to spare and would be coded
    // coarser than its budget allows, down to nothing (the rest then became
    // stuffing). The smallest step that fits lies between the lowest step that
    // global_gain carries and the last one tried.
    int fits = upper;
    int too_fine = lowest_carried_step - 1;
    while (fits - too_fine > 1) {
        const int mid = (too_fine + fits) >> 1;
        const int bits = bits_at(mid);
        if (bits <= desired_bits) {
            fits = mid;
            if (bits == desired_bits) break;
        } else {
            too_fine = mid;
        }
    }
    gi.quant_step = fits;
}

void search_near(const quantizer_tables& t, int desired_bits, int hint, granule_quantized& ix,
                 const granule_spectrum& xr, granule_info& gi, const sfb_table& bounds) {
    granule_magnitudes magnitudes;
    prepare_magnitudes(t, xr, magnitudes);
    search_near(t, desired_bits, hint, ix, magnitudes, gi, bounds);
}

namespace {

// What a count leaves behind: the values, the fields, and the record of the
// count that lets the rate loop's first step at the same step and limit take
// it as it is.
struct kept_count {
    granule_quantized ix;
    granule_info gi;
    int zero_from;
    const granule_info* counted_granule;
    const sfb_table* counted_bounds;
    granule_info counted_blocks;
    double counted_step;
    int counted_limit;
    int counted_bits;

    void keep(const granule_quantized& values, const granule_info& fields,
              const granule_magnitudes& m) {
        ix = values;
        gi = fields;
        zero_from = m.zero_from;
        counted_granule = m.counted_granule;
        counted_bounds = m.counted_bounds;
        counted_blocks = m.counted_blocks;
        counted_step = m.counted_step;
        counted_limit = m.counted_limit;
        counted_bits = m.counted_bits;
    }
    void restore(granule_quantized& values, granule_info& fields, granule_magnitudes& m) const {
        values = ix;
        fields = gi;
        m.zero_from = zero_from;
        m.counted_granule = counted_granule;
        m.counted_bounds = counted_bounds;
        m.counted_blocks = counted_blocks;
        m.counted_step = counted_step;
        m.counted_limit = counted_limit;
        m.counted_bits = counted_bits;
    }
};

}  // namespace

void search_near(const quantizer_tables& t, int desired_bits, int hint, granule_quantized& ix,
                 granule_magnitudes& magnitudes, granule_info& gi, const sfb_table& bounds) {
    // As in search_step, a count may stop once it is past desired_bits. The
    // last count that fit is kept: where the search ends on it after a count
    // that did not, it is put back, and the rate loop's first step need not
    // count it again.
    bool exact = false;
    int last_step = 0;
    kept_count kept;
    int kept_step = no_search_hint;
    const auto fits_at = [&](int step) {
        gi.quant_step = step;
        last_step = step;
        const int bits = max_quantized(t, magnitudes, gi) > step_search_max_value
                             ? hopeless_bits
                             : quantize_and_count(t, magnitudes, ix, gi, bounds, desired_bits);
        if (bits == desired_bits) exact = true;
        if (bits > desired_bits) return false;
        return true;
    };
    const auto keep = [&]() {
        kept.keep(ix, gi, magnitudes);
        kept_step = last_step;
    };
    int too_fine;
    int fits;
    const int start = std::clamp(hint, lowest_carried_step, 200);
    if (fits_at(start)) {
        if (exact) return;
        keep();
        fits = start;
        too_fine = lowest_carried_step - 1;
        for (int distance = 1; fits > lowest_carried_step; distance *= 2) {
            const int step = std::max(fits - distance, lowest_carried_step);
            if (!fits_at(step)) {
                too_fine = step;
                break;
            }
            if (exact) return;
            keep();
            fits = step;
        }
    } else {
        too_fine = start;
        fits = 201;
        for (int distance = 1; too_fine < 200; distance *= 2) {
            const int step = std::min(too_fine + distance, 200);
            if (fits_at(step)) {
                if (exact) return;
                keep();
                fits = step;
                break;
            }
            too_fine = step;
        }
        if (fits > 200) {
            gi.quant_step = 200;
            return;
        }
    }
    while (fits - too_fine > 1) {
        const int mid = (too_fine + fits) >> 1;
        if (fits_at(mid)) {
            if (exact) return;
            keep();
            fits = mid;
        } else {
            too_fine = mid;
        }
    }
    if (last_step != fits && kept_step == fits) {
        kept.restore(ix, gi, magnitudes);
        return;
    }
    gi.quant_step = fits;
}

int rate_loop(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
              int huffman_budget, granule_info& gi, const sfb_table& bounds) {
    granule_magnitudes magnitudes;
    prepare_magnitudes(t, xr, magnitudes);
    return rate_loop(t, magnitudes, ix, huffman_budget, gi, bounds);
}

int rate_loop(const quantizer_tables& t, granule_magnitudes& magnitudes, granule_quantized& ix,
              int huffman_budget, granule_info& gi, const sfb_table& bounds) {
    if (huffman_budget < 0) fail("Ehhh !?!, negative compression !?!");
    gi.quant_step -= 1.0;
    for (;;) {
        gi.quant_step += 1.0;
        if (max_quantized(t, magnitudes, gi) > rate_loop_max_value) continue;
        // A step whose count passes the budget is counted no further: the next
        // step quantizes and counts again from the start.
        const int total = quantize_and_count(t, magnitudes, ix, gi, bounds, huffman_budget);
        if (total <= huffman_budget) return total;
    }
}

void measure_distortion(const quantizer_tables& t, const granule_spectrum& xr,
                        const granule_quantized& ix, const granule_info& gi,
                        band_distortion_array& distortion, const sfb_table& bounds,
                        std::ostream* out) {
    measure_distortion_from(t, xr, ix, granule_lines, gi, distortion, bounds, out);
}

void apply_preemphasis(granule_spectrum& xr, const band_distortion_array& distortion,
                       masking_ratio& allowed_noise, int gr, int ch, side_info& si,
                       const sfb_table& bounds) {
    granule_info& gi = si.granules[at(gr)][at(ch)];
    if (gr == 1 && any_scfsi(si, ch)) {
        gi.preflag = si.granules[0][at(ch)].preflag;
        return;
    }
    if (gi.block_type == 2 || gi.preflag == 1) return;
    const auto& allowed = allowed_noise.l[at(gr)][at(ch)];
    for (int b = 17; b <= 20; ++b) {
        if (!(distortion[0][at(b)] > allowed[at(b)])) return;
    }
    gi.preflag = 1;
    preemphasize(xr, allowed_noise, gi, gr, ch, bounds);
}

int amplify_bands(granule_spectrum& xr, const band_distortion_array& distortion,
                  masking_ratio& allowed_noise, const side_info& si, scalefactors& sf, int gr,
                  int ch, int pass, const sfb_table& bounds) {
    const granule_info& gi = si.granules[at(gr)][at(ch)];
    const bool scfsi = gr == 1 && any_scfsi(si, ch);
    const double ifqstep = amplification_factor(scfsi ? si.granules[0][at(ch)] : gi);
    const double ifqstep2 = ifqstep * ifqstep;
    auto& l = sf.l[at(gr)][at(ch)];
    int amplified = 0;
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        if (scfsi && si.scfsi[at(ch)][at(scfsi_band_of(b))] != 0) {
            if (pass == 1) l[at(b)] = sf.l[0][at(ch)][at(b)];
            continue;
        }
        double& allowed = allowed_noise.l[at(gr)][at(ch)][at(b)];
        if (distortion[0][at(b)] > allowed) {
            ++amplified;
            allowed *= ifqstep2;
            l[at(b)] += 1;
            scale_long_band(xr, b, ifqstep, bounds);
        }
    }
    for (int w = 0; w < 3; ++w) {
        for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
            double& allowed = allowed_noise.s[at(gr)][at(ch)][at(b)][at(w)];
            if (distortion[at(w + 1)][at(b)] > allowed) {
                ++amplified;
                allowed *= ifqstep2;
                sf.s[at(gr)][at(ch)][at(b)][at(w)] += 1;
                scale_short_band(xr, b, w, ifqstep, bounds);
            }
        }
    }
    return amplified;
}

int amplifiable_bands(const granule_info& gi) {
    return static_cast<int>(gi.long_sfb_count) +
           3 * (short_scalefactor_bands - static_cast<int>(gi.short_sfb_start));
}

bool all_bands_amplified(const scalefactors& sf, const granule_info& gi, int gr, int ch) {
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        if (sf.l[at(gr)][at(ch)][at(b)] == 0) return false;
    }
    for (int b = static_cast<int>(gi.short_sfb_start); b < short_scalefactor_bands; ++b) {
        for (int w = 0; w < 3; ++w) {
            if (sf.s[at(gr)][at(ch)][at(b)][at(w)] == 0) return false;
        }
    }
    return true;
}

void take_over_scfsi_bands(granule_spectrum& xr, masking_ratio& allowed_noise, side_info& si,
                           scalefactors& sf, int ch, const sfb_table& bounds) {
    if (!any_scfsi(si, ch)) return;
    granule_info& gi = si.granules[1][at(ch)];
    gi.preflag = si.granules[0][at(ch)].preflag;
    if (gi.preflag != 0) preemphasize(xr, allowed_noise, gi, 1, ch, bounds);
    const double ifqstep = amplification_factor(gi);
    for (int b = 0; b < static_cast<int>(gi.long_sfb_count); ++b) {
        if (si.scfsi[at(ch)][at(scfsi_band_of(b))] == 0) continue;
        const int steps = sf.l[0][at(ch)][at(b)];
        sf.l[1][at(ch)][at(b)] = steps;
        if (steps == 0) continue;
        allowed_noise.l[1][at(ch)][at(b)] *= math::pow(ifqstep, 2.0 * steps);
        scale_long_band(xr, b, math::pow(ifqstep, steps), bounds);
    }
}

int iterate_granule(quantize_state& q, const stream_params& settings, spectrum_array& xr,
                    int max_bits, masking_ratio& allowed_noise, quantized_array& quantized,
                    scalefactors& sf, int gr, int ch, side_info& si) {
    const sfb_table& bounds = sfb_bounds[at(settings.sampling_frequency)];
    granule_info& gi = si.granules[at(gr)][at(ch)];
    granule_spectrum& x = xr[at(gr)][at(ch)];
    granule_quantized& ix = quantized[at(gr)][at(ch)];
    band_distortion_array& distortion = q.scratch.band_distortion;
    if (gr == 1) take_over_scfsi_bands(x, allowed_noise, si, sf, ch, bounds);
    granule_magnitudes& magnitudes = q.scratch.magnitudes;
    prepare_magnitudes(q.tables, x, magnitudes);
    // A pass ends the loop when it amplifies no more bands than the quality
    // figure. Where the granule has no more bands than that, the first pass
    // is the last whatever it measures, and what is measured and amplified
    // after its rate loop would be thrown away: it is not done.
    const bool one_pass = settings.quality >= amplifiable_bands(gi);

    pass_state saved;
    int huffman_bits = 0;
    int pass = 0;
    // The best pass so far by its measure: the side information and
    // scalefactors it was coded with, and its values once a later pass
    // overwrites them.
    const band_weights& weights = q.weights[at(settings.sampling_frequency)];
    double best_noise = 0.0;
    double last_noise = 0.0;
    int best_pass = 0;
    granule_info best_gi;
    pass_state best_scalefactors;
    int best_huffman_bits = 0;
    for (;;) {
        ++pass;
        gi.part2_bits = static_cast<std::uint32_t>(scalefactor_bits(sf, gr, ch, si));
        const int huffman_budget = max_bits - static_cast<int>(gi.part2_bits);
        // The first search aims at the whole budget: the scalefactors are
        // still 0 and take no bits.
        if (pass == 1) {
            if (q.search_hint[at(ch)] != no_search_hint) {
                search_near(q.tables, max_bits, q.search_hint[at(ch)], ix, magnitudes, gi, bounds);
            } else {
                search_step(q.tables, max_bits, gi.quant_step, ix, magnitudes, gi, bounds);
            }
            q.search_hint[at(ch)] = static_cast<int>(gi.quant_step);
        }
        huffman_bits = rate_loop(q.tables, magnitudes, ix, huffman_budget, gi, bounds);
        save_pass(sf, gi, gr, ch, saved);
        if (one_pass) {
            best_pass = pass;
            break;
        }
        measure_distortion_from(q.tables, x, ix, magnitudes.zero_from, gi, distortion, bounds,
                                q.notes);
        last_noise = noise_of(distortion, allowed_noise, weights, gi, gr, ch);
        const bool best_so_far = pass == 1 || last_noise < new_best_share * best_noise;
        if (best_so_far) {
            best_noise = last_noise;
            best_pass = pass;
            best_gi = gi;
            best_scalefactors = saved;
            best_huffman_bits = huffman_bits;
        }
        apply_preemphasis(x, distortion, allowed_noise, gr, ch, si, bounds);
        const int amplified =
            amplify_bands(x, distortion, allowed_noise, si, sf, gr, ch, pass, bounds);
        if (all_bands_amplified(sf, gi, gr, ch)) break;
        if (choose_scalefac_compress(sf, gi, gr, ch) == scalefactors_overflow) break;
        if (amplified <= settings.quality) break;
        if (pass - best_pass >= passes_without_best) break;
        if (best_so_far) q.scratch.best_quantized = ix;
        refresh_scaled_bands(q.tables, x, magnitudes, sf, gi, gr, ch, saved, bounds);
    }
    if (best_pass == pass) {
        // Back to the scalefactors that the last rate loop coded with.
        restore_pass(sf, gi, gr, ch, saved);
    } else {
        // An earlier pass was better: its values, step, tables and scalefactors.
        ix = q.scratch.best_quantized;
        gi = best_gi;
        restore_pass(sf, gi, gr, ch, best_scalefactors);
        huffman_bits = best_huffman_bits;
    }
    gi.part2_bits = static_cast<std::uint32_t>(scalefactor_bits(sf, gr, ch, si));
    q.record.passes[at(gr)][at(ch)] = pass;
    q.record.delivered_pass[at(gr)][at(ch)] = best_pass;
    q.record.coded_noise_ratio[at(gr)][at(ch)] = best_noise;
    q.record.last_noise_ratio[at(gr)][at(ch)] = last_noise;
    return static_cast<int>(gi.part2_bits) + huffman_bits;
}

namespace {

// Least budget of either channel of a mid/side pair: the side signal is often
// small but never free. At least 200 bits, above the most that scalefactors
// take, 126 bits (a short block's 18 x (4 + 3), ISO/IEC 11172-3, 2.4.2.7), so
// that the Huffman budget never goes negative; and at least 15 % of the pair,
// which measured better at high bitrates (192 kbit/s: mean NMR 0.15 dB lower
// than 200 bits alone, the same at 64 and 128 kbit/s).
constexpr int least_channel_bits = 200;
constexpr double least_channel_share = 0.15;

// What left and right together would get in granule gr: the first channel's
// budget `first_bits` and the second's after the first has spent all of it.
int pair_budget(const reservoir_state& r, const side_info& si, int gr,
                const std::array<double, 2>& perceptual_entropy, int granule_bits, int first_bits) {
    reservoir_state after = r;
    after.ResvSize += granule_bits / 2 - first_bits;
    return first_bits + reservoir_max_bits(after, si.granules[at(gr)][1], perceptual_entropy[1],
                                           granule_bits, 2);
}

// The mid channel's part of the pair's budget, by the two channels' estimated
// bits, leaving each its least, or half of a pair smaller than twice that (no
// less than left/right's mean per channel, which its budget never falls below).
int mid_budget(int pair_bits, const std::array<double, 2>& demand) {
    const int part = static_cast<int>(least_channel_share * pair_bits);
    const int least = std::min(std::max(least_channel_bits, part), pair_bits / 2);
    const double total = demand[0] + demand[1];
    const double share = total > 0.0 ? demand[0] / total : 0.5;
    const int mid = static_cast<int>(share * pair_bits);
    return std::min(std::clamp(mid, least, pair_bits - least), max_part2_3_length);
}

}  // namespace

void quantize_frame(quantize_state& q, const stream_params& settings, const frame_params& frame,
                    const entropy_array& perceptual_entropy, const spectrum_array& spectrum,
                    const masking_ratio& ratio, side_info& si, quantized_array& quantized,
                    int granule_bits, scalefactors& sf) {
    si.drain_bits = 0;
    if (q.first_frame) {
        si.main_data_begin = 0;
        q.first_frame = false;
    }
    const sfb_table& bounds = sfb_bounds[at(settings.sampling_frequency)];
    spectrum_array& xr = q.scratch.xr;
    masking_ratio& allowed_noise = q.scratch.allowed_noise;
    copy_spectrum(spectrum, xr);
    reservoir_begin_frame(q.reservoir, si, granule_bits, frame.next_frame_bits);
    for (auto& granule : sf.l) {
        for (auto& channel : granule) channel.fill(0);
    }
    for (auto& granule : sf.s) {
        for (auto& channel : granule) {
            for (auto& band : channel) band.fill(0);
        }
    }
    q.record = quantize_record{};
    // A mid/side pair takes the budget that left and right would get together.
    const bool mid_side = settings.channels == 2 && (si.mode_extension & mode_extension_ms) != 0;
    int pair_bits = 0;
    int mid_bits = 0;

    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < settings.channels; ++ch) {
            granule_info& gi = si.granules[at(gr)][at(ch)];
            set_band_limits(gi);
            apply_lowpass(q.lowpass, gi, xr[at(gr)][at(ch)]);
            // The long bands' energies serve the allowed distortion and the
            // scfsi statistics, the largest magnitude those and the test for
            // silence below.
            const granule_spectrum& x = xr[at(gr)][at(ch)];
            std::array<double, long_scalefactor_bands> long_energy{};
            if (gi.long_sfb_count != 0) long_band_energies(x, bounds, long_energy);
            allowed_noise_from(x, ratio, gi, allowed_noise, gr, ch, bounds,
                               q.quiet[at(settings.sampling_frequency)], long_energy);
            const double largest = q.tables.kernels->largest_magnitude(x);
            choose_scfsi(q.scfsi_stats, largest, long_energy, si, allowed_noise, ch, gr);
            int max_bits = reservoir_max_bits(q.reservoir, gi, perceptual_entropy[at(gr)][at(ch)],
                                              granule_bits, settings.channels);
            if (mid_side) {
                if (ch == 0) {
                    pair_bits = pair_budget(q.reservoir, si, gr, perceptual_entropy[at(gr)],
                                            granule_bits, max_bits);
                    max_bits = mid_budget(pair_bits, si.bit_demand[at(gr)]);
                } else {
                    max_bits = std::min(pair_bits - mid_bits, max_part2_3_length);
                }
            }
            gi.part2_3_length = 0;
            gi.big_values = 0;
            gi.count1 = 0;
            gi.scalefac_compress = 0;
            gi.table_select = {0, 0, 0};
            gi.subblock_gain = {0, 0, 0};
            gi.region0_count = 0;
            gi.region1_count = 0;
            gi.preflag = 0;
            gi.scalefac_scale = 0;
            gi.count1table_select = 0;
            gi.part2_bits = 0;
            gi.quant_step = 0.0;
            if (largest != 0.0) {
                // The first pass searches from the channel's last step once
                // there is one; before, from the spectral flatness.
                if (q.search_hint[at(ch)] == no_search_hint) {
                    gi.quant_step = search_start_step(xr[at(gr)][at(ch)], *q.tables.kernels);
                }
                gi.part2_3_length = static_cast<std::uint32_t>(iterate_granule(
                    q, settings, xr, max_bits, allowed_noise, quantized, sf, gr, ch, si));
            }
            q.record.coded_bits[at(gr)][at(ch)] = static_cast<int>(gi.part2_3_length);
            mid_bits = static_cast<int>(gi.part2_3_length);
            reservoir_adjust(q.reservoir, gi, si, granule_bits, settings.channels);
            const int gain = nearest_int(gi.quant_step + 210.0);
            if (gain < 0 || gain > 255) fail("gain>256, program error.");
            gi.global_gain = static_cast<std::uint32_t>(gain);
        }
    }
    reservoir_end_frame(q.reservoir, si, granule_bits, settings.channels);
}

}  // namespace quaver
