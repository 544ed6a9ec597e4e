// One fuzz case: the first bytes choose the command-line options, the rest is
// the input file. Shared by the libFuzzer target and the regression replay of
// the test binary, so that a kept input runs exactly as it did when found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quaver::fuzzing {

// Option bytes in front of the input file (missing ones read as 0):
//   byte 0, bit 0: -r          bit 1: -x
//           bits 2-3: -f none, 32000, 48000, 16000 (the last is refused)
//           bit 4: -c          bit 5: -o
//           bits 6-7: -q 0, 5, 30, 100
//   byte 1, bits 0-3: bitrate 32 .. 320 kbit/s by index, 14: 8 (refused), 15: no option
//           bit 4: give the bitrate as -br <bit/s> instead of -b <kbit/s>
//           bit 5: read the input file through the standard input ("-")
inline constexpr std::size_t option_bytes = 2;

// Longer inputs are cut here, so one case is at most 4 stereo or 8 mono frames
// (1152 sample pairs of 4 bytes each) plus room for a header.
inline constexpr std::size_t max_file_bytes = 4 * 1152 * 4 + 512;

// Where a process keeps the input and the output of its cases: in /dev/shm
// when there is one (no disk traffic), named after the process id.
struct case_files {
    std::string input;
    std::string output;
};
case_files make_case_files();
void remove_case_files(const case_files& files);

// The arguments of quaver::run for the option bytes, program name first.
std::vector<std::string> case_arguments(std::span<const std::uint8_t> data,
                                        const case_files& files);

enum class case_outcome {
    finished,        // run returned
    refused,         // a fatal error that an input or an option may cause ended the run
    internal_error,  // any other fatal error: a consistency check of a stage failed
    aborted,         // abnormal termination: an impossible state was reached
};

// Whether the text of a fatal error is one that some input or option of a fuzz
// case may cause: the input reader's refusals, an unusable sampling rate or
// bitrate, an input without frames, and the quantizer's global_gain overflow
// (which a granule of nothing but tiny values reaches).
bool is_refusal(std::string_view text);

struct case_result {
    case_outcome outcome = case_outcome::finished;
    int status = 0;          // what main would return
    std::string message;     // the text of the fatal error, if any
    bool left_open = false;  // the run, however it ended, left a file open
};

// Writes the input file and runs the whole program in-process with the console
// streams discarded (and the standard input reopened on the input file when
// the case reads it from there). A fatal_error is caught and reported in the
// result; any other exception leaves this function.
case_result run_case(std::span<const std::uint8_t> data, const case_files& files);

}  // namespace quaver::fuzzing
