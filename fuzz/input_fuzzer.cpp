// libFuzzer target: each input is a fuzz case (option bytes, then the input
// file) run through the whole program in-process. A refusal is a normal end;
// a crash, a sanitizer report, a leak, a hang, an exception other than
// fatal_error, a fatal error that no input should cause (a failed consistency
// check), abnormal termination, a file left open or a usage error is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_case.h"

namespace {

const quaver::fuzzing::case_files& files() {
    static const quaver::fuzzing::case_files paths = quaver::fuzzing::make_case_files();
    return paths;
}

void remove_files() { quaver::fuzzing::remove_case_files(files()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    files();
    std::atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quaver::fuzzing::case_outcome;
    const quaver::fuzzing::case_result result =
        quaver::fuzzing::run_case(std::span<const std::uint8_t>(data, size), files());
    if (result.outcome == case_outcome::aborted) {
        std::fprintf(stderr, "abnormal termination: %s\n", result.message.c_str());
        std::abort();
    }
    if (result.outcome == case_outcome::internal_error) {
        std::fprintf(stderr, "fatal error that no input should cause: %s\n",
                     result.message.c_str());
        std::abort();
    }
    if (result.left_open) {
        std::fprintf(stderr, "the run left a file open\n");
        std::abort();
    }
    if (result.outcome == case_outcome::finished && result.status != 0) {
        // The harness always builds a usable command line.
        std::fprintf(stderr, "run returned %d\n", result.status);
        std::abort();
    }
    return 0;
}
