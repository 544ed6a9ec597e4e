// Joint stereo decision per frame (ISO/IEC 11172-3, 2.4.3.4.9.2): estimates the
// bits that left/right and mid/side coding need from the band energies and the
// model's allowed noise, and converts the frame to mid/side when that pays.
#include "stereo/stereo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/maths.h"

namespace quaver {
namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// 1/sqrt(2): the decoder restores L = (M + S)/sqrt(2), R = (M - S)/sqrt(2).
using granule_lines_array = std::array<double, granule_lines>;  // [line]

constexpr double inv_sqrt2 = 0.70710678118654752440;
// A band whose allowed noise is below this fraction of its energy counts as
// wanting 2^-40 noise: 20 bits per line, far above any real demand.
constexpr double least_noise_fraction = 1.0e-12;
constexpr int long_bands = 21;   // long bands with a ratio
constexpr int short_bands = 12;  // short bands with a ratio

// The noise a band may hold (the sum over its lines) by the model's ratio. A
// ratio of 0 sets no limit: the model's first call, or a band it found
// silent, and the loops take it so.
double allowed_of(double ratio, double energy) {
    return ratio == 0.0 ? std::numeric_limits<double>::infinity() : ratio * energy;
}

// The ratio that gives a mid or side band of `energy` the noise `allowed`: 0
// (no limit) only where neither channel had one; the least positive ratio
// where the allowed noise is 0 (a channel's band holds nothing, so none of the
// other channel's noise may go there), which leaves the loops' floor of the
// threshold in quiet.
double ratio_for(double allowed, double energy) {
    if (std::isinf(allowed)) return 0.0;
    constexpr double least = std::numeric_limits<double>::min();
    return energy > 0.0 ? std::max(allowed / energy, least) : least;
}

// Estimated bits of one band: half a bit per line for each halving of the
// noise below the band's energy.
double band_bits(double energy, double allowed, int width) {
    if (energy <= 0.0) return 0.0;
    const double floor = energy * least_noise_fraction;
    const double noise = std::max(allowed, floor);
    if (noise >= energy) return 0.0;
    return 0.5 * width * math::log2(energy / noise);
}

// Energies of one band of a granule in both channels and their sum and difference.
struct band_energies {
    double l = 0.0, r = 0.0, m = 0.0, s = 0.0;
};

// Lines of a band: `count` lines from `first`, `step` apart.
band_energies measure(const granule_lines_array& left, const granule_lines_array& right, int first,
                      int count, int step) {
    band_energies e;
    for (int k = 0; k < count; ++k) {
        const std::size_t i = at(first + k * step);
        const double a = left[i];
        const double b = right[i];
        e.l += a * a;
        e.r += b * b;
        const double sum = (a + b) * inv_sqrt2;
        const double diff = (a - b) * inv_sqrt2;
        e.m += sum * sum;
        e.s += diff * diff;
    }
    return e;
}

double energy_of(const granule_lines_array& x, int first, int count, int step) {
    double e = 0.0;
    for (int k = 0; k < count; ++k) {
        const double v = x[at(first + k * step)];
        e += v * v;
    }
    return e;
}

// Visits every band that carries a ratio: f(first, count, step, ratio_l, ratio_r)
// with references to the band's ratio in both channels.
template <class F>
void for_each_band(const sfb_table& bounds, const granule_info& gi, masking_ratio& ratio, int gr,
                   F&& f) {
    if (gi.block_type == 2) {
        for (int b = 0; b < short_bands; ++b) {
            const int first = bounds.s[at(b)];
            const int width = bounds.s[at(b + 1)] - first;
            for (int w = 0; w < 3; ++w) {
                f(3 * first + w, width, 3, ratio.s[at(gr)][0][at(b)][at(w)],
                  ratio.s[at(gr)][1][at(b)][at(w)]);
            }
        }
    } else {
        for (int b = 0; b < long_bands; ++b) {
            const int first = bounds.l[at(b)];
            f(first, bounds.l[at(b + 1)] - first, 1, ratio.l[at(gr)][0][at(b)],
              ratio.l[at(gr)][1][at(b)]);
        }
    }
}

bool silent(const spectrum_array& spectrum, int gr, int ch) {
    for (const double v : spectrum[at(gr)][at(ch)]) {
        if (v != 0.0) return false;
    }
    return true;
}

// Mid/side would put the other channel's coding noise into a channel that is
// silent in a granule (L' = (M' + S')/sqrt(2) is zero only if the noise of M
// and S cancels): a granule with one silent channel keeps the frame left/right.
bool one_channel_silent(const spectrum_array& spectrum) {
    for (int gr = 0; gr < 2; ++gr) {
        if (silent(spectrum, gr, 0) != silent(spectrum, gr, 1)) return true;
    }
    return false;
}

}  // namespace

void stereo_init(stereo_state& st, int bitrate_kbps) {
    st = stereo_state{};
    st.rule.level_rule = bitrate_kbps >= 2 * st.rule.level_from_kbps;
}

