// Real-valued split-radix FFT for the psychoacoustic model: energies and phases
// of 1024-point and 256-point transforms of 32-bit float samples.
#pragma once

#include <array>
#include <vector>

namespace quaver {

// Twiddle tables per transform size (slot = log2 of the size) and the
// bit-reversal seed table; filled on first use of a size, kept for the run.
struct fft_state {
    std::array<std::vector<float>, 26> real_twiddles;     // 3 x (n/4 - 2) per slot
    std::array<std::vector<float>, 26> complex_twiddles;  // 6 x (n/4 - 2) per slot
    std::vector<int> seed;                                // bit-reversal seed table
    int seed_logm = -1;                                   // logm the seed table was built for
};

// n must be 1024 or 256; x is destroyed. energy and phase hold n floats each.
void psy_fft(fft_state& fft, float* x, float* energy, float* phase, int n);
void real_srfft(fft_state& fft, float* x, int logm);
void SRFFT(fft_state& fft, float* re, float* im, int logm);
void bit_reverse(fft_state& fft, float* x, int logm);
void energy_phase(const float* x, float* energy, float* phase, int n);

}  // namespace quaver
