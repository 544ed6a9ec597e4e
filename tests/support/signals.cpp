// Test support: signal generators, WAVE bytes, files and FNV-1a 64.
#include "support/signals.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace quaver::support {
namespace {

// Builds repeatable test audio, together with the filter, byte, file and hash helpers used around
// it. The tone, sweep, click and square generators give generate a function of the sample time; it
// takes one value per time as a fraction of full scale, sends it through to_pcm and copies it to
// all channels. make_noise instead draws a value for every single sample. The 16-bit low-pass
// wraps the double one, which filters whole channels through fft_in_place, and wave_file_bytes
// puts a header in front of what pcm_bytes gives. The generators keep no state between calls, so
// equal arguments give equal samples.
constexpr double full_scale = 32767.0;

// The scale is 32767 on both sides, so 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached
// only by values slightly below -1.0. Halves round away from zero: 0.5 is 16383.5 and becomes
// 16384. Clipping comes before the cast because converting an out-of-range double to an integer is
// undefined.
std::int16_t to_pcm(double x) {
    const double v = std::round(x * full_scale);
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<std::int16_t>(v);
}

// Calls value_at once per sample time, in rising order, and not once per channel, so the channels
// are identical by construction.
template <class F>
std::vector<std::int16_t> generate(const signal_format& f, F value_at) {
    std::vector<std::int16_t> out(f.length * static_cast<std::size_t>(f.channels));
    for (std::size_t n = 0; n < f.length; ++n) {
        const std::int16_t v = to_pcm(value_at(n));
        for (int ch = 0; ch < f.channels; ++ch)
            out[n * static_cast<std::size_t>(f.channels) + static_cast<std::size_t>(ch)] = v;
    }
    return out;
}

// SplitMix64: a tiny generator whose output is fixed by its definition on every
// platform (the standard library's distributions are not).
std::uint64_t split_mix(std::uint64_t& state) {
    // The state only ever moves on by a fixed step, modulo 2^64; the mixing below works on the
    // copy z and does not feed back into it.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Writes the low byte first: 0x1234 in 2 bytes gives 0x34, 0x12. Bits above the requested bytes
// are dropped. At most 4 bytes may be asked for, since a 32-bit value cannot be shifted by 32.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::int16_t> make_silence(const signal_format& f) {
    return std::vector<std::int16_t>(f.length * static_cast<std::size_t>(f.channels), 0);
}

std::vector<std::int16_t> make_sine(const signal_format& f, double frequency_hz, double amplitude,
                                    double phase_rad) {
    // Radians per sample: 441 Hz at 44100 Hz gives 2 pi / 100, a period of 100 samples. The phase
    // is computed from n each time rather than summed up, so rounding errors do not build up over
    // a long signal.
    const double w = 2.0 * std::numbers::pi * frequency_hz / f.sample_rate_hz;
    return generate(f, [&](std::size_t n) {
        return amplitude * std::sin(w * static_cast<double>(n) + phase_rad);
    });
}

std::vector<std::int16_t> make_chord(const signal_format& f,
                                     const std::vector<double>& frequencies_hz, double amplitude) {
    // Sharing the amplitude out bounds the sum by it: four tones at 0.8 get 0.2 each, so peaks
    // that coincide still do not clip. An empty list would divide by zero here and gives silence
    // instead.
    const double each =
        frequencies_hz.empty() ? 0.0 : amplitude / static_cast<double>(frequencies_hz.size());
    return generate(f, [&](std::size_t n) {
        double sum = 0.0;
        for (double hz : frequencies_hz) {
            sum +=
                std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / f.sample_rate_hz);
        }
        return each * sum;
    });
}

std::vector<std::int16_t> make_sweep(const signal_format& f, double from_hz, double to_hz,
                                     double amplitude) {
    const double seconds = static_cast<double>(f.length) / f.sample_rate_hz;
    // The frequency at time t is from_hz * exp(k t / seconds), so equal times cover equal ratios:
    // from 100 to 1600 Hz the midpoint is 400 Hz. Both frequencies must be positive for the
    // logarithm. Equal ones make k zero, which the phase formula would divide by, hence its
    // separate plain-sine case.
    const double k = std::log(to_hz / from_hz);
    return generate(f, [&](std::size_t n) {
        const double t = static_cast<double>(n) / f.sample_rate_hz;
        // Phase of an exponential sweep: integral of from * exp(k t / T).
        const double phase = k == 0.0 ? 2.0 * std::numbers::pi * from_hz * t
                                      : 2.0 * std::numbers::pi * from_hz * seconds / k *
                                            (std::exp(k * t / seconds) - 1.0);
        return amplitude * std::sin(phase);
    });
}

