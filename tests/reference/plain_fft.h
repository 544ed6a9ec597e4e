// The split-radix FFT as plain scalar loops, one line at a time, with its
// twiddle factors in the tables' own interleaved layout: the fast transforms
// must give the same bits.
#pragma once

#include <vector>

namespace quaver::reference {

// In-place real transform of 2^logm floats (output in bit-reversed order).
void plain_real_srfft(float* x, int logm);
// In-place complex transform of 2^logm values (output in bit-reversed order).
void plain_srfft(float* re, float* im, int logm);
// Exchanges x[i] and x[r(i)], r(i) being i with its logm bits reversed.
void plain_bit_reverse(float* x, int logm);

}  // namespace quaver::reference
