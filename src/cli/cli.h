// Settings and command line: defaults, the host byte-order probe, option
// parsing, the banner, usage text and stream summary, and the header indices
// of ISO/IEC 11172-3, 2.4.2.3 (bitrate_index, sampling_frequency).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace quaver {

// Two lines on the error stream naming the program and its year.
void print_banner(const encoder_settings& settings);

// Probes the byte order and fills the defaults of every option and header field.
void set_defaults(encoder_settings& settings);

// 1: the host stores the most significant byte first; 2: least significant
// first; 0: neither.
int probe_byte_order();

// Fills the option fields from args (args[0] is the program name). Returns
// false when the usage text must be shown. A -q value outside 0..100 throws
// the quality error (standard output, status 1).
bool parse_args(encoder_settings& settings, const std::vector<std::string_view>& args);

void print_usage(const encoder_settings& settings);

// Sets sampling_frequency and bitrate_index and prints the two summary lines.
void print_summary(encoder_settings& settings);

// Index 0..2 of hz in the MPEG-1 sampling_frequency table; fails for any other rate.
int find_sampling_frequency(int hz);

// Index 0..14 of kbps in the MPEG-1 Layer III bitrate table; fails for any other rate.
int find_bitrate_index(int kbps);

// A decimal integer as the options read it: leading white space, an optional
// sign, the digits that follow; anything else reads as 0. Values beyond the
// 32-bit range saturate.
int read_decimal(std::string_view text);

// " Finished in %2ld:%2ld:%2ld\n" for an elapsed time of whole seconds.
std::string format_elapsed(std::int64_t seconds);

}  // namespace quaver
