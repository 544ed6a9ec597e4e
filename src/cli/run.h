// The whole program behind the command line: banner, settings, input, summary,
// frame loop and elapsed time. Returns the exit status; fatal errors throw
// fatal_error.
#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

namespace quaver {

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

struct stage_profile;
// The same, measuring the frame loop into `profile` (the benchmark's entry).
int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err,
        stage_profile* profile);

}  // namespace quaver
