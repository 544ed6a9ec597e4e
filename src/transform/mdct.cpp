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

    for (int bt = 0; bt < 4; ++bt) {
        for (int k = 0; k < 36; ++k) {
            for (int n = 0; n < 18; ++n) m.long_terms[bt][k][n] = w[bt][k] * m.mdct_cos_long[n][k];
            m.long_terms[bt][k][18] = m.long_terms[bt][k][19] = 0.0;
        }
    }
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

void mdct_transform(const mdct_state& m, const stream_params& settings,
                    subband_array& subband_samples, spectrum_array& spectrum, const side_info& si) {
    const int granules = settings.granules_per_frame;
    const int channels = settings.channels;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            // The analysis filterbank leaves the odd subbands inverted in
            // frequency; the kernel undoes it on the new granule only, once
            // per frame. Subband sb's samples are the column sb of both
            // granules.
            m.kernels->mdct_granule(m, subband_samples[ch][gr], subband_samples[ch][gr + 1],
                                    spectrum[gr][ch],
                                    static_cast<int>(si.granules[gr][ch].block_type));
        }
    }
    for (int ch = 0; ch < channels; ++ch) subband_samples[ch][0] = subband_samples[ch][granules];
}

}  // namespace quaver
