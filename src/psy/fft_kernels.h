// The vector loops of the FFT, one table per instruction set (common/cpu.h).
// psy_init picks the table once into fft_state::kernels; fft.cpp calls
// through it. Every table gives the same bits.
#pragma once

#include <array>
#include <cstdint>

#include "common/cpu.h"

namespace quaver {

struct fft_state;

struct fft_kernels {
    // The real split-radix transform of 2^logm points in place, the spectrum
    // in bit-reversed order; prepare_transforms(fft, logm) has run
    // (reference::plain_real_srfft).
    void (*real_transform)(fft_state& fft, float* x, int logm);
    // The complex split-radix transform of 2^m points in place, bit-reversed;
    // rows[m] are the complex row tables of size 2^m for m >= 4
    // (reference::plain_srfft).
    void (*srfft_core)(const std::array<const float*, 26>& rows, float* re, float* im, int m);
    // The 256-point real_transform of short_fft, then its energies from the
    // spectrum in bit-reversed order: sums[k] = x[lo[k]]² + x[hi[k]]² for
    // k = 1..127, energy[k] the same raised to the floor, energy[0] and
    // energy[128] the real lines squared, energy[128 + k] = energy[128 - k].
    void (*short_transform)(fft_state& fft, float* x, const std::int32_t* lo,
                            const std::int32_t* hi, float* sums, float* energy);
    // The 1024-point real_transform of long_fft, then energy[k] = x[lo[k]]² +
    // x[hi[k]]² for lines 8..511.
    void (*long_transform)(fft_state& fft, float* x, const std::int32_t* lo, const std::int32_t* hi,
                           float* energy);
};

extern const fft_kernels fft_kernels_sse2;  // fft.cpp
extern const fft_kernels fft_kernels_avx2;  // fft_avx2.cpp

const fft_kernels& fft_kernels_for(vector_level level);

}  // namespace quaver
