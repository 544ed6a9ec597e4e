// The command's output file: the failures of creating and writing it, and the
// removal of a partial stream after a failed run.
#include "cli/output.h"

#include <dirent.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/signals.h"

namespace quaver {
namespace {

namespace fs = std::filesystem;

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(OutputFile, UncreatableFileIsReportedOnStandardOutputWithStatusOne) {
    output_file output;
    try {
        open_output(output, "/nonexistent-dir/out.mp3");
        FAIL() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "Could not create \"/nonexistent-dir/out.mp3\".\n");
        EXPECT_EQ(e.where, console_stream::out);
        EXPECT_EQ(e.status, 1);
    }
}

// A full disk must never pass for a complete stream.
TEST(OutputFile, FailedWriteEndsWithAnErrorNamingTheFile) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const int descriptors = open_descriptors();
    {
        output_file output;
        open_output(output, "/dev/full");
        const std::vector<unsigned char> bytes(5000, 0x55);
        EXPECT_NE(write_output(&output, bytes.data(), bytes.size()), 0);
        try {
            fail_output(output);
        } catch (const fatal_error& e) {
            EXPECT_STREQ(
                e.what(),
                "[ERROR] cannot write output file \"/dev/full\": No space left on device\n");
            EXPECT_EQ(e.where, console_stream::err);
            EXPECT_NE(e.status, 0);
        }
        EXPECT_EQ(output.file, nullptr);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A run that fails takes its output with it, but only the file it created.
TEST(OutputFile, DiscardRemovesTheFileItCreatedAndNothingElse) {
    const int descriptors = open_descriptors();
    const fs::path dir =
        fs::temp_directory_path() / ("quaver_discard_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "out.mp3").string();
    {
        output_file output;  // left incomplete: the destructor discards it
        open_output(output, path);
        const std::vector<unsigned char> bytes(5000, 0x55);
        EXPECT_EQ(write_output(&output, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(open_descriptors(), descriptors + 1);
    }
    EXPECT_FALSE(fs::exists(path));
    {
        // Another file has taken the name since: it stays.
        output_file output;
        open_output(output, path);
        fs::remove(path);
        support::write_file(path, {1, 2, 3});
        discard_output(output);
        EXPECT_EQ(support::read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
        discard_output(output);  // twice is harmless
    }
    {
        output_file output;
        open_output(output, "/dev/null");
        discard_output(output);
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    {
        // A complete stream stays.
        output_file output;
        open_output(output, path);
        close_output(output);
    }
    EXPECT_TRUE(fs::exists(path));
    fs::remove_all(dir);
    EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace quaver
