// The stress matrix signals, from fixed seeds.
#include "stress/stress_signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "support/signals.h"

namespace quaver::stress {
namespace {

using support::signal_format;

// 3 frames and a part of a fourth: the last frame is padded with silence.
constexpr std::size_t short_length = 3 * 1152 + 500;
// Far less than one frame of 1152 samples.
constexpr std::size_t few_length = 5;
constexpr std::size_t whole_frames_short = 3;
// 80 * 1152 = 92160 samples per channel, about 2.1 s at 44100 Hz.
constexpr std::size_t whole_frames_long = 80;

// The limits are tested before rounding, so the cast only sees values that fit: 36000 gives 32767,
// and 32766.6 rounds to 32767.
std::int16_t clip(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<std::int16_t>(std::lround(v));
}

// SplitMix64, as the support generators use: fixed by its definition.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Makes one channel of a signal. The seed depends on ch alone, so a repeated call gives the same
// samples, while the two channels of a random signal differ. The buffer starts at zero, and the
// sparse kinds write only their events into it.
std::vector<std::int16_t> one_channel(stress_signal signal, int ch, int rate_hz,
                                      std::size_t length) {
    const signal_format mono{1, rate_hz, length};
    std::vector<std::int16_t> out(length, 0);
    std::uint64_t state = 101 + static_cast<std::uint64_t>(ch);
    switch (signal) {
        case stress_signal::silence:
            break;
        case stress_signal::dither:
            for (std::int16_t& s : out) {
                // The remainders 0, 1 and 2 become -1, 0 and +1.
                s = static_cast<std::int16_t>(static_cast<int>(next_random(state) % 3) - 1);
            }
            break;
        case stress_signal::impulse:
            // The index must stay below length: in the short form of 3956 samples it is 1978 for
            // channel 0 and 2075 for channel 1.
            out[length / 2 + 97 * static_cast<std::size_t>(ch)] = 1;
            break;
        case stress_signal::dc:
            for (std::int16_t& s : out) s = ch == 0 ? 8192 : -32768;
            break;
        case stress_signal::square:
            return support::make_square(mono, ch == 0 ? 1000.0 : 3100.0, 1.0);
        case stress_signal::nyquist:
            for (std::size_t n = 0; n < length; ++n) {
                // Uses -32767 rather than -32768 so that the wave has no DC part. The second
                // channel starts on the other sign, so the two channels cancel in their sum.
                out[n] = (n + static_cast<std::size_t>(ch)) % 2 == 0 ? 32767 : -32767;
            }
            break;
        case stress_signal::noise:
            return support::make_noise(mono, 1.0, 7 + static_cast<std::uint64_t>(ch));
        case stress_signal::clicks: {
            // Every 1500 samples (1100 in the second channel), 0.8 of full scale:
            // between them, granules with a few very quiet lines.
            const std::size_t interval = ch == 0 ? 1500 : 1100;
            // Starts half an interval in: channel 0 clicks at 750, 2250 and 3750 in the short
            // form.
            for (std::size_t n = interval / 2; n < length; n += interval) out[n] = 26214;
            break;
        }
        case stress_signal::castanets: {
            // A 64-sample burst of noise decaying with a time constant of 8 samples,
            // every 1000 samples (every 700 in the second channel).
            const std::size_t interval = ch == 0 ? 1000 : 700;
            for (std::size_t n = 0; n < length; ++n) {
                // k is the position within the current burst. The half-interval shift puts the
                // first burst of channel 0 at sample 500 and that of channel 1 at 350, so the
                // input opens with silence.
                const std::size_t k = (n + interval / 2) % interval;
                if (k >= 64) continue;
                // The top 53 bits over 2^52 give [0, 2), and minus 1 gives [-1, 1).
                const double u = static_cast<double>(next_random(state) >> 11) * 0x1.0p-52 - 1.0;
                out[n] = clip(32767.0 * u * std::exp(-static_cast<double>(k) / 8.0));
            }
            break;
        }
        case stress_signal::sweep: {
            // From 20 Hz to 0.49 of the rate in 2048 samples (1536 in the second
            // channel), over and over.
            const double period = ch == 0 ? 2048.0 : 1536.0;
            const double from = 20.0 / rate_hz;
            // Frequencies here are in cycles per sample; with this k, from * exp(k * t) climbs
            // from 20 Hz at t = 0 towards 0.49 of the rate as t nears 1.
            const double k = std::log(0.49 / from);
            double phase = 0.0;
            for (std::size_t n = 0; n < length; ++n) {
                const double t = std::fmod(static_cast<double>(n), period) / period;
                // The phase is summed up sample by sample, so the sine has no phase jump where t
                // falls back to 0 and the frequency drops to 20 Hz.
                phase += 2.0 * std::numbers::pi * from * std::exp(k * t);
                out[n] = clip(0.9 * 32767.0 * std::sin(phase));
            }
            break;
        }
        case stress_signal::few:
            for (std::size_t n = 0; n < length; ++n) {
                // A ramp that runs into the limit: channel 0 gives 9000, 18000, 27000, 32767,
                // 32767, and channel 1 ends at -32768.
                out[n] = clip((ch == 0 ? 9000.0 : -7000.0) * static_cast<double>(n + 1));
            }
            break;
        case stress_signal::whole: {
            // A chord with a little noise.
            out = support::make_chord(mono, {220.0 * (ch + 1), 330.0, 445.0, 1210.0}, 0.6);
            for (std::int16_t& s : out) {
                // Adds an even spread of whole numbers from -300 to 300.
                s = clip(s + static_cast<double>(next_random(state) % 601) - 300.0);
            }
            break;
        }
    }
    return out;
}

}  // namespace

const char* name_of(stress_signal s) {
    // In the order of the enumeration.
    constexpr std::array<const char*, 12> names = {"silence",   "dither",  "impulse", "dc",
                                                   "square",    "nyquist", "noise",   "clicks",
                                                   "castanets", "sweep",   "few",     "whole"};
    // The enumerators count up from 0 without gaps, so the value is the index; a new one needs its
    // name at the same place.
    return names[static_cast<std::size_t>(s)];
}

std::vector<std::int16_t> make_stress_signal(stress_signal signal, int channels, int rate_hz,
                                             bool long_form) {
    std::size_t length = long_form ? 2 * static_cast<std::size_t>(rate_hz) : short_length;
    if (signal == stress_signal::few) length = few_length;
    if (signal == stress_signal::whole) {
        // Replaces the length chosen above, whatever the rate: 3456 samples per channel in the
        // short form.
        length = 1152 * (long_form ? whole_frames_long : whole_frames_short);
    }
    std::vector<std::vector<std::int16_t>> parts;
    for (int ch = 0; ch < channels; ++ch) parts.push_back(one_channel(signal, ch, rate_hz, length));
    return support::interleave(parts);
}

// Builds all channels piece by piece. Kind, length and level are drawn once per piece and shared
// by the channels, so these stay equally long for interleave. Needs at least one channel, because
// the loop measures progress on parts[0].
std::vector<std::int16_t> make_varied_signal(int channels, int rate_hz, double seconds,
                                             std::uint64_t seed) {
    // The signals that can fill a piece of any length.
    constexpr std::array<stress_signal, 9> kinds = {
        stress_signal::silence, stress_signal::dither,    stress_signal::dc,
        stress_signal::square,  stress_signal::nyquist,   stress_signal::noise,
        stress_signal::clicks,  stress_signal::castanets, stress_signal::sweep};
    const auto total = static_cast<std::size_t>(seconds * rate_hz);
    std::vector<std::vector<std::int16_t>> parts(static_cast<std::size_t>(channels));
    std::uint64_t state = seed;
    const auto uniform = [&state] {
        return static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;  // [0, 1)
    };
    // A piece has at least 20 ms (640 samples at 32000 Hz) unless the remainder is shorter, so the
    // loop ends and hits total exactly.
    while (parts[0].size() < total) {
        // 20 ms to 1.5 s of one kind; three in ten at full level, the others
        // 0 to -80 dB (dither stays +-1).
        const auto length = std::min(total - parts[0].size(),
                                     static_cast<std::size_t>((0.02 + 1.48 * uniform()) * rate_hz));
        // Length, kind and level draw from one sequence in this order; swapping the draws would
        // change the signal of every seed.
        const stress_signal kind = kinds[next_random(state) % kinds.size()];
        // The second draw happens only when the first is 0.3 or more; a draw of 0.5 then gives
        // 10^-2, or -40 dB.
        const double level = uniform() < 0.3 ? 1.0 : std::pow(10.0, -4.0 * uniform());
        for (int ch = 0; ch < channels; ++ch) {
            const std::vector<std::int16_t> piece = one_channel(kind, ch, rate_hz, length);
            std::vector<std::int16_t>& out = parts[static_cast<std::size_t>(ch)];
            for (const std::int16_t v : piece) {
                // Dither is left unscaled because any level below 0.5 would round its +-1 to
                // silence.
                out.push_back(kind == stress_signal::dither ? v : clip(level * v));
            }
        }
    }
    return support::interleave(parts);
}

}  // namespace quaver::stress
