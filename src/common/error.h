// The one error type of the encoder: every fatal condition throws it with the
// exact text to print, the console stream it goes to and the exit status.
// Only main() turns it into output and a process exit.
#pragma once

#include <stdexcept>
#include <string>

namespace quaver {

enum class console_stream { out, err };

struct fatal_error : std::runtime_error {  // what() is the whole text, exactly as printed
    console_stream where;
    int status;
    bool abort_process = false;  // abnormal termination (the block-sequencing guard)
    fatal_error(std::string text, console_stream w, int s)
        : std::runtime_error(std::move(text)), where(w), status(s) {}
};

// The usual form: "[ERROR] <message>\n" on the error stream, exit status -1.
[[noreturn]] inline void fail(const std::string& message) {
    throw fatal_error("[ERROR] " + message + "\n", console_stream::err, -1);
}

}  // namespace quaver
