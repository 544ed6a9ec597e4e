// The command in a user's pipeline: the stream on standard output with every
// console line moved to standard error, an output that replaces an earlier
// file only once it is whole, and the word a cut-short input gets.
#include <csignal>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "cli/process_runner.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/signals.h"

namespace quaver {
namespace {

using testing_support::chunk;
using testing_support::chunk_with_size;
using testing_support::fmt_payload;
using testing_support::pcm_little_endian;
using testing_support::riff;
using testing_support::test_samples;
using testing_support::wave_file;

namespace fs = std::filesystem;

const std::string banner =
    "quaver 1.0.0, an MPEG-1 Layer III audio encoder, 2026\n"
    "quaver command-line build for POSIX systems, 2026\n";

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Names in `dir` other than those listed: what a run left behind.
std::vector<std::string> other_files(const fs::path& dir, const std::vector<std::string>& known) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
    }
    return left;
}

// The stream through /dev/stdout, into a pipe and into a file the shell
// redirected, is the stream of a named output, and decodes cleanly; the
// console lines, the same as ever, all come on standard error.
TEST(Pipeline, StreamOnStandardOutputSendsEveryConsoleLineToStandardError) {
    const testing_support::scratch_dir dir;
    support::signal_format f{2, 44100, 30 * 1152};
    dir.write("in.wav", wave_file(2, 44100, support::make_chord(f, {330.0, 2000.0}, 0.3)));
    const auto named = testing_support::run_quaver({"in.wav", "named.mp3"}, dir.path().string());
    ASSERT_EQ(named.status, 0) << named.err;
    const std::vector<std::uint8_t> expected = support::read_file(dir.path() / "named.mp3");
    std::string console = named.out;
    ASSERT_TRUE(testing_support::strip_elapsed_line(console));
    console = replace_all(console, "named.mp3", "/dev/stdout");

    for (const std::string& command :
         {std::string("exec \"$0\" in.wav /dev/stdout"),
          std::string("exec \"$0\" in.wav /dev/stdout > piped.mp3"),
          std::string("exec \"$0\" in.wav /dev/fd/1 | cat > piped.mp3")}) {
        SCOPED_TRACE(command);
        fs::remove(dir.path() / "piped.mp3");
        auto r = testing_support::run_process("/bin/sh", {"-c", command, QUAVER_BINARY}, "",
                                              dir.path().string());
        EXPECT_EQ(r.status, 0);
        const std::vector<std::uint8_t> stream = command.find("piped") == std::string::npos
                                                     ? as_bytes(r.out)
                                                     : support::read_file(dir.path() / "piped.mp3");
        if (command.find("piped") != std::string::npos) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_TRUE(stream == expected) << stream.size() << " bytes, expected " << expected.size();
        EXPECT_EQ(support::scan_frames(stream).problem, "");
        const support::ffmpeg_result ff = support::decode_ffmpeg(stream);
        EXPECT_EQ(ff.exit_status, 0) << ff.messages;
        ASSERT_TRUE(testing_support::strip_elapsed_line(r.err)) << r.err;
        const std::string fd_name = command.find("/dev/fd/1") != std::string::npos
                                        ? replace_all(console, "/dev/stdout", "/dev/fd/1")
                                        : console;
        EXPECT_EQ(r.err, banner + fd_name);
    }
    // A fatal error that the command prints on standard output moves too.
    const auto q = testing_support::run_process(
        "/bin/sh", {"-c", "exec \"$0\" in.wav /dev/stdout -q 101", QUAVER_BINARY}, "",
        dir.path().string());
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, banner + "Quality error: 101\n");
    // Not when the output is another file: the lines stay where they were.
    EXPECT_NE(named.out.find("Encoding \"in.wav\" to \"named.mp3\""), std::string::npos);
}

// Standard output may be a socket, not a pipe (Node.js's child_process and
// Python's socketpair() give their children one): /dev/stdout then names a
// file that cannot be opened again, so the stream goes out on descriptor 1
// itself, the same bytes as to a named file.
TEST(Pipeline, StreamOnStandardOutputThatIsASocket) {
    const testing_support::scratch_dir dir;
    dir.write("in.wav", wave_file(2, 44100, test_samples(2 * 20 * 1152)));
    const auto named = testing_support::run_quaver({"in.wav", "named.mp3"}, dir.path().string());
    ASSERT_EQ(named.status, 0) << named.err;
    const std::vector<std::uint8_t> expected = support::read_file(dir.path() / "named.mp3");
    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const std::string in = (dir.path() / "in.wav").string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
            ::execl(QUAVER_BINARY, QUAVER_BINARY, in.c_str(), name, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ends[1]);
        std::vector<std::uint8_t> stream;
        unsigned char block[4096];
        for (ssize_t got = 0; (got = ::read(ends[0], block, sizeof block)) > 0;) {
            stream.insert(stream.end(), block, block + got);
        }
        ::close(ends[0]);
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
        EXPECT_TRUE(stream == expected) << stream.size() << " bytes, expected " << expected.size();
    }
}

