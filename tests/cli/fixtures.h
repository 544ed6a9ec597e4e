// Test inputs built in code: little-endian fields, RIFF chunks, canonical
// WAVE files, headerless PCM, and a scratch directory that removes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/stream_params.h"

namespace quaver::testing_support {

std::string le16(int value);
std::string le32(std::int64_t value);
// A RIFF chunk: 4-byte id, 32-bit size, payload. chunk_with_size declares any size.
std::string chunk(std::string_view id, std::string_view payload);
std::string chunk_with_size(std::string_view id, std::int64_t declared_size,
                            std::string_view payload);
// The 16 standard bytes of a fmt chunk payload followed by extra.
std::string fmt_payload(int format_tag, int channels, int sample_rate, int bits_per_sample,
                        std::string_view extra = {});
// "RIFF", size, "WAVE", then body (the chunks).
std::string riff(std::string_view body);
// A canonical 44-byte-header WAVE of 16-bit interleaved samples.
std::string wave_file(int channels, int sample_rate, const std::vector<std::int16_t>& samples);

std::string pcm_little_endian(const std::vector<std::int16_t>& samples);
std::string pcm_big_endian(const std::vector<std::int16_t>& samples);
// count samples that differ from their neighbours and use both bytes: 0x0101 * k patterns.
std::vector<std::int16_t> test_samples(std::size_t count, int seed = 1);

// The progress lines of a run on an input of `samples_per_channel` samples:
// "\r[Frame n of N] (p%)" for a named file, "\r[Frame n]" for the standard input.
std::string progress_lines(std::size_t samples_per_channel);
std::string stdin_progress_lines(std::size_t samples_per_channel);

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes bytes to name inside the directory and returns the full path.
    std::string write(const std::string& name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// What a run shows: the console streams and the exit status, as main gives them.
struct console_result {
    std::string out;
    std::string err;
    int status = 0;
};

// Calls quaver::run in this process the way main does, catching the fatal error.
console_result run_in_process(const std::vector<std::string>& args);

// Removes the elapsed-time line from the end of out; false when it is not there.
bool strip_elapsed_line(std::string& out);

// Runs that fail after the output was opened, with what standard error ends
// with: no frame to encode, and a file size limit reached mid-stream.
struct failing_run {
    const char* name;
    std::string input;    // in.wav
    std::string command;  // run by /bin/sh -c with the executable as $0
    std::string error;    // the end of the standard error
};
std::vector<failing_run> failing_runs();

}  // namespace quaver::testing_support
