// The instruction-set levels of the kernel tables that this machine runs, for
// kernel tests written once and run at every level against the plain twins:
//   INSTANTIATE_TEST_SUITE_P(Levels, Suite, testing::ValuesIn(available_vector_levels()),
//                            vector_level_name);
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu.h"

namespace quaver::test_support {

// The baseline, and AVX2 where the processor has it.
std::vector<vector_level> available_vector_levels();

// "Sse2", "Avx2": the parameter's part of a test name.
std::string vector_level_name(const testing::TestParamInfo<vector_level>& info);

}  // namespace quaver::test_support