// A run that fails, early or late, or is interrupted, leaves the earlier file
// of the output's name as it was and no temporary file behind; a run that
// succeeds replaces it, keeping its permissions.
TEST(Pipeline, AnEarlierOutputSurvivesAFailedRunAndIsReplacedByAWholeOne) {
    const std::string earlier = "an earlier good stream";
    for (const testing_support::failing_run& c : testing_support::failing_runs()) {
        SCOPED_TRACE(c.name);
        const testing_support::scratch_dir dir;
        dir.write("in.wav", c.input);
        dir.write("out.mp3", earlier);
        const auto r = testing_support::run_process("/bin/sh", {"-c", c.command, QUAVER_BINARY}, "",
                                                    dir.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.error.size())), c.error);
        EXPECT_TRUE(support::read_file(dir.path() / "out.mp3") == as_bytes(earlier));
        EXPECT_EQ(other_files(dir.path(), {"in.wav", "out.mp3"}), std::vector<std::string>{});
    }

    const testing_support::scratch_dir dir;
    dir.write("in.wav", wave_file(1, 32000, test_samples(5 * 1152)));
    dir.write("out.mp3", earlier);
    fs::permissions(dir.path() / "out.mp3", fs::perms(0640));
    auto r = testing_support::run_quaver({"in.wav", "out.mp3"}, dir.path().string());
    ASSERT_EQ(r.status, 0);
    const std::vector<std::uint8_t> stream = support::read_file(dir.path() / "out.mp3");
    EXPECT_EQ(support::scan_frames(stream).problem, "");
    EXPECT_GT(stream.size(), 1000u);
    EXPECT_EQ(fs::status(dir.path() / "out.mp3").permissions(), fs::perms(0640));
    EXPECT_EQ(other_files(dir.path(), {"in.wav", "out.mp3"}), std::vector<std::string>{});
    // A new file gets what the umask leaves of 0666, as a plain creation does.
    r = testing_support::run_process("/bin/sh",
                                     {"-c", "umask 027; exec \"$0\" in.wav new.mp3", QUAVER_BINARY},
                                     "", dir.path().string());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(fs::status(dir.path() / "new.mp3").permissions(), fs::perms(0640));
    EXPECT_TRUE(support::read_file(dir.path() / "new.mp3") == stream);
}

// An output file its user may not write is refused as it always was (status
// 1, "Could not create"), not replaced by renaming the temporary file over
// it, which needs only the directory's permission. Run as an unprivileged
// user: as root, through setpriv as nobody (skipped where that cannot run
// this build's command).
TEST(Pipeline, AReadOnlyOutputIsRefusedNotReplaced) {
    const testing_support::scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all);
    dir.write("in.wav", wave_file(1, 44100, test_samples(5 * 1152)));
    const std::string earlier = "an earlier good stream";
    dir.write("out.mp3", earlier);
    fs::permissions(dir.path() / "in.wav", fs::perms(0644));
    fs::permissions(dir.path() / "out.mp3", fs::perms(0444));
    const std::string as_user =
        ::geteuid() == 0 ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups " : "exec ";
    const auto probe = testing_support::run_process(
        "/bin/sh", {"-c", as_user + "\"$0\" -h", QUAVER_BINARY}, "", dir.path().string());
    if (probe.status != 255) GTEST_SKIP() << "cannot run the command unprivileged: " << probe.err;
    const auto r = testing_support::run_process(
        "/bin/sh", {"-c", as_user + "\"$0\" in.wav out.mp3", QUAVER_BINARY}, "",
        dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Could not create \"out.mp3\".\n"), std::string::npos) << r.out;
    EXPECT_TRUE(support::read_file(dir.path() / "out.mp3") == as_bytes(earlier));
    EXPECT_EQ(other_files(dir.path(), {"in.wav", "out.mp3"}), std::vector<std::string>{});
}

