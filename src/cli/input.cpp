// Input recognition and sample reading: RIFF WAVE (16-bit PCM, fmt chunk at
// offset 12), headerless 16-bit stereo PCM in either byte order, or the
// standard input, delivered one frame of 1152 samples per channel at a time.
#include "cli/input.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <sys/stat.h>

#include "common/error.h"

namespace quaver {

namespace {

// Data length assumed for an input whose size cannot be known in advance:
// read until the input ends.
constexpr std::int64_t unbounded_length = std::numeric_limits<std::int64_t>::max();

template <class... Args>
void print(const cli_settings& settings, const char* format, Args... values) {
    std::array<char, 128> line{};
    std::snprintf(line.data(), line.size(), format, values...);
    *settings.out << line.data();
}

// A failed read is not the end of the input: what came before it must not be
// encoded as if it were all.
void check_read(const input_state& input, int error_number) {
    if (std::ferror(input.input_file) != 0) {
        fail("cannot read input file \"" + input.name + "\": " + std::strerror(error_number));
    }
}

int read_byte(input_state& input) {
    const int c = std::fgetc(input.input_file);
    if (c == EOF) check_read(input, errno);
    return c;
}

std::size_t read_bytes(input_state& input, void* buffer, std::size_t size, std::size_t count) {
    const std::size_t n = std::fread(buffer, size, count, input.input_file);
    if (n < count) check_read(input, errno);
    return n;
}

// The data chunk's size is unsigned 32-bit. A writer that streams to a pipe
// cannot go back to fill it in and leaves 0xFFFFFFFF: such data is read until
// the input ends.
std::int64_t wave_data_length(std::uint32_t size) {
    return size == 0xFFFFFFFFu ? unbounded_length : std::int64_t{size};
}

// Skips count bytes one at a time; false when the input ends first.
bool skip_bytes(input_state& input, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        if (read_byte(input) == EOF) {
            return false;
        }
    }
    return true;
}

// RIFF pads a chunk of odd size with one byte, so that the next chunk starts
// at an even offset; some writers leave the pad out. A chunk identifier is four
// printable ASCII characters, and the pad byte (0) never is one.
bool is_chunk_id(const std::array<char, 4>& id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The identifier of the next chunk, read after the previous chunk's bytes. After
// an odd size the byte there is the pad byte unless the four bytes from it form
// an identifier; the input is read strictly forward, so the test looks at the
// bytes already read. False when the input ends first.
bool read_chunk_id(input_state& input, bool after_odd_size, std::array<char, 4>& id) {
    if (read_bytes(input, id.data(), 1, id.size()) < id.size()) {
        return false;
    }
    if (after_odd_size && !is_chunk_id(id)) {
        const int next = read_byte(input);
        if (next == EOF) {
            return false;
        }
        std::copy(id.begin() + 1, id.end(), id.begin());
        id[3] = static_cast<char>(next);
    }
    return true;
}

// The data length of headerless PCM: the size of a regular file; any other
// kind of input (a pipe, a device) is read until it ends.
std::int64_t raw_data_length(const cli_settings& settings, const input_state& input) {
    if (settings.use_stdin != 0) {
        return unbounded_length;
    }
    struct stat info {};
    if (::fstat(::fileno(input.input_file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return unbounded_length;
    }
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t read_wave_header(cli_settings& settings, input_state& input) {
    if (!expect_tag(input, "RIFF")) {
        fail("Input not a MS-RIFF file");
    }
    read_le32(input);  // RIFF size, not needed
    *settings.out << "Microsoft RIFF, ";
    if (!expect_tag(input, "WAVE")) {
        fail("Input not WAVE audio");
    }
    *settings.out << "WAVE audio, ";
    if (!expect_tag(input, "fmt ")) {
        fail("Can't find format chunk");
    }
    // Chunk sizes are unsigned 32-bit.
    const std::int64_t fmt_size = std::int64_t{static_cast<std::uint32_t>(read_le32(input))};
    if (read_le16(input) != 1) {
        fail("Unknown WAVE format");
    }
    settings.input_type = 0;
    settings.channels = read_le16(input);
    settings.sample_rate = read_le32(input);
    read_le32(input);  // bytes per second
    read_le16(input);  // block align
    if (settings.channels > 2) {
        fail("More than 2 channels\n");
    }
    // Refused here, before anything divides by them.
    if (settings.channels < 1) {
        fail("Invalid channel count");
    }
    if (settings.sample_rate <= 0) {
        fail("Invalid samplerate");
    }
    print(settings, "PCM, %s %ldHz ", settings.channels == 1 ? "mono" : "stereo",
          static_cast<long>(settings.sample_rate));
    settings.bits_per_sample = read_le16(input);
    if (settings.bits_per_sample != 16) {
        fail("NOT 16 Bit !!!\n");
    }
    print(settings, "%dbit, ", settings.bits_per_sample);
    if (!skip_bytes(input, fmt_size - 16)) {
        fail("Can't find data chunk");
    }

    std::int64_t data_length = 0;
    bool after_odd_size = fmt_size > 16 && fmt_size % 2 != 0;
    for (;;) {
        std::array<char, 4> id{};
        if (!read_chunk_id(input, after_odd_size, id)) {
            break;
        }
        if (std::string_view(id.data(), id.size()) == "data") {
            data_length = wave_data_length(static_cast<std::uint32_t>(read_le32(input)));
            break;
        }
        const std::int64_t chunk_size =
            std::int64_t{static_cast<std::uint32_t>(read_le32(input))};
        if (!skip_bytes(input, chunk_size)) {
            fail("Can't find data chunk");
        }
        after_odd_size = chunk_size > 0 && chunk_size % 2 != 0;
    }
    if (data_length == 0) {
        fail("Can't find data chunk");
    }
    return data_length;
}

}  // namespace

bool expect_tag(input_state& input, std::string_view tag) {
    std::array<char, 8> bytes{};
    assert(tag.size() <= bytes.size());
    if (read_bytes(input, bytes.data(), 1, tag.size()) < tag.size()) {
        fail("Premature EOF in input !?!");
    }
    return std::string_view(bytes.data(), tag.size()) == tag;
}

std::int16_t read_le16(input_state& input) {
    int low = read_byte(input);
    int high = read_byte(input);
    if (low == EOF) {
        low = 255;
    }
    if (high == EOF) {
        high = 255;
    }
    int value = (high << 8) | low;
    if (value >= 32768) {
        value -= 65536;
    }
    return static_cast<std::int16_t>(value);
}

std::int32_t read_le32(input_state& input) {
    const std::int32_t low = read_le16(input);
    const std::int32_t high = read_le16(input);
    return high * 65536 + (low & 0xffff);
}

bool open_input(cli_settings& settings, input_state& input) {
    close_input(input);
    if (settings.use_stdin != 0) {
        // POSIX streams make no difference between text and binary mode, so
        // the standard input already delivers the bytes untranslated.
        input.input_file = stdin;
        input.owns_file = false;
        input.name = "stdin";
    } else {
        input.input_file = std::fopen(settings.input_name.c_str(), "rb");
        if (input.input_file == nullptr) {
            fail("Unable to open file");
        }
        input.owns_file = true;
        input.name = settings.input_name;
        // A directory opens for reading on some systems but has no bytes to give.
        struct stat info {};
        if (::fstat(::fileno(input.input_file), &info) == 0 && S_ISDIR(info.st_mode)) {
            fail("Unable to open file");
        }
    }

    std::int64_t data_length = 0;
    if (settings.raw_pcm != 0) {
        data_length = raw_data_length(settings, input);
        *settings.out << "Raw PCM, ";
        if (settings.raw_big_endian != 0) {
            settings.input_type = 11;
            *settings.out << "bigEndian, ";
        } else {
            settings.input_type = 10;
            *settings.out << "littleEndian, ";
        }
        settings.channels = 2;
        settings.sample_rate = settings.raw_sample_rate != 0 ? settings.raw_sample_rate : 44100;
        print(settings, "%ldHz ", static_cast<long>(settings.sample_rate));
        settings.bits_per_sample = 16;
        print(settings, "%dbit, ", 16);
    } else {
        data_length = read_wave_header(settings, input);
    }

    input.input_bytes_left = data_length;
    // An input read until it ends has no known length; it shows as 0.
    settings.total_samples =
        data_length == unbounded_length ? 0 : data_length / (2 * settings.channels);
    // Never a division by 0: -f 0 means 44100 and a WAVE rate of 0 or less was refused.
    settings.length_seconds = settings.total_samples / settings.sample_rate;
    print(settings, "Length: %2lld:%2lld:%2lld\n",
          static_cast<long long>(settings.length_seconds / 3600),
          static_cast<long long>((settings.length_seconds / 60) % 60),
          static_cast<long long>(settings.length_seconds % 60));
    return true;
}

void close_input(input_state& input) {
    if (input.input_file != nullptr && input.owns_file) {
        std::fclose(input.input_file);
    }
    input.input_file = nullptr;
    input.owns_file = false;
}

void swap_bytes(std::int16_t* buffer, int count) {
    for (int i = 0; i < count; ++i) {
        const auto u = static_cast<std::uint16_t>(buffer[i]);
        buffer[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
}

int read_samples(const cli_settings& settings, input_state& input, std::int16_t* buffer,
                 int count) {
    input.samples_taken = 0;
    if (input.input_bytes_left <= 0) {
        return 0;
    }
    const int type = settings.input_type;
    if (type != 0 && type != 10 && type != 11) {
        fail("[read_samples], wave filetype not supported");
    }
    int n = static_cast<int>(
        read_bytes(input, buffer, sizeof(std::int16_t), static_cast<std::size_t>(count)));
    const bool little_endian_data = type == 0 || type == 10;
    if ((little_endian_data && settings.native_byte_order == 1) ||
        (!little_endian_data && settings.native_byte_order == 2)) {
        swap_bytes(buffer, n);
    }
    int taken = n;
    if (n > 0 && n < count) {
        std::fill(buffer + n, buffer + count, std::int16_t{0});
        n = count;
    }
    input.input_bytes_left -= 2 * std::int64_t{n};
    if (type == 0 && input.input_bytes_left < 0) {
        // Samples past the end of the data chunk (a chunk that follows it) are silence.
        const std::int64_t beyond = (-input.input_bytes_left + 1) / 2;
        const std::int64_t first = std::max<std::int64_t>(0, count - beyond);
        std::fill(buffer + first, buffer + count, std::int16_t{0});
        input.input_bytes_left = 0;
        taken = std::min(taken, static_cast<int>(first));
    }
    input.samples_taken = taken;
    return n;
}

std::size_t read_frame(const cli_settings& settings, input_state& input) {
    const bool mono = settings.mode == 3;
    if (read_samples(settings, input, input.read_buffer.data(),
                     (mono ? 1 : 2) * frame_samples_count) == 0) {
        return 0;
    }
    // A lone left sample at the end still counts as a time step.
    return static_cast<std::size_t>(mono ? input.samples_taken : (input.samples_taken + 1) / 2);
}

int wav_get(const cli_settings& settings, input_state& input, frame_sample_array& frame_samples) {
    std::int16_t* const buffer = input.read_buffer.data();
    switch (settings.mode) {
        case 0:
        case 1:
        case 2: {
            if (read_samples(settings, input, buffer, 2 * frame_samples_count) == 0) return 0;
            for (std::size_t i = 0; i < frame_samples_count; ++i) {
                frame_samples[0][i] = buffer[2 * i];
                frame_samples[1][i] = buffer[2 * i + 1];
            }
            // A lone left sample at the end still counts as a time step.
            return (input.samples_taken + 1) / 2;
        }
        case 3: {
            if (read_samples(settings, input, buffer, frame_samples_count) == 0) return 0;
            for (std::size_t i = 0; i < frame_samples_count; ++i) {
                frame_samples[0][i] = buffer[i];
                frame_samples[1][i] = 0;
            }
            return input.samples_taken;
        }
        default:
            fail("[wav_get], channel mode not supported");
    }
}

}  // namespace quaver
