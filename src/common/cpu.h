// The instruction sets the hot loops are written for, and which of them this
// processor runs.
//
// Every level computes each value with the very IEEE operation, in the very
// order, of the baseline (no fused multiply-add: contraction stays off, and
// "fma" is never part of a target), so the level changes the speed only, never
// a bit of the output. The encoder's configuration can keep the baseline
// (the command line asks for it with QUAVER_VECTORS=sse2); the tests use it to
// compare both.
#pragma once

namespace quaver {

// In increasing order: a level runs every level below it.
enum class vector_level {
    // The baseline: two doubles or four floats a step (common/lanes.h), the
    // floor of every x86-64 processor (SSE2) and the only level elsewhere,
    // where the compiler maps the lanes onto the target's own vectors.
    sse2,
    avx2,  // four doubles or eight floats a step: x86-64 only
};

// Whether this build holds the AVX2 kernels (the *_avx2.cpp files, compiled
// on x86-64 only): a stage's kernel table refers to them only then.
#if defined(__x86_64__)
inline constexpr bool avx2_kernels_built = true;
#else
inline constexpr bool avx2_kernels_built = false;
#endif

// The highest level this processor and its operating system support (the
// baseline wherever the build has nothing above it).
vector_level detected_vector_level();

// The level a stage runs at: the one asked for, or lower where the processor
// lacks it.
vector_level usable_vector_level(vector_level requested);

}  // namespace quaver
