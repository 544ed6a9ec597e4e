// The hand-over between the calling thread and the front half's thread: the
// caller hands on frames whose samples are complete, the thread analyses them
// in order and tells each one done; the caller waits for a frame only when it
// encodes it. Nothing allocates after start().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quaver {

// Analyses frame `frame` (0-based) for `user`; returns false when it failed
// and the thread is to take no further frame. Never throws.
using analyse_fn = bool (*)(void* user, std::int64_t frame) noexcept;

class frame_pipeline {
public:
    frame_pipeline() = default;
    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;
    ~frame_pipeline() { stop(); }

    // Starts the thread, with every asynchronous signal blocked in it so that
    // the process's signals reach the caller's threads as they did before.
    // False when the system gives no thread: the caller then encodes alone.
    bool start(analyse_fn analyse, void* user);
    bool running() const { return worker_.joinable(); }

    // Frames 0 .. count - 1 may be analysed. A thread waiting for work is
    // woken once two frames wait for it (or by wait_for).
    void hand_on(std::int64_t count);
    // Blocks until frame `frame` is analysed, or the thread ended without it
    // (after a failed frame before it, or a stop); true when it is analysed.
    // When it has to wait, it waits for the next frame handed on as well.
    bool wait_for(std::int64_t frame);
    // Ends the thread after the frame it is analysing, if any, and joins it.
    void stop();

private:
    void run();

    analyse_fn analyse_ = nullptr;
    void* user_ = nullptr;
    std::mutex lock_;
    std::condition_variable work_ready_;   // the thread waits on it: a frame, or stop
    std::condition_variable frame_ready_;  // the caller waits on it: a frame analysed
    std::int64_t handed_on_ = 0;           // guarded by lock_, as the two below
    std::int64_t analysed_ = 0;
    bool stopping_ = false;
    bool ended_ = false;  // the thread takes no further frame
    std::thread worker_;
};

}  // namespace quaver
