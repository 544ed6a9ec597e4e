// The signal handler that removes a partial output (see interrupt.h).
#include "cli/interrupt.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quaver {
namespace {

// An interrupt, a closed terminal or pipe, and what else ends a run from
// outside by default: the quit key and the shell's file size and CPU limits.
constexpr std::array<int, 7> handled_signals = {SIGINT,  SIGTERM, SIGHUP, SIGPIPE,
                                                SIGQUIT, SIGXFSZ, SIGXCPU};

// What the handler reads. A signal handler reaches no other state, so this is
// the process's own, set only by the command's single run.
struct watched_output {
    std::array<char, 4096> path{};  // PATH_MAX on Linux: a longer name is never created
    dev_t device = 0;
    ino_t inode = 0;
};
watched_output watched;
volatile std::sig_atomic_t watching = 0;  // 1 while `watched` names the run's output
bool installed = false;

void on_signal(int signal_number) {
    if (watching != 0) {
        struct stat info {};
        if (::lstat(watched.path.data(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_dev == watched.device && info.st_ino == watched.inode) {
            ::unlink(watched.path.data());
        }
    }
    // SA_RESETHAND has restored the default action and SA_NODEFER leaves the
    // signal unblocked: raised again, it ends the process as it would have.
    std::raise(signal_number);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // While the handler runs, the others wait: the output is removed once.
    for (const int s : handled_signals) sigaddset(&action.sa_mask, s);
    for (const int s : handled_signals) {
        struct sigaction previous {};
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    installed = true;
}

void watch_output(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    if (!installed) return;
    watching = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.size() >= watched.path.size()) return;
    std::memcpy(watched.path.data(), path.c_str(), path.size() + 1);
    watched.device = static_cast<dev_t>(device);
    watched.inode = static_cast<ino_t>(inode);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    watching = 1;
}

void unwatch_output() {
    watching = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace quaver