// Draws run through the interleaved array in order, so the seed and the total sample count fix the
// whole array, while the channel count decides which channel a draw lands in. Of each 64-bit draw
// the top 53 bits are kept, as many as a double holds exactly.
std::vector<std::int16_t> make_noise(const signal_format& f, double amplitude, std::uint64_t seed) {
    std::vector<std::int16_t> out(f.length * static_cast<std::size_t>(f.channels));
    std::uint64_t state = seed;
    for (std::int16_t& s : out) {
        // 53 random bits to a uniform value in [-1, 1).
        const double u = static_cast<double>(split_mix(state) >> 11) * 0x1.0p-52 - 1.0;
        s = to_pcm(amplitude * u);
    }
    return out;
}

std::vector<std::int16_t> make_clicks(const signal_format& f, std::size_t interval,
                                      double amplitude) {
    return generate(f, [&](std::size_t n) {
        // An interval of 100 puts clicks at samples 50, 150, 250. The test for 0 must come first,
        // as the remainder by 0 is undefined; such an interval gives silence.
        return interval != 0 && n % interval == interval / 2 ? amplitude : 0.0;
    });
}

std::vector<std::int16_t> make_square(const signal_format& f, double frequency_hz,
                                      double amplitude) {
    return generate(f, [&](std::size_t n) {
        // Only the fractional part of the cycle count matters. At 441 Hz and 44100 Hz samples 0 to
        // 49 are positive, sample 50 is at exactly 0.5 and starts the negative half.
        const double cycles = frequency_hz * static_cast<double>(n) / f.sample_rate_hz;
        return cycles - std::floor(cycles) < 0.5 ? amplitude : -amplitude;
    });
}

namespace {

// In-place radix-2 transform of a power-of-two length; `inverse` conjugates
// the twiddles (no scaling).
void fft_in_place(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    // Puts the elements in bit-reversed order, which the in-place stages below need to leave their
    // result in natural order. j counts in reverse, carrying from the top bit downwards: for n = 8
    // it runs 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j handles each pair once; a second swap
    // would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Each stage joins pairs of transforms of len / 2 into transforms of len. With k as the outer
    // loop, sine and cosine are computed n - 1 times in all (1 + 2 + 4 = 7 for n = 8), at the
    // price of striding through the array.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
        // Each twiddle once per stage.
        for (std::size_t k = 0; k < len / 2; ++k) {
            const double phi = angle * static_cast<double>(k);
            const std::complex<double> w(std::cos(phi), std::sin(phi));
            for (std::size_t start = 0; start < n; start += len) {
                // Both inputs are copied out first, because the sum overwrites a[start + k] before
                // the difference is formed.
                const std::complex<double> u = a[start + k];
                const std::complex<double> b = a[start + k + len / 2];
                // Written out: the operator checks for infinities at every product.
                const std::complex<double> v(b.real() * w.real() - b.imag() * w.imag(),
                                             b.real() * w.imag() + b.imag() * w.real());
                a[start + k] = u + v;
                a[start + k + len / 2] = u - v;
            }
        }
    }
}

}  // namespace

// Each channel is copied into a zero-padded complex buffer, transformed, weighted bin by bin and
// transformed back. The size of the result equals that of the input.
std::vector<double> lowpassed(const std::vector<double>& interleaved, int channels,
                              int sample_rate_hz, double cutoff_hz, double taper_hz) {
    if (cutoff_hz <= 0.0 || channels <= 0) return interleaved;
    const auto stride = static_cast<std::size_t>(channels);
    const std::size_t length = interleaved.size() / stride;
    // Room for the filter's response on both sides, so that nothing wraps around.
    std::size_t n = 1;
    while (n < length + 8192) n <<= 1;
    // Starts as zeros, and samples after the last whole frame stay so, since length counts whole
    // frames only. For 1000 samples per channel n is 16384, the first power of two that holds
    // 9192.
    std::vector<double> out(interleaved.size());
    std::vector<std::complex<double>> a(n);
    for (std::size_t ch = 0; ch < stride; ++ch) {
        // The buffer is shared by the channels and still holds the previous one's output, padding
        // included, so all of it must be cleared.
        std::fill(a.begin(), a.end(), std::complex<double>());
        for (std::size_t i = 0; i < length; ++i) a[i] = interleaved[i * stride + ch];
        fft_in_place(a, false);
        // The input is real, so bins k and n - k are conjugates and need the same gain for the
        // output to stay real. Bins 0 and n / 2 have no separate mirror: a[n] would be out of
        // range, and n / 2 would be weighted twice.
        for (std::size_t k = 0; k <= n / 2; ++k) {
            const double f = static_cast<double>(k) * sample_rate_hz / static_cast<double>(n);
            double g = 1.0;
            // With a cut-off of 16000 and a taper of 1000 the gain is 1 up to 15000, 0.5 at 15500
            // and 0 from 16000. This branch comes first, so a taper of 0 never reaches the
            // division below.
            if (f >= cutoff_hz) {
                g = 0.0;
            } else if (f > cutoff_hz - taper_hz) {
                g = 0.5 * (1.0 + std::cos(std::numbers::pi * (f - (cutoff_hz - taper_hz)) / taper_hz));
            }
            a[k] *= g;
            if (k != 0 && k != n / 2) a[n - k] *= g;
        }
        fft_in_place(a, true);
        for (std::size_t i = 0; i < length; ++i) {
            // The two unscaled transforms together multiply by n, which is divided out here; the
            // imaginary part holds only rounding residue.
            out[i * stride + ch] = a[i].real() / static_cast<double>(n);
        }
    }
    return out;
}

