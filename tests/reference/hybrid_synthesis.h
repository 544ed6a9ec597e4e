// The decoder's side of the Layer III hybrid filterbank (ISO/IEC 11172-3,
// 2.4.3.4.8 to 2.4.3.4.10): inverse alias butterflies, inverse MDCT with
// overlap-add and frequency inversion, and the polyphase synthesis filterbank
// with the window D[i] of Table B.3. Used to check that the analysis side
// loses nothing.
#pragma once

#include <array>
#include <string>

#include "common/arrays.h"

namespace quaver::reference {

// Cosines and windows of the synthesis, with the exact π.
struct synthesis_tables {
    std::array<double, 512> d{};        // Table B.3
    array2<double, 64, 32> matrix{};    // [i][k] = cos((16 + i)(2k + 1)π/64)
    array2<double, 36, 18> long_cos{};  // [i][k] = cos((2i + 19)(2k + 1)π/72)
    array2<double, 12, 6> short_cos{};  // [i][k] = cos((2i + 7)(2k + 1)π/24)
    array2<double, 4, 36> window{};     // [block type][i]
};

// Reads D[0..511] from the reference data file of lines "i D[i]" (# lines skipped).
synthesis_tables make_synthesis_tables(const std::string& synthesis_window_path);

struct synthesis_channel {             // one per channel
    array2<double, 32, 18> overlap{};  // [subband][time]: second halves of the last block
    std::array<double, 1024> v{};      // the standard's V vector, V[0] the newest
};

// Undoes the alias-reduction butterflies of a granule that is not short.
void inverse_alias_reduction(std::array<double, 576>& lines);

// One granule's 576 lines into 18 × 32 subband samples ([time][subband]):
// inverse MDCT, window, overlap-add with the previous granule, frequency inversion.
void inverse_mdct(const synthesis_tables& t, synthesis_channel& c,
                  const std::array<double, 576>& lines, int block_type,
                  array2<double, 18, 32>& subband);

// 32 subband samples into 32 output samples, scaled like the analysis input (±1).
void polyphase_synthesis(const synthesis_tables& t, synthesis_channel& c,
                         const std::array<double, 32>& s, double* pcm);

}  // namespace quaver::reference