void decide_stereo(stereo_state& st, const sfb_table& bounds, spectrum_array& spectrum,
                   masking_ratio& ratio, side_info& si) {
    stereo_record rec;
    rec.eligible = si.granules[0][0].block_type == si.granules[0][1].block_type &&
                   si.granules[1][0].block_type == si.granules[1][1].block_type &&
                   !one_channel_silent(spectrum);

    // Demands per granule: [gr][0 left, 1 right, 2 mid, 3 side].
    array2<double, 2, 4> demand{};
    double mid_energy = 0.0;
    double side_energy = 0.0;
    double left_energy = 0.0;
    double right_energy = 0.0;
    for (int gr = 0; gr < 2; ++gr) {
        const granule_lines_array& left = spectrum[at(gr)][0];
        const granule_lines_array& right = spectrum[at(gr)][1];
        auto& d = demand[at(gr)];
        for_each_band(bounds, si.granules[at(gr)][0], ratio, gr,
                      [&](int first, int count, int step, double& ratio_l, double& ratio_r) {
                          const band_energies e = measure(left, right, first, count, step);
                          const double allowed_l = allowed_of(ratio_l, e.l);
                          const double allowed_r = allowed_of(ratio_r, e.r);
                          const double allowed_ms = std::min(allowed_l, allowed_r);
                          d[0] += band_bits(e.l, allowed_l, count);
                          d[1] += band_bits(e.r, allowed_r, count);
                          d[2] += band_bits(e.m, allowed_ms, count);
                          d[3] += band_bits(e.s, allowed_ms, count);
                          mid_energy += e.m;
                          side_energy += e.s;
                          left_energy += e.l;
                          right_energy += e.r;
                      });
        rec.demand_lr += d[0] + d[1];
        rec.demand_ms += d[2] + d[3];
    }

    const bool unequal = mid_energy > st.rule.unequal_energy * side_energy ||
                         side_energy > st.rule.unequal_energy * mid_energy;
    double margin = unequal ? st.rule.margin_unequal : st.rule.margin_equal;
    const double level_ratio = math::pow(10.0, 0.1 * st.rule.level_difference_db);
    if (st.rule.level_rule &&
        (left_energy > level_ratio * right_energy || right_energy > level_ratio * left_energy)) {
        margin *= st.rule.level_margin;
    }
    margin *= st.previous_ms ? 1.0 + st.rule.hysteresis : 1.0 - st.rule.hysteresis;
    // A tie (both nothing, a frame the model finds fully masked) goes to
    // mid/side, which then codes no more than the quieter channel's noise.
    const bool ms = rec.eligible && rec.demand_ms <= margin * rec.demand_lr;

    si.mode_extension = ms ? mode_extension_ms : 0;
    for (int gr = 0; gr < 2; ++gr) {
        si.bit_demand[at(gr)][0] = demand[at(gr)][ms ? 2 : 0];
        si.bit_demand[at(gr)][1] = demand[at(gr)][ms ? 3 : 1];
    }
    if (ms) {
        for (int gr = 0; gr < 2; ++gr) {
            granule_lines_array& left = spectrum[at(gr)][0];
            granule_lines_array& right = spectrum[at(gr)][1];
            // The allowed noise of each band from the left/right lines first,
            // then the lines become mid and side and the ratios theirs.
            for_each_band(bounds, si.granules[at(gr)][0], ratio, gr,
                          [&](int first, int count, int step, double& ratio_l, double& ratio_r) {
                              const double allowed = std::min(
                                  allowed_of(ratio_l, energy_of(left, first, count, step)),
                                  allowed_of(ratio_r, energy_of(right, first, count, step)));
                              for (int k = 0; k < count; ++k) {
                                  const std::size_t i = at(first + k * step);
                                  const double a = left[i];
                                  const double b = right[i];
                                  left[i] = (a + b) * inv_sqrt2;
                                  right[i] = (a - b) * inv_sqrt2;
                              }
                              const double em = energy_of(left, first, count, step);
                              const double es = energy_of(right, first, count, step);
                              ratio_l = ratio_for(allowed, em);
                              ratio_r = ratio_for(allowed, es);
                          });
            // Lines above the last band with a ratio (long band 21).
            const int rest = si.granules[at(gr)][0].block_type == 2 ? 3 * bounds.s[short_bands]
                                                                    : bounds.l[long_bands];
            for (int i = rest; i < granule_lines; ++i) {
                const double a = left[at(i)];
                const double b = right[at(i)];
                left[at(i)] = (a + b) * inv_sqrt2;
                right[at(i)] = (a - b) * inv_sqrt2;
            }
        }
    }

    ++st.frames;
    if (ms) ++st.ms_frames;
    if (st.frames > 1 && ms != st.previous_ms) ++st.switches;
    st.previous_ms = ms;
    st.record = rec;
}

}  // namespace quaver
