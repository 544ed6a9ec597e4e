// Scalefactor coding (ISO/IEC 11172-3, 2.4.2.7): scfsi, part 2 bits and
// scalefac_compress.
#include "quantize/scalefactor_bits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/bit_cast.h"
#include "common/huffman_tables.h"
#include "common/maths.h"

namespace quaver {
namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

int log2_truncated_by_library(double x) { return x == 0.0 ? 0 : static_cast<int>(math::log2(x)); }

// log2_truncated_by_library from the exponent where that decides it: for a
// normal positive x = 2^e × m with m in [1 + 2^-20, 2 - 2^-20], log2 x lies in
// (e + 1.3e-6, e + 1 - 6.8e-7), far more than the library's error away from an
// integer, so it truncates (toward 0) to e for e >= 0 and to e + 1 below.
// Everything else (m near 1 or 2, 0, subnormals, infinity, NaN) takes the
// library's logarithm.
int log2_truncated(double x) {
    const std::uint64_t bits = bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>(bits >> 52);  // sign bit included: negative x is above 2046
    const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    constexpr std::uint64_t margin = std::uint64_t{1} << 32;  // 2^-20 of the mantissa
    if (biased >= 1 && biased <= 2046 && mantissa >= margin &&
        mantissa <= (std::uint64_t{1} << 52) - margin) {
        const int e = biased - 1023;
        return e >= 0 ? e : e + 1;
    }
    return log2_truncated_by_library(x);
}

}  // namespace

void choose_scfsi(scfsi_statistics& stats, const granule_spectrum& xr, side_info& si,
                  const masking_ratio& allowed_noise, int ch, int gr, const sfb_table& bounds) {
    std::array<double, long_scalefactor_bands> band_energy{};
    if (!is_short_block(si.granules[at(gr)][at(ch)])) {
        for (int b = 0; b < long_scalefactor_bands; ++b) {
            double energy = 0.0;
            for (int i = bounds.l[at(b)]; i < bounds.l[at(b + 1)]; ++i) {
                energy += xr[at(i)] * xr[at(i)];
            }
            band_energy[at(b)] = energy;
        }
    }
    choose_scfsi(stats, max_abs_spectrum(xr, 0, granule_lines), band_energy, si, allowed_noise, ch,
                 gr);
}

void choose_scfsi(scfsi_statistics& stats, double largest,
                  const std::array<double, long_scalefactor_bands>& band_energy, side_info& si,
                  const masking_ratio& allowed_noise, int ch, int gr) {
    const std::size_t g = at(gr);
    const std::size_t c = at(ch);
    stats.max_magnitude[g][c] = static_cast<int>(largest);
    if (!is_short_block(si.granules[g][c])) {
        for (int b = 0; b < long_scalefactor_bands; ++b) {
            stats.energy_log2[g][c][at(b)] = log2_truncated(band_energy[at(b)]);
            stats.allowed_log2[g][c][at(b)] = log2_truncated(allowed_noise.l[g][c][at(b)]);
        }
    }
    if (gr == 0) return;

    const auto& e0 = stats.energy_log2[0][c];
    const auto& e1 = stats.energy_log2[1][c];
    const auto& a0 = stats.allowed_log2[0][c];
    const auto& a1 = stats.allowed_log2[1][c];
    int energy_change = 0;
    for (int b = 0; b < long_scalefactor_bands; ++b)
        energy_change += std::abs(e0[at(b)] - e1[at(b)]);
    const bool similar = stats.max_magnitude[0][c] != 0 && stats.max_magnitude[1][c] != 0 &&
                         !is_short_block(si.granules[0][c]) && !is_short_block(si.granules[1][c]) &&
                         energy_change < 100;
    for (int band = 0; band < 4; ++band) {
        std::uint32_t flag = 0;
        if (similar) {
            int s0 = 0;
            int s1 = 0;
            for (int b = scfsi_band_starts[at(band)]; b < scfsi_band_starts[at(band + 1)]; ++b) {
                s0 += std::abs(e0[at(b)] - e1[at(b)]);
                s1 += std::abs(a0[at(b)] - a1[at(b)]);
            }
            flag = (s0 < 10 && s1 < 10) ? 1u : 0u;
        }
        si.scfsi[c][at(band)] = flag;
    }
}

// The cost depends on the code and the scfsi flags only, not on the values.
int scalefactor_bits(const scalefactors& /*sf*/, int gr, int ch, const side_info& si) {
    const granule_info& gi = si.granules[at(gr)][at(ch)];
    const int slen1 = slen1_table[gi.scalefac_compress];
    const int slen2 = slen2_table[gi.scalefac_compress];
    if (is_short_block(gi)) return 18 * (slen1 + slen2);
    // Bands per scfsi band times the length of its group.
    const std::array<int, 4> group_bits = {6 * slen1, 5 * slen1, 5 * slen2, 5 * slen2};
    int bits = 0;
    for (int band = 0; band < 4; ++band) {
        if (gr == 1 && si.scfsi[at(ch)][at(band)] != 0) continue;
        bits += group_bits[at(band)];
    }
    return bits;
}

int choose_scalefac_compress(const scalefactors& sf, granule_info& gi, int gr, int ch) {
    const std::size_t g = at(gr);
    const std::size_t c = at(ch);
    int max1 = 0;
    int max2 = 0;
    if (is_short_block(gi)) {
        for (int b = 0; b < short_scalefactor_bands; ++b) {
            for (int w = 0; w < 3; ++w) {
                int& m = b < 6 ? max1 : max2;
                m = std::max(m, sf.s[g][c][at(b)][at(w)]);
            }
        }
    } else {
        for (int b = 0; b < long_scalefactor_bands; ++b) {
            int& m = b < 11 ? max1 : max2;
            m = std::max(m, sf.l[g][c][at(b)]);
        }
    }
    for (int k = 0; k < 16; ++k) {
        if (max1 < (1 << slen1_table[at(k)]) && max2 < (1 << slen2_table[at(k)])) {
            gi.scalefac_compress = static_cast<std::uint32_t>(k);
            return scalefactors_fit;
        }
    }
    return scalefactors_overflow;
}

}  // namespace quaver
