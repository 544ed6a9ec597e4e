// Placeholder entry sequence; replaced by the command line and frame loop.
#include "driver/run.h"

namespace quaver {

int run(const std::vector<std::string_view>&, std::ostream&, std::ostream&) { return 0; }

}  // namespace quaver
