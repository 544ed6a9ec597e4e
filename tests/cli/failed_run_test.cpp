// What a run that fails leaves behind: a clear error and a nonzero status, and
// no output that could pass for a complete stream. An output that cannot be
// created is refused before anything is written; once it exists, a fatal
// error or a signal removes what the run wrote (a regular file only: a device
// such as /dev/full stays).
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "cli/process_runner.h"
#include "support/signals.h"

namespace quaver {
namespace {

using testing_support::chunk_with_size;
using testing_support::fmt_payload;
using testing_support::riff;
using testing_support::test_samples;
using testing_support::wave_file;

namespace fs = std::filesystem;

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(FailedRun, UncreatableOutputIsRefusedBeforeAnythingIsWritten) {
    struct output_case {
        const char* name;
        std::string output;
    };
    const std::vector<output_case> cases = {
        {"missing directory", "missing/out.mp3"},
        {"a directory", "."},
        {"an empty name", ""},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::scratch_dir dir;
        dir.write("in.wav", wave_file(2, 44100, test_samples(2 * 2304)));
        const auto r = testing_support::run_quaver({"in.wav", c.output}, dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.out, "Could not create \"" + c.output + "\".\n")) << r.out;
        EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    }
}

TEST(FailedRun, FullDiskEndsWithAnErrorAndLeavesTheDeviceAlone) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const testing_support::scratch_dir dir;
    dir.write("in.wav", wave_file(2, 44100, test_samples(2 * 20 * 1152)));
    const auto r = testing_support::run_quaver({"in.wav", "/dev/full"}, dir.path().string());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(ends_with(
        r.err, "[ERROR] cannot write output file \"/dev/full\": No space left on device\n"))
        << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(FailedRun, AnErrorAfterTheOutputExistsRemovesIt) {
    for (const testing_support::failing_run& c : testing_support::failing_runs()) {
        SCOPED_TRACE(c.name);
        const testing_support::scratch_dir dir;
        dir.write("in.wav", c.input);
        const auto r = testing_support::run_process("/bin/sh", {"-c", c.command, QUAVER_BINARY}, "",
                                                    dir.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(ends_with(r.err, c.error)) << r.err;
        // Nor a temporary file it was written under.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

// A run stopped by a signal once left the frames written so far, a stream that
// decodes cleanly and passes for the whole file. The stream is written under
// a temporary name beside the output: the handler removes that file, and the
// earlier file of the output's name stays as it was.
TEST(FailedRun, ASignalMidEncodeRemovesTheOutputAndEndsTheRunWithTheSignal) {
    struct signal_case {
        const char* name;
        int signal_number;
        std::string command;  // run by /bin/sh -c with the executable as $0
        bool replace_output;  // another file takes the output's name before the signal
        bool stays;           // the run goes on to the end regardless
    };
    // With one thread and with two: the front half's thread takes no signal
    // and keeps no run alive.
    std::vector<signal_case> cases;
    for (const char* threads : {"QUAVER_THREADS=1 ", "QUAVER_THREADS=2 "}) {
        const std::string encode = std::string(threads) + "exec \"$0\" in.wav out.mp3";
        const std::vector<signal_case> each = {
            {"SIGINT", SIGINT, encode, false, false},
            {"SIGTERM", SIGTERM, encode, false, false},
            {"SIGHUP", SIGHUP, encode, false, false},
            {"SIGPIPE", SIGPIPE, encode, false, false},
            {"a file that has taken the name stays", SIGINT, encode, true, false},
            {"a signal ignored from the start (nohup) stays ignored", SIGHUP,
             "trap '' HUP; " + encode, false, true},
        };
        cases.insert(cases.end(), each.begin(), each.end());
    }
    // 20 s of stereo: long enough to be caught mid-encode.
    const std::string input = wave_file(2, 44100, test_samples(2 * 20 * 44100));
    const std::string earlier = "an earlier good stream";
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.command);
        const testing_support::scratch_dir dir;
        dir.write("in.wav", input);
        dir.write("out.mp3", earlier);
        fs::path temporary;  // what the run writes until the stream is whole
        const int pid = testing_support::start_process("/bin/sh", {"-c", c.command, QUAVER_BINARY},
                                                       dir.path().string());
        // Wait for the first frames, then interrupt.
        bool begun = false;
        for (int waited_ms = 0; waited_ms < 20000 && !begun; ++waited_ms) {
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                std::error_code error;
                if (name.starts_with(".out.mp3.") && fs::file_size(entry.path(), error) > 4096 &&
                    !error) {
                    temporary = entry.path();
                    begun = true;
                }
            }
            if (!begun) ::usleep(1000);
        }
        ASSERT_TRUE(begun);
        if (c.replace_output) {
            fs::rename(temporary, dir.path() / "moved.mp3");
            support::write_file(temporary, as_bytes("another file"));
        }
        ::kill(pid, c.signal_number);
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
        const fs::path out = dir.path() / "out.mp3";
        if (c.stays) {
            EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
            EXPECT_GT(fs::file_size(out), 4096u);
            EXPECT_FALSE(fs::exists(temporary));
            continue;
        }
        // The signal's usual end, as a shell shows it: status 128 + the signal.
        EXPECT_TRUE(WIFSIGNALED(wait_status)) << wait_status;
        EXPECT_EQ(WTERMSIG(wait_status), c.signal_number);
        EXPECT_TRUE(support::read_file(out) == as_bytes(earlier));
        EXPECT_EQ(fs::exists(temporary), c.replace_output);
        if (c.replace_output) {
            EXPECT_EQ(fs::file_size(temporary), std::string("another file").size());
            EXPECT_TRUE(fs::exists(dir.path() / "moved.mp3"));
        }
    }
}

TEST(FailedRun, OutputThatIsTheInputIsRefusedBeforeItIsTruncated) {
    const testing_support::scratch_dir dir;
    const std::string input = wave_file(2, 44100, test_samples(2 * 2304));
    dir.write("in.wav", input);
    fs::create_symlink("in.wav", dir.path() / "link.wav");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"in.wav", "in.wav"},
                                                 {"in.wav", "link.wav"},
                                                 {"-r", "in.wav", "./in.wav"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = testing_support::run_quaver(args, dir.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(ends_with(r.err, "[ERROR] input and output are the same file\n")) << r.err;
        EXPECT_EQ(fs::file_size(dir.path() / "in.wav"), input.size());
    }
}

}  // namespace
}  // namespace quaver
