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
