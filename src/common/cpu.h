// Whether the hot loops may use the 256-bit AVX2 registers of this machine.
//
// The wide code computes every lane with the very IEEE operation, in the very
// order, that the two-lane code uses (no fused multiply-add: contraction stays
// off, and "fma" is never part of a target), so the choice changes the speed only,
// never a bit of the output. The command line keeps the two-lane code when
// QUAVER_VECTORS=sse2 is in its environment; the tests use it to compare both.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define QUAVER_HAS_AVX2_PATHS 1
// Marks a function compiled for AVX2; call it only when wide_vectors is set.
#define QUAVER_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QUAVER_HAS_AVX2_PATHS 0
#define QUAVER_TARGET_AVX2
#endif

namespace quaver {

// True when the processor and the operating system support AVX2.
bool wide_vectors_available();

}  // namespace quaver
