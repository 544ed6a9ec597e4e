// The iteration loops of one frame (ISO/IEC 11172-3, Annex C.1.5.4): the outer
// noise-shaping loop with scalefactors and pre-emphasis around the inner rate
// loop, which raises the quantizer step until the Huffman bits fit.
#pragma once

#include <iosfwd>

#include "common/arrays.h"
#include "common/stream_params.h"
#include "quantize/quantize.h"

namespace quaver {

using band_distortion_array = array2<double, 4, 21>;  // [0: long, 1..3: short window][band]

// Amplification per scalefactor step with scalefac_scale 0: the constant the
// loops have always used, not sqrt(2) to full precision.
inline constexpr double ifqstep_scale0 = 1.41421356237;
double amplification_factor(const granule_info& gi);

// The outer loop measures each pass over all its bands (the mean, per
// critical band, of distortion / allowed) and codes its best pass. A later
// pass is the new best only when its measure is below new_best_share times
// the best's (0.7 dB less noise against the allowances, within what the
// model can tell apart: an earlier pass carries fewer scalefactor bits), and
// the loop ends after passes_without_best passes without a new best, besides
// its other ends. Both chosen by measurement on recorded and rendered music at
// 64, 128 and 192 kbit/s (bench/RESULTS.md): the default q 0 must measure no
// worse than q 100, which takes the first pass alone.
inline constexpr double new_best_share = 0.85;
inline constexpr int passes_without_best = 2;

// Each band's width in Bark at this sampling frequency.
band_weights band_weights_for(const sfb_table& bounds, int sample_rate);
// The floor of each band's allowed distortion at this sampling frequency
// (bounds and sample_rate in Hz of one stream).
quiet_floor quiet_floor_for(const sfb_table& bounds, int sample_rate);

// long_sfb_count and short_sfb_start from the block fields.
void set_band_limits(granule_info& gi);
// Each visited band's allowed distortion: its masking ratio times its mean
// energy per line, at least floor's.
void compute_allowed_noise(const spectrum_array& xr, const masking_ratio& ratio,
                           const granule_info& gi, masking_ratio& allowed_noise, int gr, int ch,
                           const sfb_table& bounds, const quiet_floor& floor);
// Start of the step search from the spectral flatness of the granule.
int initial_step(const granule_spectrum& xr);
// The same with the estimate of a level's kernels (the same result at every level).
int initial_step(const granule_spectrum& xr, const quantize_kernels& kernels);
// 44: the highest start from which the step search can end at a step that
// global_gain (step + 210 in 8 bits, ISO/IEC 11172-3, 2.4.1.7) still carries.
// From 45 or more the bisection ends at 46 or above, unless every step it tries
// fits and it goes on down.
inline constexpr int highest_carried_start_step = 44;
// -210: the lowest step that global_gain (step + 210, at least 0) carries.
inline constexpr int lowest_carried_step = -210;
// -70: what initial_step gives a spectrum without energy (or a flat one).
inline constexpr int no_energy_start_step = -70;
// The start step of the first pass: initial_step, unless that is too high for
// any step the upward search could end at to be carried, which happens only to a
// sparse, very quiet granule (its zero lines count in both means of the
// flatness). Such a granule starts where a spectrum without energy starts, so
// that its few lines are still coded.
int search_start_step(const granule_spectrum& xr);
int search_start_step(const granule_spectrum& xr, const quantize_kernels& kernels);
// The outer loop of granule gr, channel ch; returns part2_3_length.
int iterate_granule(quantize_state& q, const stream_params& settings, spectrum_array& xr,
                    int max_bits, masking_ratio& allowed_noise, quantized_array& quantized,
                    scalefactors& sf, int gr, int ch, side_info& si);
// Bisection of quant_step between start_step and 200 toward desired_bits; when
// every step tried fits, on down to the smallest step that fits (not below
// lowest_carried_step).
void search_step(const quantizer_tables& t, int desired_bits, double start_step,
                 granule_quantized& ix, const granule_spectrum& xr, granule_info& gi,
                 const sfb_table& bounds);
// The first pass's search once the channel has coded a granule, from the step
// its search ended on then (hint, neighbouring granules' steps being close):
// up or down from hint by doubling distances to a step that fits next to one
// that does not, then by halves between them. Ends on the smallest step found
// to fit, or on one whose count is desired_bits; not below lowest_carried_step,
// and at 200 if nothing up to 200 fits.
void search_near(const quantizer_tables& t, int desired_bits, int hint, granule_quantized& ix,
                 const granule_spectrum& xr, granule_info& gi, const sfb_table& bounds);
// Raises quant_step from its value until the Huffman bits fit; returns them.
int rate_loop(const quantizer_tables& t, const granule_spectrum& xr, granule_quantized& ix,
              int huffman_budget, granule_info& gi, const sfb_table& bounds);
// search_step and rate_loop of the spectrum that `magnitudes` was prepared from
// (and kept for ix), as the outer loop calls them.
void search_step(const quantizer_tables& t, int desired_bits, double start_step,
                 granule_quantized& ix, granule_magnitudes& magnitudes, granule_info& gi,
                 const sfb_table& bounds);
void search_near(const quantizer_tables& t, int desired_bits, int hint, granule_quantized& ix,
                 granule_magnitudes& magnitudes, granule_info& gi, const sfb_table& bounds);
int rate_loop(const quantizer_tables& t, granule_magnitudes& magnitudes, granule_quantized& ix,
              int huffman_budget, granule_info& gi, const sfb_table& bounds);
void measure_distortion(const quantizer_tables& t, const granule_spectrum& xr,
                        const granule_quantized& ix, const granule_info& gi,
                        band_distortion_array& distortion, const sfb_table& bounds,
                        std::ostream* out);
void apply_preemphasis(granule_spectrum& xr, const band_distortion_array& distortion,
                       masking_ratio& allowed_noise, int gr, int ch, side_info& si,
                       const sfb_table& bounds);
// Returns the number of bands amplified.
int amplify_bands(granule_spectrum& xr, const band_distortion_array& distortion,
                  masking_ratio& allowed_noise, const side_info& si, scalefactors& sf, int gr,
                  int ch, int pass, const sfb_table& bounds);
// The most bands one pass can amplify: every visited band of every window.
int amplifiable_bands(const granule_info& gi);
bool all_bands_amplified(const scalefactors& sf, const granule_info& gi, int gr, int ch);
// Granule 1 with scfsi: the decoder applies granule 0's scalefactors of the
// flagged bands (and this granule's preflag) to this granule's values, so the
// spectrum is amplified by them before it is quantized.
void take_over_scfsi_bands(granule_spectrum& xr, masking_ratio& allowed_noise, side_info& si,
                           scalefactors& sf, int ch, const sfb_table& bounds);

}  // namespace quaver
