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
    sse2,  // two doubles or four floats a step: the floor of every x86-64 processor
    avx2,  // four doubles or eight floats a step
};

// The highest level this processor and its operating system support.
vector_level detected_vector_level();

// The level a stage runs at: the one asked for, or lower where the processor
// lacks it.
vector_level usable_vector_level(vector_level requested);

}  // namespace quaver
