// Settings and command line: defaults, the host byte-order probe, option
// parsing, the banner, usage text and stream summary, and the header indices
// of ISO/IEC 11172-3, 2.4.2.3 (bitrate_index, sampling_frequency).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quaver {

// Options, input description and stream summary of one run of the command.
// Filled by the option parser and the input reader; the encoder gets a
// quaver_config made from it.
struct cli_settings {
    std::int64_t start_time = 0;  // wall clock at start, whole seconds
    int native_byte_order = 0;    // 1: most significant byte first, 2: least first
    std::string input_name;
    int input_type = 0;              // 0 RIFF WAVE, 10 raw little-endian, 11 raw big-endian
    int channels = 0;                // 1 or 2
    int bits_per_sample = 0;         // 16 once accepted
    int sample_rate = 0;             // Hz
    std::int64_t total_samples = 0;  // samples per channel in the input's data
    std::int64_t length_seconds = 0;
    std::string output_name;
    int version = 1;  // header ID bit: 1 = MPEG-1
    int layer = 2;    // 0 = I, 1 = II, 2 = III
    int mode = 0;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int bitrate_kbps = 128;
    int psy_model = 2;
    int emphasis = 0;
    std::int64_t total_frames = 0;
    int error_protection = 0;
    int copyright = 0;
    int original = 0;
    int use_stdin = 0;
    int quality = 0;  // -q, 0..100
    int raw_pcm = 0;
    int raw_sample_rate = 0;  // -f; 0 means 44100
    int raw_big_endian = 0;

    // Console streams of this run (standard output and standard error in the program).
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Two lines on the error stream naming the program and its year.
void print_banner(const cli_settings& settings);

// Probes the byte order and fills the defaults of every option and header field.
void set_defaults(cli_settings& settings);

// 1: the host stores the most significant byte first; 2: least significant
// first; 0: neither.
int probe_byte_order();

// Fills the option fields from args (args[0] is the program name). Returns
// false when the usage text must be shown. A -q value outside 0..100 throws
// the quality error (standard output, status 1).
bool parse_args(cli_settings& settings, const std::vector<std::string_view>& args);

void print_usage(const cli_settings& settings);

// Checks the sampling rate and the bitrate (failing with "Invalid samplerate"
// or "Invalid bitrate") and prints the two summary lines.
void print_summary(const cli_settings& settings);

// Index 0..2 of hz in the MPEG-1 sampling_frequency table; fails for any other rate.
int find_sampling_frequency(int hz);

// Index 0..14 of kbps in the MPEG-1 Layer III bitrate table; fails for any other rate.
int find_bitrate_index(int kbps);

// A decimal integer as the options read it: leading white space, an optional
// sign, the digits that follow; anything else reads as 0. Values beyond the
// 32-bit range saturate.
int read_decimal(std::string_view text);

// The progress line for frame n (from 1), then a flush of the output stream.
void show_progress(const cli_settings& settings, std::int64_t frame_number);

// " Finished in %2ld:%2ld:%2ld\n" for an elapsed time of whole seconds.
std::string format_elapsed(std::int64_t seconds);

}  // namespace quaver
