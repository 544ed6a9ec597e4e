#include "common/cpu.h"

namespace quaver {

bool wide_vectors_available() {
#if QUAVER_HAS_AVX2_PATHS
    // The compiler's check covers both the instruction set and the operating
    // system saving the upper register halves (OSXSAVE/XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace quaver
