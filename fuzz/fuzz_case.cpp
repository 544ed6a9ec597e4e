// One fuzz case: option bytes to command-line arguments, the rest to the input
// file, then the whole program in-process with the console discarded.
#include "fuzz/fuzz_case.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <unistd.h>

#include "cli/run.h"
#include "common/error.h"

namespace quaver::fuzzing {

namespace {

// Accepts and drops everything, so that the console output is still formatted.
class null_buffer : public std::streambuf {
protected:
    // not_eof turns an end-of-file argument into some other value. Returning end-of-file itself
    // would mean failure, the ostream would set badbit, and later output would no longer be
    // formatted.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    // Claims the whole block as written, so strings do not go through overflow one character at a
    // time.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// MPEG-1 Layer III bitrates in kbit/s, then one that the stream cannot carry.
constexpr std::array<int, 15> bitrates_kbps = {32,  40,  48,  56,  64,  80,  96, 112,
                                               128, 160, 192, 224, 256, 320, 8};
// Indexed by two option bits, so the table needs exactly four entries, as does the one below,
// where 0 likewise means that the option is left out.
constexpr std::array<int, 4> raw_rates_hz = {0, 32000, 48000, 16000};  // 0: no -f
constexpr std::array<int, 4> qualities = {0, 5, 30, 100};

// Exactly as printed.
constexpr auto refusals = std::to_array<std::string_view>({
    "[ERROR] Premature EOF in input !?!\n",
    "[ERROR] Input not a MS-RIFF file\n",
    "[ERROR] Input not WAVE audio\n",
    "[ERROR] Can't find format chunk\n",
    "[ERROR] Unknown WAVE format\n",
    "[ERROR] More than 2 channels\n\n",
    "[ERROR] Invalid channel count\n",
    "[ERROR] NOT 16 Bit !!!\n\n",
    "[ERROR] Can't find data chunk\n",
    "[ERROR] Invalid samplerate\n",
    "[ERROR] Invalid bitrate\n",
    "[ERROR] Not properly initialised !!\n",
});

// Open file descriptors of this process (the listing itself holds one, before
// and after alike); -1 without /proc.
int open_descriptors() {
    // With an error_code the iterator reports failure instead of throwing. If both counts of a run
    // come back as -1 they compare equal, and left_open stays false.
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) {
        return -1;
    }
    int count = 0;
    // A failed increment makes the iterator equal to the end iterator, so the loop also stops on
    // an error.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// Both case_arguments and run_case ask this, so the "-" argument and the reopened standard input
// go together. Data of fewer than two bytes names the file instead.
bool reads_stdin(std::span<const std::uint8_t> data) {
    return data.size() > 1 && (data[1] & 0x20u) != 0;
}

// Mode "wb" truncates, so nothing of a longer earlier case remains. Empty bytes still create an
// empty file.
void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::abort();  // the harness cannot work without its scratch file
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::perror(path.c_str());
        std::abort();
    }
    std::fclose(file);
}

}  // namespace

// Compares the whole text, trailing newlines included. Rewording a message where it is thrown
// without changing the table turns that refusal into an internal_error.
bool is_refusal(std::string_view text) {
    return std::find(refusals.begin(), refusals.end(), text) != refusals.end();
}

// The process id keeps fuzzers running side by side off each other's files.
case_files make_case_files() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string stem = "quaver-fuzz-" + std::to_string(::getpid());
    return {(dir / (stem + ".in")).string(), (dir / (stem + ".mp3")).string()};
}

// Errors are dropped because a file may not exist, for instance the output of a refused case.
void remove_case_files(const case_files& files) {
    std::error_code ec;
    std::filesystem::remove(files.input, ec);
    std::filesystem::remove(files.output, ec);
}

// For example, bytes 0x45 0x18 give quaver -r -f 32000 -q 5 -br 128000, then the input and output
// paths.
std::vector<std::string> case_arguments(std::span<const std::uint8_t> data,
                                        const case_files& files) {
    const unsigned first = data.size() > 0 ? data[0] : 0u;
    const unsigned second = data.size() > 1 ? data[1] : 0u;
    std::vector<std::string> args = {"quaver"};
    if ((first & 0x01u) != 0) {
        args.emplace_back("-r");
    }
    if ((first & 0x02u) != 0) {
        args.emplace_back("-x");
    }
    if (const int hz = raw_rates_hz[(first >> 2) & 0x03u]; hz != 0) {
        args.emplace_back("-f");
        args.push_back(std::to_string(hz));
    }
    if ((first & 0x10u) != 0) {
        args.emplace_back("-c");
    }
    if ((first & 0x20u) != 0) {
        args.emplace_back("-o");
    }
    if (const int q = qualities[(first >> 6) & 0x03u]; q != 0) {
        args.emplace_back("-q");
        args.push_back(std::to_string(q));
    }
    // Index 15 lies past the 15 entries, so this bounds check is also the "no option" choice.
    // Empty data has index 0 and so still gets -b 32.
    if (const unsigned index = second & 0x0fu; index < bitrates_kbps.size()) {
        const int kbps = bitrates_kbps[index];
        if ((second & 0x10u) != 0) {
            args.emplace_back("-br");
            args.push_back(std::to_string(kbps * 1000));
        } else {
            args.emplace_back("-b");
            args.push_back(std::to_string(kbps));
        }
    }
    args.push_back(reads_stdin(data) ? "-" : files.input);
    args.push_back(files.output);
    return args;
}

case_result run_case(std::span<const std::uint8_t> data, const case_files& files) {
    // subspan requires an offset within the data, hence the min: a case of zero or one byte gets
    // an empty input file.
    const std::span<const std::uint8_t> file = data.subspan(std::min(data.size(), option_bytes));
    write_file(files.input, file.first(std::min(file.size(), max_file_bytes)));
    // Reopened for each such case, so that reading starts at the beginning of the new contents. It
    // comes before the first descriptor count, which keeps the reopening itself out of the
    // comparison.
    if (reads_stdin(data) && std::freopen(files.input.c_str(), "rb", stdin) == nullptr) {
        std::perror(files.input.c_str());
        std::abort();
    }

    const std::vector<std::string> args = case_arguments(data, files);
    // The views point into the strings of args, which must stay alive and unchanged until run
    // returns.
    const std::vector<std::string_view> views(args.begin(), args.end());
    null_buffer discard;
    std::ostream out(&discard);
    std::ostream err(&discard);

    case_result result;
    const int open_before = open_descriptors();
    try {
        result.status = run(views, out, err);
    } catch (const fatal_error& e) {
        // abort_process is tested first, so an abnormal termination counts as aborted even if its
        // text matches a refusal.
        result.outcome = e.abort_process        ? case_outcome::aborted
                         : is_refusal(e.what()) ? case_outcome::refused
                                                : case_outcome::internal_error;
        result.status = e.status;
        result.message = e.what();
    }
    // Counted after the catch, when the objects of an interrupted run have already been destroyed,
    // so files they close by themselves are not reported.
    result.left_open = open_descriptors() != open_before;
    return result;
}

}  // namespace quaver::fuzzing
