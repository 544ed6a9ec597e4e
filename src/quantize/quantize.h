// Quantization and rate control of one frame: the two nested iteration loops,
// the quantizer and Huffman bit counting, scalefactor coding and the bit reservoir
// (ISO/IEC 11172-3, Annex C, C.1.5.4).
#pragma once

#include <iosfwd>

#include "common/arrays.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "quantize/lowpass.h"
#include "quantize/quantizer.h"
#include "quantize/reservoir.h"
#include "quantize/scalefactor_bits.h"

namespace quaver {

// The threshold in quiet as the floor of every band's allowed distortion, as
// a mean per line in the unit of the spectrum (common/hearing.h gives the
// curve and the playback level): the energy of a just audible sine at the
// band's most sensitive line, over the band's width. A full-scale sine puts
// an energy of 1 into the 576 lines of a long granule and into the 192 of
// each short window (filterbank and MDCT of ISO/IEC 11172-3 as this encoder
// scales them).
struct quiet_floor {
    std::array<double, long_scalefactor_bands> l{};   // [long band]
    std::array<double, short_scalefactor_bands> s{};  // [short band], each window
};
// The width of each band in Bark (critical bands), by which the outer loop
// weighs a band's noise against its allowance.
struct band_weights {
    std::array<double, long_scalefactor_bands> l{};   // [long band]
    std::array<double, short_scalefactor_bands> s{};  // [short band], each window
};

// Working data of one frame, kept here so that it is made once.
struct quantize_scratch {
    spectrum_array xr{};                      // [gr][ch][line] working copy, amplified in place
    masking_ratio allowed_noise{};            // allowed distortion per band, layout of the ratios
    array2<double, 4, 21> band_distortion{};  // [0: long, 1..3: short window][band]
    granule_magnitudes magnitudes;            // of the granule the outer loop is coding
    granule_quantized best_quantized{};       // [line] the outer loop's best pass so far
};

// What the loops did for each granule and channel of the last frame.
struct quantize_record {
    array2<int, 2, 2> passes{};      // [gr][ch] outer-loop passes, 0 for a silent granule
    array2<int, 2, 2> coded_bits{};  // [gr][ch] part2_3_length before stuffing
    array2<int, 2, 2> delivered_pass{};  // [gr][ch] the pass whose values are coded, from 1
    // [gr][ch] the outer loop's measure of the coded pass and of the last
    // pass: the mean over the visited bands, weighted by their width in Bark,
    // of distortion / allowed distortion; 0 where the quality figure let no
    // pass follow the first, which is then not measured
    array2<double, 2, 2> coded_noise_ratio{};
    array2<double, 2, 2> last_noise_ratio{};
};

// quantize_state::search_hint before a channel's first coded granule: above
// every step the search tries.
inline constexpr int no_search_hint = 1000;

struct quantize_state {
    quantizer_tables tables;  // built by quantize_init
    reservoir_state reservoir;
    lowpass_state lowpass;  // none unless set up from the stream's settings
    scfsi_statistics scfsi_stats;
    bool first_frame = true;  // cleared by the first quantize_frame
    // [ch]: the step the first pass's search ended on in the channel's last
    // coded granule, or no_search_hint before the first.
    std::array<int, 2> search_hint{{no_search_hint, no_search_hint}};
    // [sampling_frequency index of the header: 44.1, 48, 32 kHz]
    std::array<quiet_floor, 3> quiet{};
    std::array<band_weights, 3> weights{};  // [sampling_frequency index]
    quantize_scratch scratch;
    quantize_record record;
    // Where the loops' consistency notes go (the console's standard output in the
    // command line); none are written when null.
    std::ostream* notes = nullptr;
};

// The baseline loops; the second form takes the level of settings.vectors.
void quantize_init(quantize_state& q);
void quantize_init(quantize_state& q, const stream_params& settings);
void quantize_frame(quantize_state& q, const stream_params& settings, const frame_params& frame,
                    const entropy_array& perceptual_entropy, const spectrum_array& spectrum,
                    const masking_ratio& ratio, side_info& si, quantized_array& quantized,
                    int granule_bits, scalefactors& sf);

}  // namespace quaver
