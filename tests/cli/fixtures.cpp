// Test inputs built in code and the in-process runner of the command.
#include "cli/fixtures.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string_view>

#include "cli/run.h"
#include "common/error.h"
#include "e2e/encode_support.h"

namespace quaver::testing_support {

// Only the low 16 bits are kept, so an out-of-range value wraps. Shifts pick the bytes, which
// makes the result independent of the host's byte order: 44100 is 0xAC44 and gives 0x44, 0xAC.
std::string le16(int value) {
    const auto u = static_cast<std::uint16_t>(value);
    // The braces build the string from a list of two chars, so a zero byte is kept as data and the
    // length is 2 for every value.
    return {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
}

// The 64-bit parameter lets a test pass sizes above the range of int; the value is reduced modulo
// 2^32, so -1 becomes four 0xff bytes.
std::string le32(std::int64_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return le16(static_cast<int>(u & 0xffff)) + le16(static_cast<int>(u >> 16));
}

std::string chunk_with_size(std::string_view id, std::int64_t declared_size,
                            std::string_view payload) {
    // The declared size is written as given and never compared with the payload, and no pad byte
    // follows a payload of odd length.
    return std::string(id) + le32(declared_size) + std::string(payload);
}

std::string chunk(std::string_view id, std::string_view payload) {
    return chunk_with_size(id, static_cast<std::int64_t>(payload.size()), payload);
}

std::string fmt_payload(int format_tag, int channels, int sample_rate, int bits_per_sample,
                        std::string_view extra) {
    // Bytes for one sample of every channel: 2 channels of 16 bits give 4, and at 44100 Hz the
    // byte rate below is 176400. That product is widened to 64 bits first, so a large rate cannot
    // overflow int.
    const int block_align = channels * bits_per_sample / 8;
    return le16(format_tag) + le16(channels) + le32(sample_rate) +
           le32(std::int64_t{sample_rate} * block_align) + le16(block_align) +
           le16(bits_per_sample) + std::string(extra);
}

std::string riff(std::string_view body) {
    // The 4 counts "WAVE", which lies inside the RIFF size, while the first 8 bytes do not. With a
    // 16-byte fmt chunk and an empty data chunk, body is 32 bytes and the size field 36.
    return "RIFF" + le32(static_cast<std::int64_t>(4 + body.size())) + "WAVE" + std::string(body);
}

std::string pcm_little_endian(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(2 * samples.size());
    for (const std::int16_t s : samples) {
        bytes += le16(s);
    }
    return bytes;
}

std::string pcm_big_endian(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(2 * samples.size());
    for (const std::int16_t s : samples) {
        const std::string le = le16(s);
        bytes += le[1];
        bytes += le[0];
    }
    return bytes;
}

std::string wave_file(int channels, int sample_rate, const std::vector<std::int16_t>& samples) {
    return riff(chunk("fmt ", fmt_payload(1, channels, sample_rate, 16)) +
                chunk("data", pcm_little_endian(samples)));
}

std::string progress_lines(std::size_t samples_per_channel) {
    const int frames = e2e::expected_frames(samples_per_channel);
    std::string text;
    for (int n = 1; n <= frames; ++n) {
        char line[64];
        // The percentage uses 100.0 to avoid integer division: frame 1 of 4 prints 25.00.
        std::snprintf(line, sizeof line, "\r[Frame %6d of %6d] (%2.2f%%)", n, frames,
                      100.0 * n / frames);
        text += line;
    }
    return text;
}

std::string stdin_progress_lines(std::size_t samples_per_channel) {
    std::string text;
    for (int n = 1; n <= e2e::expected_frames(samples_per_channel); ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "\r[Frame %6d]", n);
        text += line;
    }
    return text;
}

std::vector<std::int16_t> test_samples(std::size_t count, int seed) {
    // A fixed linear congruential sequence: every sample differs in both bytes
    // often enough that a byte swap or a shifted offset shows.
    std::vector<std::int16_t> samples(count);
    // Unsigned arithmetic wraps by definition, so a given seed yields the same samples on every
    // platform.
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1u;
    for (std::int16_t& s : samples) {
        state = state * 1664525u + 1013904223u;
        // The upper half is used because the low bits of such a sequence repeat quickly; the
        // lowest one merely alternates.
        s = static_cast<std::int16_t>(static_cast<std::uint16_t>(state >> 16));
        if (s == 0) {
            s = 1;  // zero is what padding looks like; keep the data distinguishable
        }
    }
    return samples;
}

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quaver_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern must be writable and holds the real name only
    // after success.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::write(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream stream(file, std::ios::binary);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state that write does not clear, so this test
    // covers both steps.
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file.string();
}

console_result run_in_process(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    // The program name takes index 0, as in argv. The other views point into args, which outlives
    // the call.
    views.insert(views.begin(), "quaver");
    std::ostringstream out;
    std::ostringstream err;
    console_result result;
    try {
        // Text written before a throw stays in the streams, and the error's message is appended
        // after it. Other exception types pass through to the caller.
        result.status = run(views, out, err);
    } catch (const fatal_error& e) {
        (e.where == console_stream::out ? out : err) << e.what();
        result.status = e.status;
    }
    result.out = out.str();
    result.err = err.str();
    return result;
}

bool strip_elapsed_line(std::string& out) {
    // " Finished in hh:mm:ss\n", each field two columns of digits or blanks.
    const std::string_view head = " Finished in ";
    // The 9 is eight characters of time plus the newline.
    const std::size_t length = head.size() + 9;
    // Without this check the subtraction below would wrap around for a short text.
    if (out.size() < length) {
        return false;
    }
    const std::string_view line = std::string_view(out).substr(out.size() - length);
    if (!line.starts_with(head) || line.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = line[head.size() + i];
        const bool separator = i == 2 || i == 5;
        // Blanks count as digits, so " 0: 0: 1" is accepted. A mismatch returns before the erase
        // and leaves out untouched.
        if (separator ? c != ':' : (c != ' ' && (c < '0' || c > '9'))) {
            return false;
        }
    }
    out.erase(out.size() - length);
    return true;
}

std::vector<failing_run> failing_runs() {
    // The first input declares 4000 data bytes but carries none. In the second command the ignored
    // XFSZ survives exec, so passing the limit makes the write fail with an error instead of
    // killing the process. Using exec makes the shell's process the encoder itself, whose status
    // the caller then sees.
    return {
        // Once left as an empty file.
        {"no frame to encode",
         riff(chunk_with_size("fmt ", 16, fmt_payload(1, 2, 44100, 16)) +
              chunk_with_size("data", 4000, "")),
         "exec \"$0\" in.wav out.mp3", "[ERROR] Not properly initialised !!\n"},
        // Once left as the frames written before the disk filled: a stream
        // that decodes cleanly but ends early.
        {"file size limit reached mid-stream", wave_file(2, 44100, test_samples(2 * 200 * 1152)),
         "trap '' XFSZ; ulimit -f 16; exec \"$0\" in.wav out.mp3",
         "[ERROR] cannot write output file \"out.mp3\": File too large\n"},
    };
}

}  // namespace quaver::testing_support
