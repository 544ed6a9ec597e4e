// Child-process runner for the command-line tests: posix_spawn with three
// pipes, fed and drained together with poll() so that no pipe can fill up
// and stall the child.
#include "cli/process_runner.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts child processes and, for a captured run, exchanges data with them until they end. Both
// ways of starting prepare file actions for descriptors 0 to 2 and the working directory, then
// hand them to spawn(), which uses them up. run_process() closes the child's pipe ends after the
// spawn, serves its own three ends from one loop, and only then reaps the child. That order
// matters, because a reader sees end of file only once every copy of the pipe's write end is
// closed.
extern char** environ;

namespace quaver::testing_support {

namespace {

void make_pipe(std::array<int, 2>& fds) {
    // Close-on-exec keeps the parent's ends out of the child; the copies that dup2 puts on 0, 1
    // and 2 do not inherit the flag and stay open.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
}

// posix_spawn of program with args and the file actions; returns the child's id.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            posix_spawn_file_actions_t& actions) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_strings, so that vector must be complete before this loop and
    // must outlive the spawn call.
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // Destroyed on success and on failure alike, so a caller must not use or destroy its actions
    // afterwards.
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno; callers only see -1.
    return spawned == 0 ? pid : -1;
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdin_bytes, const std::string& cwd) {
    std::array<int, 2> in_pipe{}, out_pipe{}, err_pipe{};
    make_pipe(in_pipe);
    make_pipe(out_pipe);
    make_pipe(err_pipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    const pid_t pid = spawn(program, args, actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("posix_spawn failed for " + program);
    }

    // The child may stop reading early (a refused header); a write to the
    // closed pipe must then fail with EPIPE instead of killing this process.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // Set after the spawn, since an ignored signal stays ignored across exec and the child would
    // inherit it.
    sigaction(SIGPIPE, &ignore, &previous);

    process_result result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once gives the child end of file on its first read.
    if (stdin_bytes.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    std::array<char, 65536> chunk{};
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        // poll() skips entries with a negative descriptor and clears their revents, so finished
        // streams can stay in the array as -1.
        std::array<pollfd, 3> fds{{{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Any event counts, not just POLLOUT: a reader that has gone away is reported as POLLERR,
        // and the failing write then ends the feeding.
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n =
                ::write(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if (n < 0 || written == stdin_bytes.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (int k = 1; k <= 2; ++k) {
            int& fd = k == 1 ? out_fd : err_fd;
            // A hang-up also leads to a read, which returns what is left in the pipe and finally
            // 0, the signal to close.
            if (fd >= 0 && fds[static_cast<std::size_t>(k)].revents != 0) {
                const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                if (n > 0) {
                    (k == 1 ? result.out : result.err)
                        .append(chunk.data(), static_cast<std::size_t>(n));
                } else {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
    }
    sigaction(SIGPIPE, &previous, nullptr);

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 1 gives 1; one killed by a signal has no exit code and gives -1.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}

int start_process(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // There are no pipes here, so nobody has to drain the child's output while it runs.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const pid_t pid = spawn(program, args, actions);
    if (pid < 0) throw std::runtime_error("posix_spawn failed for " + program);
    return pid;
}

process_result run_quaver(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& stdin_bytes) {
    // The last two arguments change places between the two functions; both are strings, so the
    // compiler would not notice a mix-up.
    return run_process(QUAVER_BINARY, args, stdin_bytes, cwd);
}

}  // namespace quaver::testing_support
