// The quaver command: a thin entry point around quaver::run.
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli/interrupt.h"
#include "cli/run.h"
#include "common/error.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv, argv + argc);
    quaver::install_interrupt_handlers();
    try {
        return quaver::run(args, std::cout, std::cerr);
    } catch (const quaver::fatal_error& e) {
        (e.where == quaver::console_stream::out ? std::cout : std::cerr) << e.what() << std::flush;
        // std::abort flushes no streams, so text still buffered in std::cout goes out first, even
        // when the message itself went to std::cerr.
        std::cout << std::flush;
        if (e.abort_process) std::abort();
        // A status of -1, which fail() sets, reaches a POSIX shell as 255.
        return e.status;
    }
}
