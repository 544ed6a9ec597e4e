// The threshold in quiet of the ear and the playback level at which the
// encoder applies it: how much energy a band may hold (or be left with as
// noise) and still not be heard, however little masking it has.
#pragma once

namespace quaver {

// The level a full-scale sine (amplitude 1 in the transforms' unit, 32768 in
// 16-bit samples) is taken to be played at, dB SPL: loud listening, a little
// above the 92 dB that objective measures commonly assume. Chosen by
// measurement of the noise-to-mask ratio (long and short frames) on recorded
// and rendered music at 64, 128 and 192 kbit/s against 86 and 92 dB, which
// allow more noise and measured up to 0.5 dB worse (bench/RESULTS.md).
inline constexpr double full_scale_sine_spl_db = 98.0;

// Terhardt's approximation of the threshold in quiet of a sine, dB SPL, at
// frequency hz; below 20 Hz as at 20 Hz (the curve rises without bound
// toward 0 Hz).
double threshold_in_quiet_db(double hz);

// The lowest threshold in quiet, dB SPL, at the `count` frequencies
// (first + i) · spacing_hz for i = 0..count - 1: a band's lines, the band
// held to its most sensitive one.
double lowest_threshold_in_quiet_db(double first, int count, double spacing_hz);

// The energy of a sine at level_db dB SPL as a fraction of a full-scale
// sine's at the playback level.
double quiet_energy_fraction(double level_db);

}  // namespace quaver
