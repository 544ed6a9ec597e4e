// The FFT entry points of the model's definition, for any size, on the
// kernels of an fft_state: the encoder itself runs only long_fft and short_fft
// (src/psy/fft.h), whose results these give after permuting the spectrum.
#pragma once

#include "psy/fft.h"

namespace quaver::reference {

// n must be 1024 or 256; x is destroyed. energy and phase hold n floats each.
void psy_fft(fft_state& fft, float* x, float* energy, float* phase, int n);
// The real transform of 2^logm floats in place (spectrum in bit-reversed order).
void real_srfft(fft_state& fft, float* x, int logm);
// The complex transform of 2^logm values in place (bit-reversed order).
void SRFFT(fft_state& fft, float* re, float* im, int logm);
// plain_bit_reverse.
void bit_reverse(fft_state& fft, float* x, int logm);
// Energies and phases of a half-complex spectrum in natural order.
void energy_phase(const float* x, float* energy, float* phase, int n);
// The phases of lines [first, end) of the same spectrum as unit vectors, as
// long_fft and short_fft give them: (Re X, Im X) / |X| in float, (1, 0) below
// the energy floor, line 0 (±1, 0) by its sign.
void phase_vectors(const float* x, float* cos_phase, float* sin_phase, int n, int first, int end);

}  // namespace quaver::reference
