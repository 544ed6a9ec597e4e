// MDCT of the Layer III hybrid filterbank (ISO/IEC 11172-3, Annex C, C.1.5.3):
// 36-point transforms for long blocks, three 12-point transforms for short
// blocks, the four window shapes of the block types, and the alias-reduction
// butterflies with the coefficients of Table B.9. The loops are the transform
// kernels' (transform_kernels.h); this file builds their tables.
#include "transform/mdct.h"

#include <cmath>

#include "common/maths.h"

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;  // the value the analysis transforms use

// Alias-reduction coefficients c[i] of ISO/IEC 11172-3 Table B.9.
constexpr std::array<double, 8> alias_c = {-0.6,   -0.535, -0.33,   -0.185,
                                           -0.095, -0.041, -0.0142, -0.0037};

// The fast long transform's rotations, π as 3.14159265358979 and each angle
// in double as below, each value rounded once to the nearest double from the
// exact cosine or sine: written out, they are the same in every build and on
// every machine (a cosine the compiler folds and one the C library computes
// can differ in the last bit). cos and sin of (4q + 1) × (π / 72), divided by
// 9 (the transform's scale); of q × (π / 18); of p × (2π / 9).
// clang-format off
constexpr std::array<double, 9> pre_cos_values = {
    0x1.c6ad8de175aa2p-4, 0x1.bc52baa6bf5f8p-4, 0x1.a477c4665d2eap-4, 0x1.7fd639b46e5d8p-4,
    0x1.4f8b091f6f07ap-4, 0x1.150dd8dd9d8d6p-4, 0x1.a44b39ad93125p-5, 0x1.11b587a5a5ca0p-5,
    0x1.db3b3a9a67725p-7};
constexpr std::array<double, 9> pre_sin_values = {
    0x1.3da06e77a0c7bp-8, 0x1.8a042bc302141p-6, 0x1.5c53b3ed424c4p-5, 0x1.e90fe21558428p-5,
    0x1.3377f6d3ec7acp-4, 0x1.69105d131040bp-4, 0x1.93b0409be8699p-4, 0x1.b20c14102f8c5p-4,
    0x1.c337b2d43eb33p-4};
constexpr std::array<double, 9> post_cos_values = {
    0x1.0000000000000p+0, 0x1.f838b8c811c18p-1, 0x1.e11f642522d1dp-1, 0x1.bb67ae8584cadp-1,
    0x1.8836fa2cf503dp-1, 0x1.491b7523c1623p-1, 0x1.0000000000008p-1, 0x1.5e3a8748a0c0ap-2,
    0x1.63a1a7e0b73bcp-3};
constexpr std::array<double, 9> post_sin_values = {
    0x0.0p+0, 0x1.63a1a7e0b7383p-3, 0x1.5e3a8748a0befp-2, 0x1.ffffffffffff8p-2,
    0x1.491b7523c1618p-1, 0x1.8836fa2cf5034p-1, 0x1.bb67ae8584ca6p-1, 0x1.e11f642522d18p-1,
    0x1.f838b8c811c15p-1};
constexpr std::array<double, 5> twiddle9_cos_values = {
    0x1.0000000000000p+0, 0x1.8836fa2cf503dp-1, 0x1.63a1a7e0b73bcp-3, -0x1.fffffffffffe1p-2,
    -0x1.e11f642522d13p-1};
constexpr std::array<double, 5> twiddle9_sin_values = {
    0x0.0p+0, 0x1.491b7523c1618p-1, 0x1.f838b8c811c15p-1, 0x1.bb67ae8584cb3p-1,
    0x1.5e3a8748a0c25p-2};
// clang-format on

}  // namespace

