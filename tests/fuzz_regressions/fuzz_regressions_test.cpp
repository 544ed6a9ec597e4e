// Every input kept in fuzz/regressions/ runs as the fuzz target runs it: each
// must end normally or with a refusal of its input or options, never with a
// failed consistency check, abnormally, with an exception other than
// fatal_error, or with a sanitizer report (in the sanitizer build), and must
// leave no file open.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_case.h"

namespace quaver {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> kept_inputs() {
    std::vector<fs::path> paths;
    for (const auto& entry :
         fs::directory_iterator(fs::path(QUAVER_SOURCE_DIR) / "fuzz" / "regressions")) {
        if (entry.is_regular_file() && entry.path().extension() != ".md") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A kept input must still mean the options it was found with.
TEST(FuzzRegressions, OptionBytesKeepTheirMeaning) {
    const fuzzing::case_files files{"in", "out"};
    using args = std::vector<std::string>;
    EXPECT_EQ(fuzzing::case_arguments({}, files), (args{"quaver", "-b", "32", "in", "out"}));
    const std::vector<std::uint8_t> raw = {0xfb, 0x2e};
    EXPECT_EQ(fuzzing::case_arguments(raw, files),
              (args{"quaver", "-r", "-x", "-f", "48000", "-c", "-o", "-q", "100", "-b", "8", "-",
                    "out"}));
    const std::vector<std::uint8_t> wave = {0x40, 0x1f};
    EXPECT_EQ(fuzzing::case_arguments(wave, files), (args{"quaver", "-q", "5", "in", "out"}));
    const std::vector<std::uint8_t> long_form = {0x00, 0x18};
    EXPECT_EQ(fuzzing::case_arguments(long_form, files),
              (args{"quaver", "-br", "128000", "in", "out"}));
}

TEST(FuzzRegressions, KeptInputsEndWithoutAFinding) {
    const fuzzing::case_files files = fuzzing::make_case_files();
    for (const fs::path& path : kept_inputs()) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> data = read_bytes(path);
        try {
            const fuzzing::case_result result = fuzzing::run_case(data, files);
            EXPECT_FALSE(result.outcome == fuzzing::case_outcome::aborted)
                << "abnormal termination: " << result.message;
            EXPECT_FALSE(result.outcome == fuzzing::case_outcome::internal_error)
                << "fatal error that no input should cause: " << result.message;
            EXPECT_FALSE(result.left_open);
            if (result.outcome == fuzzing::case_outcome::finished) {
                EXPECT_EQ(result.status, 0);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
    }
    fuzzing::remove_case_files(files);
}

}  // namespace
}  // namespace quaver
