// Polyphase analysis filterbank of ISO/IEC 11172-3 (Annex C, C.1.3): each call
// shifts 32 samples into the channel's ring, windows the last 512 with C[i]
// (Table C.1), forms the 64 partial sums and matrixes them into 32 subband
// samples. The loops are the transform kernels' (transform_kernels.h); this
// file builds their tables.
#include "transform/filterbank.h"

#include <algorithm>
#include <array>

namespace quaver {
namespace {

// 1/(2 cos((2i + 1)π/(2n))) at [n/2 - 1 + i] for n = 2, 4, .., 32 and i < n/2,
// π as 3.14159265358979 and the angle in double as (2i + 1) × (π / 2n), each
// rounded once to the nearest double from the exact cosine: written out, the
// factors are the same in every build and on every machine (a cosine the
// compiler folds and one the C library computes can differ in the last bit).
// clang-format off
constexpr std::array<double, 31> dct_scale_values = {
    0x1.6a09e667f3bc7p-1, 0x1.1517a7bdb3894p-1, 0x1.4e7ae9144f0ebp+0, 0x1.0503ed17cba53p-1,
    0x1.33e37a1e0173cp-1, 0x1.ccc9aefb18d4cp-1, 0x1.480d9d073b3ffp+1, 0x1.013d19c61d971p-1,
    0x1.0b84f03ebe15ep-1, 0x1.22467d1065a73p-1, 0x1.4b2c398bbe3c3p-1, 0x1.938900b7d4208p-1,
    0x1.0f8892a4eced0p+0, 0x1.b8f24b0406120p+0, 0x1.4679380e53886p+2, 0x1.004f09436640ep-1,
    0x1.02cd16f3ace41p-1, 0x1.07e8b5b5db921p-1, 0x1.0fe4d0830706dp-1, 0x1.1b306f118428bp-1,
    0x1.2a7673c047c0fp-1, 0x1.3eb8dc44206e0p-1, 0x1.59807a9b3c080p-1, 0x1.7d33dbad4804dp-1,
    0x1.adbf3c99f0111p-1, 0x1.f1f476cd7dad4p-1, 0x1.2b606a5cbb0b9p+0, 0x1.7bf23658f3202p+0,
    0x1.07655e3e0a33bp+1, 0x1.b42c833d72d9fp+1, 0x1.46148bea93937p+3};
// clang-format on

}  // namespace

void filterbank_init(filterbank_state& fb, vector_level level) {
    fb.kernels = &transform_kernels_for(level);
    for (auto& ring : fb.filter_fifo) ring.fill(0.0);
    fb.fifo_offset.fill(0);
    std::copy(dct_scale_values.begin(), dct_scale_values.end(), fb.dct_scales.begin());
}

void filter_subbands(filterbank_state& fb, const std::int16_t*& pos, int ch,
                     std::array<double, 32>& out) {
    fb.kernels->filter_block(fb, pos, ch, out);
    pos += 32;
}

}  // namespace quaver
