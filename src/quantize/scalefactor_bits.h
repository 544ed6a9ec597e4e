// Scalefactor coding of a granule: the scfsi decision (ISO/IEC 11172-3,
// 2.4.2.7 scfsi), the part 2 bit count and the choice of scalefac_compress
// (2.4.2.7, Table of slen1/slen2).
#pragma once

#include "common/arrays.h"
#include "common/side_info.h"
#include "quantize/quantizer.h"

namespace quaver {

inline constexpr int long_scalefactor_bands = 21;   // bands 0..20 carry scalefactors
inline constexpr int short_scalefactor_bands = 12;  // bands 0..11 carry scalefactors

// First long band of each scfsi band (0..5, 6..10, 11..15, 16..20), then 21.
inline constexpr std::array<int, 5> scfsi_band_starts = {0, 6, 11, 16, 21};

// Statistics of every granule and channel of the current frame, compared at
// granule 1; they live for the whole run.
struct scfsi_statistics {
    array2<int, 2, 2> max_magnitude{};     // [gr][ch] integer part of the largest magnitude
    array3<int, 2, 2, 21> energy_log2{};   // [gr][ch][long band] band energy, log2 truncated
    array3<int, 2, 2, 21> allowed_log2{};  // [gr][ch][long band] allowed distortion, log2 truncated
};

// Stores the statistics of granule gr; at gr 1 decides si.scfsi[ch].
void choose_scfsi(scfsi_statistics& stats, const granule_spectrum& xr, side_info& si,
                  const masking_ratio& allowed_noise, int ch, int gr, const sfb_table& bounds);
// The same from the largest magnitude (max_abs_spectrum over all lines) and the
// energies of the long bands (each band's squares summed in line order; read
// for long blocks only).
void choose_scfsi(scfsi_statistics& stats, double largest,
                  const std::array<double, long_scalefactor_bands>& band_energy, side_info& si,
                  const masking_ratio& allowed_noise, int ch, int gr);

// Bits of the scalefactors of one granule and channel (part 2 of part2_3_length).
int scalefactor_bits(const scalefactors& sf, int gr, int ch, const side_info& si);

inline constexpr int scalefactors_fit = 0;
inline constexpr int scalefactors_overflow = 2;

// Sets scalefac_compress to the first code that holds the scalefactors;
// scalefactors_overflow (and no change) when none does.
int choose_scalefac_compress(const scalefactors& sf, granule_info& gi, int gr, int ch);

}  // namespace quaver
