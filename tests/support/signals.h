// Test support: deterministic test signals as interleaved signed 16-bit PCM,
// RIFF WAVE bytes, file helpers and the FNV-1a 64 hash for golden values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaver::support {

// Shape of a generated signal; every generator fills all channels.
struct signal_format {
    int channels = 2;
    int sample_rate_hz = 44100;
    std::size_t length = 0;  // samples per channel
};

// Amplitudes are fractions of full scale (1.0 = 32767); results are rounded to the
// nearest integer and clipped. Channels carry the same signal unless said otherwise.
std::vector<std::int16_t> make_silence(const signal_format& f);
std::vector<std::int16_t> make_sine(const signal_format& f, double frequency_hz, double amplitude,
                                    double phase_rad = 0.0);
// Sum of sines of equal amplitude; `amplitude` is that of the sum's peak bound.
std::vector<std::int16_t> make_chord(const signal_format& f,
                                     const std::vector<double>& frequencies_hz, double amplitude);
// Exponential sweep from `from_hz` to `to_hz` over the whole length.
std::vector<std::int16_t> make_sweep(const signal_format& f, double from_hz, double to_hz,
                                     double amplitude);
// Uniform white noise from a fixed-seed generator; each channel gets its own noise.
std::vector<std::int16_t> make_noise(const signal_format& f, double amplitude,
                                     std::uint64_t seed = 1);
// Single-sample clicks of `amplitude` every `interval` samples, starting at
// `interval` / 2, silence elsewhere.
std::vector<std::int16_t> make_clicks(const signal_format& f, std::size_t interval,
                                      double amplitude);
// Square wave of `frequency_hz` (+amplitude for the first half period).
std::vector<std::int16_t> make_square(const signal_format& f, double frequency_hz,
                                      double amplitude);

// What a low-pass with a cosine taper leaves of a signal: the spectrum of each
// channel, taken over the whole signal (zero-padded), multiplied by 1 up to
// cutoff_hz - taper_hz, by half a cosine period down to 0 at cutoff_hz and by 0
// above. A cut-off of 0 leaves the samples as they are.
std::vector<double> lowpassed(const std::vector<double>& interleaved, int channels,
                              int sample_rate_hz, double cutoff_hz, double taper_hz);
// The same for 16-bit samples, rounded and clipped.
std::vector<std::int16_t> lowpassed(const std::vector<std::int16_t>& interleaved, int channels,
                                    int sample_rate_hz, double cutoff_hz, double taper_hz);

// Interleaves one vector per channel (all of the same length).
std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels);
// One channel of interleaved samples.
std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& samples, int channels,
                                     int channel);

// A canonical 44-byte-header PCM WAVE file, 16 bits, little-endian.
std::vector<std::uint8_t> wave_file_bytes(const std::vector<std::int16_t>& samples, int channels,
                                          int sample_rate_hz);
// Headerless PCM bytes, little- or big-endian.
std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int16_t>& samples, bool big_endian);

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);  // empty if unreadable

// A unique, initially empty file in the temporary directory, removed on destruction.
class temp_file {
public:
    explicit temp_file(const std::string& suffix = "");
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::uint64_t fnv1a64(const void* data, std::size_t size);
std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes);

}  // namespace quaver::support
