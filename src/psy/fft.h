// Real-valued split-radix FFT for the psychoacoustic model: energies and phases
// (as unit vectors) of 1024-point and 256-point transforms of 32-bit float samples.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "psy/fft_kernels.h"

namespace quaver {

// Twiddle tables and index tables per transform size (slot = log2 of the
// size); filled on first use of a size, kept for the run.
struct fft_state {
    std::array<std::vector<float>, 26> real_twiddles;     // 3 x (n/4 - 2) per slot
    std::array<std::vector<float>, 26> complex_twiddles;  // 6 x (n/4 - 2) per slot
    // The same factors by index i = 0..n/4 - 1 in one row per factor (entries 0
    // and n/8 hold 0), for the loops that rotate four lines at a time; built
    // with the tables above.
    std::array<std::vector<float>, 26> real_rows;     // 3 rows of n/4 per slot
    std::array<std::vector<float>, 26> complex_rows;  // 6 rows of n/4 per slot
    // [slot][i]: i with its logm bits reversed, for the transforms that read
    // the spectrum without permuting it.
    std::array<std::vector<std::uint16_t>, 26> reversed_index;
    // [slot]: the positions of lines k and n - k, k = 0..n/2, in that order.
    std::array<std::vector<std::int32_t>, 26> line_index;
    // The row tables by slot that the real transforms made so far reach, set up
    // on first use; only the object that set them up uses them (a copy sets up
    // its own).
    struct row_table_pointers {
        const fft_state* owner = nullptr;
        int real_top = 3;     // real[4..real_top] are set
        int complex_top = 3;  // complex[4..complex_top] are set
        std::array<const float*, 26> real{};
        std::array<const float*, 26> complex{};
    };
    row_table_pointers row_pointers;
    const fft_kernels* kernels = &fft_kernels_sse2;  // the level's loops, set by psy_init
};

// The phase of a line as a unit vector: cos_phase = Re X / |X|, sin_phase =
// Im X / |X| in float, (1, 0) where |X|² is below the energy floor (phase 0).

// The energies of a 256-point block x (destroyed) and the phases of lines
// [first, end) (1 <= first <= end <= 128) as unit vectors: the real transform
// of fft.kernels, its spectrum read in place, in bit-reversed order (x is left
// so); every other line's unit vector is left as it was.
void short_fft(fft_state& fft, float* x, float* energy, float* cos_phase, float* sin_phase,
               int first, int end);
// The same of a 1024-point block: the energies of lines 0..511, the unit
// vectors of lines [0, phase_end) only (1 <= phase_end <= 8), line 0's (±1, 0)
// by the sign of its real value, every other line's left as it was.
void long_fft(fft_state& fft, float* x, float* energy, float* cos_phase, float* sin_phase,
              int phase_end = 8);

// The twiddle rows that fft.kernels' real transform of 2^logm points reads
// (real ones of sizes 2^4..2^logm, complex ones of 2^4..2^(logm - 2)), made on
// first use of a size. short_fft and long_fft make them for their sizes; the
// kernel tests call it for the others.
void prepare_transforms(fft_state& fft, int logm);
// The complex transform's rows of size 2^m (4 <= m <= 25), made on first use.
const float* complex_row_table(fft_state& fft, int m);

}  // namespace quaver
