// Settings and command line of the quaver command: defaults, option parsing,
// banner, usage text and the stream summary with the header indices of
// ISO/IEC 11172-3, 2.4.2.3.
#include "cli/cli.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

#include "common/error.h"
#include "common/huffman_tables.h"

namespace quaver {

namespace {

// Names printed by the summary, indexed by the field's value; an empty entry prints as nothing.
constexpr std::array<const char*, 2> version_names = {"MPEG-II (LSF)", "MPEG-I"};
// The index is zero-based, so the layer value 2 stored by set_defaults prints as "III".
constexpr std::array<const char*, 3> layer_names = {"I", "II", "III"};
// Entries follow the numbering of settings.mode: parse_args stores 0 for "-m s" and 1 for "-m j",
// which print as "stereo" and "j-stereo".
constexpr std::array<const char*, 4> mode_names = {"stereo", "j-stereo", "dual-ch", "mono"};
constexpr std::array<const char*, 3> model_names = {"", "MUSICAM", "AT&T"};
constexpr std::array<const char*, 4> emphasis_names = {"none", "50/15us", "", "CITT"};

// N is deduced from the table, so the range check follows each table's own size. A negative or too
// large index yields an empty string, which lets print_summary stream the result without a check
// of its own.
template <std::size_t N>
const char* name_of(const std::array<const char*, N>& names, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) {
        return "";
    }
    return names[static_cast<std::size_t>(index)];
}

constexpr const char* usage_text =
    "USAGE   :  quaver [options] <infile> <outfile>\n"
    "OPTIONS : -h            this help message\n"
    "          -b <bitrate>  set the bitrate, default 128kbit\n"
    "          -c            set copyright flag, default off\n"
    "          -o            set original flag, default off\n"
    "          -r            force raw PCM reading instead of wav\n"
    "          -f <Hz>       set frequency for PCM reading. Default: 44100\n"
    "          -x            pcm is bigEndian byte order (default: littleEndian)\n"
    "          -q <int>      Quality switch. (Default : 0. highest quality)\n"
    "                        [Normal range is 0.. 30]\n"
    "          ==== Tarvix.exe compatible parameters for Win32 ====\n"
    "          -br <bitrate> set the bitrate, default 112kbit\n"
    "          -dm           set downmix for mono, default off(cannot use)\n"
    "          -crc          set CRC flag, default off(cannot use)\n"
    "          -hq           set High quality output, default off(cannot use)\n"
    "\n"
    "Use - as infile to read from stdin\n"
    "\n";

}  // namespace

// The text goes to settings.err, apart from the summary and progress written to settings.out. The
// pointer must be set before the call.
void print_banner(const cli_settings& settings) {
    *settings.err << "quaver 1.0.0, an MPEG-1 Layer III audio encoder, 2026\n"
                  << "quaver command-line build for POSIX systems, 2026\n";
}

// Stores a known 32-bit value and looks at how its bytes lie in memory. With 'A' in the top byte,
// a big-endian machine reads back "ABCD" and gives 1, a little-endian one "DCBA" and gives 2; any
// other layout gives 0, which set_defaults refuses.
int probe_byte_order() {
    const std::uint32_t probe = (std::uint32_t{'A'} << 24) | (std::uint32_t{'B'} << 16) |
                                (std::uint32_t{'C'} << 8) | std::uint32_t{'D'};
    // The fifth byte stays zero and ends the string, since memcpy fills just four and strcmp needs
    // a terminator.
    std::array<char, 5> bytes{};
    std::memcpy(bytes.data(), &probe, 4);
    if (std::strcmp(bytes.data(), "ABCD") == 0) {
        return 1;
    }
    if (std::strcmp(bytes.data(), "DCBA") == 0) {
        return 2;
    }
    return 0;
}