void mdct_init(mdct_state& m, vector_level level) {
    m.kernels = &transform_kernels_for(level);
    auto& w = m.mdct_window;
    for (int i = 0; i < 36; ++i) w[0][i] = math::sin((i + 0.5) * (pi / 36.0));

    // Start block: long rise, flat top, short fall, then zeros.
    for (int i = 0; i < 18; ++i) w[1][i] = w[0][i];
    for (int i = 18; i < 24; ++i) w[1][i] = 1.0;
    for (int i = 24; i < 30; ++i) w[1][i] = math::sin(((i + 0.5) - 18.0) * (pi / 12.0));
    for (int i = 30; i < 36; ++i) w[1][i] = 0.0;

    // Short block: one 12-point window; entries 12..35 are unused.
    for (int i = 0; i < 12; ++i) w[2][i] = math::sin((i + 0.5) * (pi / 12.0));
    for (int i = 12; i < 36; ++i) w[2][i] = 0.0;

    // Stop block: the start block reversed in time.
    for (int i = 0; i < 6; ++i) w[3][i] = 0.0;
    for (int i = 6; i < 12; ++i) w[3][i] = math::sin(((i + 0.5) - 6.0) * (pi / 12.0));
    for (int i = 12; i < 18; ++i) w[3][i] = 1.0;
    for (int i = 18; i < 36; ++i) w[3][i] = w[0][i];

    // Scaled by 1/9 and 1/3 so that the standard's inverse transform with the
    // same windows and overlap-add gives the input back.
    for (int k = 0; k < 36; ++k) {
        for (int n = 0; n < 18; ++n) {
            const int product = (2 * n + 1) * (2 * k + 19);
            m.mdct_cos_long[n][k] = math::cos(product * (pi / 72.0)) * 0.1111111111111111;
        }
    }
    for (int k = 0; k < 12; ++k) {
        for (int n = 0; n < 6; ++n) {
            const int product = (2 * n + 1) * (2 * k + 7);
            m.mdct_cos_short[n][k] = math::cos(product * (pi / 24.0)) * 0.3333333333333333;
        }
    }

    m.pre_cos = pre_cos_values;
    m.pre_sin = pre_sin_values;
    m.post_cos = post_cos_values;
    m.post_sin = post_sin_values;
    m.twiddle9_cos = twiddle9_cos_values;
    m.twiddle9_sin = twiddle9_sin_values;
    m.half_root3 = std::sqrt(3.0) / 2.0;
    for (int k = 0; k < 12; ++k) {
        for (int n = 0; n < 6; ++n) m.short_terms[k][n] = w[2][k] * m.mdct_cos_short[n][k];
        m.short_terms[k][6] = m.short_terms[k][7] = 0.0;
    }

    for (int i = 0; i < 8; ++i) {
        const double c = alias_c[i];
        const double root = std::sqrt(1.0 + c * c);
        m.alias_cs[i] = 1.0 / root;
        m.alias_ca[i] = c / root;
    }
}

void mdct_transform_channel(const mdct_state& m, const stream_params& settings,
                            subband_array& subband_samples, spectrum_array& spectrum,
                            const side_info& si, int ch) {
    const int granules = settings.granules_per_frame;
    for (int gr = 0; gr < granules; ++gr) {
        // The analysis filterbank leaves the odd subbands inverted in
        // frequency; the kernel undoes it on the new granule only, once per
        // frame. Subband sb's samples are the column sb of both granules.
        m.kernels->mdct_granule(m, subband_samples[ch][gr], subband_samples[ch][gr + 1],
                                spectrum[gr][ch], static_cast<int>(si.granules[gr][ch].block_type));
    }
    subband_samples[ch][0] = subband_samples[ch][granules];
}

void mdct_transform_granules(const mdct_state& m, const stream_params& settings,
                             array2<double, 18, 32>& previous, array3<double, 2, 18, 32>& granules,
                             spectrum_array& spectrum, const side_info& si, int ch) {
    const int last = settings.granules_per_frame - 1;
    for (int gr = 0; gr <= last; ++gr) {
        m.kernels->mdct_granule(m, gr == 0 ? previous : granules[gr - 1], granules[gr],
                                spectrum[gr][ch], static_cast<int>(si.granules[gr][ch].block_type));
    }
    previous = granules[last];
}

void mdct_transform(const mdct_state& m, const stream_params& settings,
                    subband_array& subband_samples, spectrum_array& spectrum, const side_info& si) {
    for (int ch = 0; ch < settings.channels; ++ch) {
        mdct_transform_channel(m, settings, subband_samples, spectrum, si, ch);
    }
}

}  // namespace quaver
