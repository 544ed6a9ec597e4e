// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// shifts 32 samples into the channel's ring, windows the last 512 with C[i]
// (Table C.1), forms the 64 partial sums and matrixes them into 32 subband
// samples. The loops are the transform kernels' (transform_kernels.h); this
// file builds their tables.
#include "transform/filterbank.h"

#include <cmath>

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;  // the value the analysis transforms use

}  // namespace

void filterbank_init(filterbank_state& fb, vector_level level) {
    fb.kernels = &transform_kernels_for(level);
    for (auto& ring : fb.filter_fifo) ring.fill(0.0);
    fb.fifo_offset.fill(0);
    for (int n = 2; n <= 32; n *= 2) {
        for (int i = 0; i < n / 2; ++i) {
            fb.dct_scales[n / 2 - 1 + i] = 0.5 / std::cos((2 * i + 1) * (pi / (2.0 * n)));
        }
    }
}

void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out) {
    fb.kernels->filter_block(fb, pos, ch, out);
    pos += 32;
}

}  // namespace quaver
