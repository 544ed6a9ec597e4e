// The front half's thread of the frame loop (see pipeline.h).
#include "encoder/pipeline.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <system_error>

namespace quaver {

bool frame_pipeline::start(analyse_fn analyse, void* user) {
    if (running()) return true;
    analyse_ = analyse;
    user_ = user;
    handed_on_ = 0;
    analysed_ = 0;
    stopping_ = false;
    ended_ = false;
    // The thread inherits the mask of the thread that makes it: block the
    // asynchronous signals around its creation. The faults a thread raises on
    // itself stay deliverable.
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&blocked, s);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void frame_pipeline::hand_on(std::int64_t count) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        handed_on_ = count;
        // The thread is woken for two frames at a time, which halves the
        // wake-ups when it is the faster half; wait_for wakes it for one.
        wake = handed_on_ - analysed_ >= 2;
    }
    if (wake) work_ready_.notify_one();
}

bool frame_pipeline::wait_for(std::int64_t frame) {
    std::unique_lock<std::mutex> hold(lock_);
    if (analysed_ > frame || ended_) return analysed_ > frame;
    // Once waiting anyway, wait for the frame after it too when it is handed
    // on: the thread then tells one frame in two when it is the slower half.
    const std::int64_t until = std::min(frame + 1, handed_on_ - 1);
    work_ready_.notify_one();
    frame_ready_.wait(hold, [&] { return analysed_ > until || ended_; });
    return analysed_ > frame;
}

void frame_pipeline::stop() {
    if (!running()) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    worker_.join();
}

void frame_pipeline::run() {
    std::int64_t next = 0;
    bool going = true;
    while (going) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            work_ready_.wait(hold, [&] { return stopping_ || handed_on_ > next; });
            if (stopping_) break;
        }
        going = analyse_(user_, next);
        {
            const std::lock_guard<std::mutex> hold(lock_);
            analysed_ = ++next;
        }
        frame_ready_.notify_one();
    }
    // Whoever waits for a frame after a failure or a stop waits no longer.
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
    }
    frame_ready_.notify_one();
}

}  // namespace quaver
