// Processor detection for the stages' kernel tables: the only place that asks.
#include "common/cpu.h"

namespace quaver {

vector_level detected_vector_level() {
#if defined(__x86_64__)
    // The compiler's check covers both the instruction set and the operating
    // system saving the upper register halves (OSXSAVE/XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 ? vector_level::avx2 : vector_level::sse2;
#else
    return vector_level::sse2;
#endif
}

vector_level usable_vector_level(vector_level requested) {
    const vector_level detected = detected_vector_level();
    return requested < detected ? requested : detected;
}

}  // namespace quaver