// Run this before parse_args, which changes a field such as the bitrate or quality only when its
// option appears and otherwise leaves the value set here.
void set_defaults(cli_settings& settings) {
    settings.native_byte_order = probe_byte_order();
    if (settings.native_byte_order == 0) {
        fail("Can't determine byte order");
    }
    settings.mode = 0;
    settings.emphasis = 0;
    settings.error_protection = 0;
    settings.copyright = 0;
    settings.original = 0;
    settings.quality = 0;
    settings.version = 1;
    settings.layer = 2;
    settings.bitrate_kbps = 128;
    settings.psy_model = 2;
}

// Reads leading white space, one optional sign and then digits, stopping at the first other
// character: "44100Hz" gives 44100. Text without digits gives 0, which the bitrate options of
// parse_args take as a request for their default.
int read_decimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate one past the int range so that both limits are reachable, then saturate.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // Clamping after every digit keeps the next multiplication by ten far inside 64 bits,
        // however long the digit string is.
        if (value > limit) {
            value = limit;
        }
        ++i;
    }
    if (negative) {
        value = -value;
    }
    // The limit is one above the largest int, so "-2147483648" passes unchanged while "2147483648"
    // is lowered to 2147483647 here, before the narrowing cast.
    if (value > std::numeric_limits<int>::max()) {
        value = std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

// Walks the arguments once, skipping args[0], and returns false when the command line can't be
// used. An option with a value advances the index itself, so that value isn't examined again as a
// name or option.
bool parse_args(cli_settings& settings, const std::vector<std::string_view>& args) {
    if (args.size() < 3) {
        return false;
    }
    settings.input_name.clear();
    settings.output_name.clear();
    settings.use_stdin = 0;
    bool have_input = false;
    bool have_output = false;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // The empty test has to come first, because arg[0] must not be read on an empty view. An
        // empty argument therefore counts as a file name.
        if (arg.empty() || arg[0] != '-') {
            // The first plain name is the input unless "-" has already selected stdin; later ones
            // are the output, the last one winning. For "- out.mp3" the single name is thus the
            // output.
            if (settings.use_stdin != 0 || have_input) {
                settings.output_name = std::string(arg);
                have_output = true;
            } else {
                settings.input_name = std::string(arg);
                have_input = true;
            }
            continue;
        }
        const std::string_view option = arg.substr(1);
        if (option.empty()) {
            settings.use_stdin = 1;
            continue;
        }
        const bool has_next = i + 1 < args.size();
        // The longer options are matched before the switch, which looks at just one letter and
        // would otherwise take "-br" for "-b" and "-crc" for "-c".
        if (option.starts_with("br")) {
            // Bits per second; a following option is left for the next turn.
            if (!has_next) {
                return false;
            }
            const std::string_view next = args[i + 1];
            if (!next.empty() && next[0] == '-') {
                settings.bitrate_kbps = 112;
            } else {
                ++i;
                // Integer division drops the remainder: 128000 gives 128, while 500 gives 0 and so
                // falls back to 112.
                const int kbps = read_decimal(next) / 1000;
                settings.bitrate_kbps = kbps == 0 ? 112 : kbps;
            }
            settings.original = 1;
            continue;
        }
        // Accepted without effect, so command lines that carry these options still parse.
        if (option.starts_with("dm") || option.starts_with("crc") || option.starts_with("hq")) {
            continue;
        }
        switch (option[0]) {
            case 'b': {
                if (!has_next) {
                    return false;
                }
                // The value is already in kbit here, unlike for "-br". Whether the rate exists in
                // the table is checked later, by find_bitrate_index.
                const int kbps = read_decimal(args[++i]);
                settings.bitrate_kbps = kbps == 0 ? 128 : kbps;
                break;
            }
            case 'c':
                settings.copyright = 1;
                break;
            case 'o':
                settings.original = 1;
                break;
            case 'r':
                settings.raw_pcm = 1;
                break;
            case 'f':
                if (!has_next) {
                    return false;
                }
                settings.raw_sample_rate = read_decimal(args[++i]);
                break;
            case 'x':
                settings.raw_big_endian = 1;
                break;
            case 'm': {
                // Stereo mode: s left/right (the default), j joint stereo.
                if (!has_next) {
                    return false;
                }
                const std::string_view mode = args[++i];
                if (mode == "s") {
                    settings.mode = 0;
                } else if (mode == "j") {
                    settings.mode = 1;
                } else {
                    return false;
                }
                break;
            }
            case 'q': {
                if (!has_next) {
                    return false;
                }
                const int quality = read_decimal(args[++i]);
                // An out-of-range number throws instead of returning false, so the message can
                // name the rejected value.
                if (quality < 0 || quality > 100) {
                    std::array<char, 64> line{};
                    std::snprintf(line.data(), line.size(), "Quality error: %i\n", quality);
                    throw fatal_error(line.data(), console_stream::out, 1);
                }
                settings.quality = quality;
                break;
            }
            default:
                return false;
        }
    }
    // Without an output name there is nothing to encode to.
    return have_output;
}