std::vector<std::int16_t> lowpassed(const std::vector<std::int16_t>& interleaved, int channels,
                                    int sample_rate_hz, double cutoff_hz, double taper_hz) {
    if (cutoff_hz <= 0.0) return interleaved;
    const std::vector<double> x(interleaved.begin(), interleaved.end());
    const std::vector<double> y = lowpassed(x, channels, sample_rate_hz, cutoff_hz, taper_hz);
    std::vector<std::int16_t> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Filtering can push peaks past those of the input, so the value is clamped before it is
        // narrowed; otherwise it could wrap to the opposite sign. The bounds are long to match
        // what std::lround returns.
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(y[i]), -32768L, 32767L));
    }
    return out;
}

// The first channel sets the length: a shorter one makes at() throw, and extra samples of a longer
// one are not read. {1, 2} and {3, 4} give 1, 3, 2, 4.
std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels) {
    if (channels.empty()) return {};
    const std::size_t length = channels.front().size();
    std::vector<std::int16_t> out;
    out.reserve(length * channels.size());
    for (std::size_t n = 0; n < length; ++n) {
        for (const auto& c : channels) out.push_back(c.at(n));
    }
    return out;
}

std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& samples, int channels,
                                     int channel) {
    std::vector<std::int16_t> out;
    // Starts at the channel's own position and steps one frame at a time, so channels must be
    // positive for the loop to advance.
    for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size();
         i += static_cast<std::size_t>(channels)) {
        out.push_back(samples[i]);
    }
    return out;
}

std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int16_t>& samples, bool big_endian) {
    std::vector<std::uint8_t> out;
    out.reserve(2 * samples.size());
    for (std::int16_t s : samples) {
        // The conversion is modulo 2^16, which keeps the two's complement bits: -2 becomes 0xFFFE,
        // written FE FF in little-endian order.
        const auto u = static_cast<std::uint16_t>(s);
        const auto lo = static_cast<std::uint8_t>(u & 0xFF);
        const auto hi = static_cast<std::uint8_t>(u >> 8);
        if (big_endian) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    }
    return out;
}

std::vector<std::uint8_t> wave_file_bytes(const std::vector<std::int16_t>& samples, int channels,
                                          int sample_rate_hz) {
    // The header stores sizes in 32 bits, so the sample bytes plus 36 must fit in that.
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    const auto ch = static_cast<std::uint32_t>(channels);
    const auto rate = static_cast<std::uint32_t>(sample_rate_hz);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
    };
    tag("RIFF");
    // The size counts what follows this field: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the data
    // chunk's header, then the samples. 100 stereo frames have 400 sample bytes, giving 436 here
    // and a file of 444.
    put_le(out, 36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put_le(out, 16, 4);  // fmt chunk size
    put_le(out, 1, 2);   // PCM
    put_le(out, ch, 2);
    put_le(out, rate, 4);
    // For 44100 Hz stereo this is 176400, and the block align after it is 4.
    put_le(out, rate * ch * 2, 4);  // bytes per second
    put_le(out, ch * 2, 2);         // block align
    put_le(out, 16, 2);             // bits per sample
    tag("data");
    put_le(out, data_bytes, 4);
    for (std::uint8_t b : pcm_bytes(samples, false)) out.push_back(b);
    return out;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One check covers opening and writing, since a stream that failed to open stays failed
    // through the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Reads raw bytes without skipping white space. An empty file gives the same result as one
    // that cannot be opened.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// mkstemps fills in the six X characters and creates the file in one step, so two processes cannot
// get the same name. It edits the pattern in place, hence the local string, and needs the suffix
// length to find the X characters. Only the name is kept, so the descriptor is closed at once.
temp_file::temp_file(const std::string& suffix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quaver_test_XXXXXX").string() + suffix;
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    path_ = pattern;
}

// The overload with an error code does not throw on a failed removal, which a destructor must not
// let out; a file the test has already deleted is no problem.
temp_file::~temp_file() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// The byte is mixed in before the multiplication; the other order is a different hash (FNV-1) with
// different values. Products wrap modulo 2^64, and empty input returns the starting value.
std::uint64_t fnv1a64(const void* data, std::size_t size) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes) {
    return fnv1a64(bytes.data(), bytes.size());
}

}  // namespace quaver::support
