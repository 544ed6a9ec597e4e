// Test support: counts calls of the global operator new in the test binary, so a
// test can prove that a loop allocates nothing once it has warmed up.
#pragma once

#include <cstddef>

namespace quaver::support {

// Allocations made through operator new since the program started.
std::size_t allocation_count();

}  // namespace quaver::support
