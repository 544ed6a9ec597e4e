// Runs a program as a child process with the given standard input and
// captures its standard output, standard error and exit status.
#pragma once

#include <string>
#include <vector>

namespace quaver::testing_support {

struct process_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status 0..255, or -1 when the child did not exit normally
};

// Starts program with args (args[0] is not included) in the directory cwd
// (empty: the current one), writes stdin_bytes to its standard input, closes
// it, and waits for the child to end.
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdin_bytes, const std::string& cwd);

// run_process on the quaver executable of this build.
process_result run_quaver(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& stdin_bytes = {});

// Starts program with args in cwd, its standard streams on /dev/null, and
// returns its process id at once; the caller waits for it.
int start_process(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd);

}  // namespace quaver::testing_support
