// The vector levels the kernel tests run at.
#include "support/levels.h"

namespace quaver::test_support {

std::vector<vector_level> available_vector_levels() {
    std::vector<vector_level> levels = {vector_level::sse2};
    if (detected_vector_level() == vector_level::avx2) levels.push_back(vector_level::avx2);
    return levels;
}

std::string vector_level_name(const testing::TestParamInfo<vector_level>& info) {
    return info.param == vector_level::avx2 ? "Avx2" : "Sse2";
}

}  // namespace quaver::test_support
