// The vector loops of the frame encoder, one table per instruction set
// (common/cpu.h), picked by the first encode_frame_bits of a stream. Every
// table gives the same values.
#pragma once

#include <array>
#include <cstdint>

#include "common/cpu.h"

namespace quaver {

struct bitstream_kernels {
    // values[i] = -values[i] where values[i] > 0 and lines[i] < 0: the signs
    // of the quantized magnitudes from the spectrum.
    void (*apply_signs)(std::array<std::int32_t, 576>& values,
                        const std::array<double, 576>& lines);
};

extern const bitstream_kernels bitstream_kernels_sse2;  // bitstream_kernels.cpp
extern const bitstream_kernels bitstream_kernels_avx2;  // bitstream_kernels_avx2.cpp

const bitstream_kernels& bitstream_kernels_for(vector_level level);

}  // namespace quaver