// The signals that end a run from outside the program besides the four of an
// interrupt: a shell's file size limit (SIGXFSZ when the output outgrows
// `ulimit -f`, untrapped), its CPU time limit (SIGXCPU) and the terminal's quit
// key (SIGQUIT). Each ends the run with that signal, keeps the earlier file and
// leaves no temporary file beside it.
TEST(Pipeline, ARunEndedByALimitOrAQuitLeavesTheEarlierFileAndNoTemporaryFile) {
    const std::string earlier = "an earlier good stream";
    struct ending_case {
        const char* name;
        int signal_number;
        std::string command;  // run by /bin/sh -c with the executable as $0
        bool sent;            // the test sends the signal once the run has begun
    };
    const std::vector<ending_case> cases = {
        {"file size limit", SIGXFSZ, "ulimit -f 16; exec \"$0\" in.wav out.mp3", false},
        {"quit key", SIGQUIT, "ulimit -c 0; exec \"$0\" in.wav out.mp3", true},
        {"CPU time limit", SIGXCPU, "ulimit -c 0; exec \"$0\" in.wav out.mp3", true},
    };
    // 20 s of stereo: long enough to be caught mid-encode.
    const std::string input = wave_file(2, 44100, test_samples(2 * 20 * 44100));
    for (const ending_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::scratch_dir dir;
        dir.write("in.wav", input);
        dir.write("out.mp3", earlier);
        const int pid = testing_support::start_process(
            "/bin/sh", {"-c", c.command, QUAVER_BINARY}, dir.path().string());
        if (c.sent) {
            bool begun = false;
            for (int waited_ms = 0; waited_ms < 20000 && !begun; ++waited_ms) {
                for (const auto& entry : fs::directory_iterator(dir.path())) {
                    std::error_code error;
                    begun = begun || (entry.path().filename().string().starts_with(".out.mp3.") &&
                                      fs::file_size(entry.path(), error) > 4096 && !error);
                }
                if (!begun) ::usleep(1000);
            }
            ASSERT_TRUE(begun);
            ::kill(pid, c.signal_number);
        }
        int wait_status = 0;
        ::waitpid(pid, &wait_status, 0);
        EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == c.signal_number)
            << wait_status;
        EXPECT_TRUE(support::read_file(dir.path() / "out.mp3") == as_bytes(earlier));
        EXPECT_EQ(other_files(dir.path(), {"in.wav", "out.mp3"}), std::vector<std::string>{});
    }
}

// Data that ends before its declared size: one warning line on standard
// error, and the stream, standard output and status of the same samples in a
// file whose header tells their true length. A streamed WAVE (size 0xFFFFFFFF)
// gets no warning.
TEST(Pipeline, ACutShortInputGetsOneWarningLine) {
    const std::vector<std::int16_t> samples = test_samples(2 * 5000);
    const std::string whole = wave_file(2, 44100, samples);
    const std::string cut = whole.substr(0, whole.size() - 4 * 1000);  // 1000 samples short
    const std::string told =
        riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) + chunk("data", cut.substr(44)));
    const std::string streamed = riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) +
                                      chunk_with_size("data", 0xFFFFFFFFll, cut.substr(44)));
    const std::string warning =
        "[WARNING] input data ends early: 4000 of 5000 declared samples per channel read\n";

    const testing_support::scratch_dir dir;
    dir.write("cut.wav", cut);
    dir.write("told.wav", told);
    const auto reference =
        testing_support::run_quaver({"told.wav", "told.mp3"}, dir.path().string());
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(reference.err, banner);
    const std::vector<std::uint8_t> expected = support::read_file(dir.path() / "told.mp3");

    // A truncated file, by name.
    auto r = testing_support::run_quaver({"cut.wav", "cut.mp3"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + warning);
    EXPECT_TRUE(support::read_file(dir.path() / "cut.mp3") == expected);
    std::string out = r.out;
    std::string reference_out = reference.out;
    ASSERT_TRUE(testing_support::strip_elapsed_line(out));
    ASSERT_TRUE(testing_support::strip_elapsed_line(reference_out));
    // The description and the progress count the declared length, as before.
    EXPECT_NE(out.find("[Frame      5 of      6] (83.33%)"), std::string::npos) << out;
    EXPECT_NE(reference_out.find("[Frame      5 of      5] (100.00%)"), std::string::npos);

    // The same through a pipe, as `head -c N long.wav | quaver - o.mp3`.
    r = testing_support::run_quaver({"-", "piped.mp3"}, dir.path().string(), cut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + warning);
    EXPECT_TRUE(support::read_file(dir.path() / "piped.mp3") == expected);

    // Streamed WAVE: no size to fall short of.
    r = testing_support::run_quaver({"-", "streamed.mp3"}, dir.path().string(), streamed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner);
    EXPECT_TRUE(support::read_file(dir.path() / "streamed.mp3") == expected);
}

}  // namespace
}  // namespace quaver