void print_usage(const cli_settings& settings) { *settings.err << usage_text; }

// Returns the position in the table, not the rate. There is no return after the loop, so fail must
// not come back to the caller.
int find_sampling_frequency(int hz) {
    for (std::size_t i = 0; i < sampling_table_hz.size(); ++i) {
        if (sampling_table_hz[i] == hz) {
            return static_cast<int>(i);
        }
    }
    fail("Invalid samplerate");
}

int find_bitrate_index(int kbps) {
    for (std::size_t i = 0; i < bitrate_table_kbps.size(); ++i) {
        if (bitrate_table_kbps[i] == kbps) {
            return static_cast<int>(i);
        }
    }
    fail("Invalid bitrate");
}

// Both lookups run before anything is printed, so a refused sample rate or bitrate leaves no
// partial summary.
void print_summary(const cli_settings& settings) {
    // The encoder derives the header indices itself; here only the refusals count.
    find_sampling_frequency(settings.sample_rate);
    find_bitrate_index(settings.bitrate_kbps);
    std::ostream& out = *settings.out;
    out << name_of(version_names, settings.version) << " layer "
        << name_of(layer_names, settings.layer) << ", " << name_of(mode_names, settings.mode)
        << "  Psychoacoustic Model: " << name_of(model_names, settings.psy_model) << "\n";
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "Bitrate=%d kbps  ", settings.bitrate_kbps);
    out << line.data();
    out << "De-emphasis: " << name_of(emphasis_names, settings.emphasis)
        << "  CRC: " << (settings.error_protection != 0 ? "on" : "off") << " "
        << (settings.original != 0 ? "Original" : "") << " "
        << (settings.copyright != 0 ? "(C)" : "") << "\n";
}

// The leading carriage return redraws the same console line, and as no newline follows, the flush
// makes it visible at once. The zero test also guards the division below; frame 50 of 200 shows
// 25.00%.
void show_progress(const cli_settings& settings, std::int64_t frame_number) {
    std::array<char, 96> line{};
    // An input read until it ends has no frame total to show.
    if (settings.use_stdin != 0 || settings.total_frames == 0) {
        std::snprintf(line.data(), line.size(), "\r[Frame %6lld]",
                      static_cast<long long>(frame_number));
    } else {
        const double percent =
            static_cast<double>(frame_number) / static_cast<double>(settings.total_frames) * 100;
        std::snprintf(line.data(), line.size(), "\r[Frame %6lld of %6lld] (%2.2f%%)",
                      static_cast<long long>(frame_number),
                      static_cast<long long>(settings.total_frames), percent);
    }
    *settings.out << line.data() << std::flush;
}

// Splits the seconds into hours, minutes and seconds, each padded with a space to two places: 3725
// gives " 1: 2: 5". Hours aren't wrapped at a day, so 90000 seconds shows 25 hours.
std::string format_elapsed(std::int64_t seconds) {
    std::array<char, 96> line{};
    std::snprintf(line.data(), line.size(), " Finished in %2lld:%2lld:%2lld\n",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>((seconds / 60) % 60),
                  static_cast<long long>(seconds % 60));
    return line.data();
}

}  // namespace quaver
