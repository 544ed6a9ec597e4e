// The vector loops of the quantization stage, one table per instruction set
// (common/cpu.h). quantize_init picks the table once into
// quantizer_tables::kernels; the quantizer and its loops call through it.
// Every table gives the same values and bits.
#pragma once

#include <array>
#include <cstdint>

#include "common/arrays.h"
#include "common/cpu.h"

namespace quaver {

using granule_spectrum = std::array<double, granule_lines>;         // [line]
using granule_quantized = std::array<std::int32_t, granule_lines>;  // [line]

struct quantizer_tables;
struct granule_magnitudes;

struct quantize_kernels {
    // ix[i] = long_quantize(|xr[i]| × inverse) for lines [begin, end); returns
    // their largest. one_from: the smallest magnitude that scales to 0.5.
    int (*quantize_long_lines)(const quantizer_tables& t, const granule_magnitudes& m,
                               granule_quantized& ix, int begin, int end, double inverse,
                               double one_from);
    // The sum of t.pair_bits[group][16 x + y] over the pairs (x, y) of [begin,
    // end), x and y clipped to 15 in the escape group.
    std::uint64_t (*packed_region_bits)(const quantizer_tables& t, const granule_quantized& ix,
                                        int begin, int end, int group);
    // ix[i] = 0 for lines [begin, end).
    void (*write_zeros)(granule_quantized& ix, int begin, int end);
    // Lines [begin, end) whose values are 0 or 1 (1 from the magnitude one_from
    // on): ix set, and the sum of t.quad_bits over their quadruples returned.
    std::uint32_t (*quad_region_bits)(const quantizer_tables& t, const granule_magnitudes& m,
                                      granule_quantized& ix, int begin, int end, double one_from);
    // max_abs_quantized(ix, begin, end).
    int (*largest_value)(const granule_quantized& ix, int begin, int end);
    // ix[i] = short_quantize(|xr[i]| / f) for every line, block by block; a
    // block whose largest magnitude divides below the first threshold is 0.
    void (*quantize_short_lines)(const quantizer_tables& t, const granule_magnitudes& m,
                                 granule_quantized& ix, double f);
    // m.abs[i] = |xr[i]| and m.block_max[b] = the largest of block b's 8 lines,
    // for every block b, or (with `changed`) for the blocks marked there.
    void (*prepare_blocks)(const granule_spectrum& xr, granule_magnitudes& m,
                           const std::array<bool, granule_lines / 8>* changed);
    // The energy (the squares summed in line order) and the sum of ln(x²) over
    // the nonzero lines within 2e-7; false where that estimate may not be used
    // (see iteration.cpp, initial_step).
    bool (*estimate_log_sum)(const granule_spectrum& xr, double& energy, double& log_sum);
    // max_abs_spectrum(x, 0, 576).
    double (*largest_magnitude)(const granule_spectrum& x);
    // squares[i] = (|xr[i]| - f × ix[i]^(4/3))² for the lines below needed at
    // least, ix being 0 from zero_from on; false (squares undefined) when a
    // value there is beyond the x^(4/3) table.
    bool (*distortion_squares)(const quantizer_tables& t, const granule_spectrum& xr,
                               const granule_quantized& ix, int zero_from, int needed, double f,
                               std::array<double, granule_lines>& squares);
    // sums[b] = the squared differences (|xr[i]| - f × ix[i]^(4/3))² of lines
    // [edges[b], edges[b + 1]) (even bounds, edges[0] = 0) added one after the
    // other in line order, for the bands b below `bands`, ix being 0 from
    // zero_from on; false (sums undefined) when a value of those lines below
    // zero_from is beyond the x^(4/3) table.
    bool (*band_square_sums)(const quantizer_tables& t, const granule_spectrum& xr,
                             const granule_quantized& ix, int zero_from, double f,
                             const int* edges, int bands, double* sums);
};

extern const quantize_kernels quantize_kernels_sse2;  // quantize_kernels.cpp
extern const quantize_kernels quantize_kernels_avx2;  // quantize_kernels_avx2.cpp

const quantize_kernels& quantize_kernels_for(vector_level level);

}  // namespace quaver
