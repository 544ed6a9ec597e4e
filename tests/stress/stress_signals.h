// The signals of the stress matrix: inputs that drive the iteration loops,
// the bit reservoir and the block switching to their limits (silence and
// near-silence, DC, full-scale squares, Nyquist, noise, clicks, sweeps) and
// inputs whose length is itself an edge (a few samples, whole frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quaver::stress {

enum class stress_signal {
    silence,    // digital silence
    dither,     // +-1 LSB of random dither
    impulse,    // a lone 1-LSB impulse in silence
    dc,         // DC offsets, one of them full scale
    square,     // full-scale square waves
    nyquist,    // +32767, -32767, ... alternating
    noise,      // full-scale white noise
    clicks,     // single-sample clicks in silence
    castanets,  // sharp, fast-decaying full-scale bursts
    sweep,      // fast exponential sweeps up to the top of the band
    few,        // an input of a few samples
    whole,      // an input of exactly 1152 * n samples
};

inline constexpr stress_signal all_stress_signals[] = {
    stress_signal::silence,   stress_signal::dither,  stress_signal::impulse, stress_signal::dc,
    stress_signal::square,    stress_signal::nyquist, stress_signal::noise,   stress_signal::clicks,
    stress_signal::castanets, stress_signal::sweep,   stress_signal::few,     stress_signal::whole};

const char* name_of(stress_signal s);

// Interleaved samples of `signal` for `channels` channels at `rate_hz`. The short
// form lasts a few frames, the long one about two seconds; the lengths of `few`
// and `whole` are their point and stay as they are. Stereo channels differ.
std::vector<std::int16_t> make_stress_signal(stress_signal signal, int channels, int rate_hz,
                                             bool long_form);

// `seconds` of pieces of the signals above that can fill any length, one after
// the other, of random kind, length (20 ms to 1.5 s) and level, from `seed`: the
// state that the loops and the reservoir carry from one piece into the next
// meets every kind of change.
std::vector<std::int16_t> make_varied_signal(int channels, int rate_hz, double seconds,
                                             std::uint64_t seed);

}  // namespace quaver::stress
