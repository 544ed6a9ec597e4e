// Set-up of the quantization stage: the derived tables of the quantizer and a
// fresh reservoir (ISO/IEC 11172-3, Annex C.1.5.4).
#include "quantize/quantize.h"

#include "quantize/iteration.h"

namespace quaver {

void quantize_init(quantize_state& q) {
    build_quantizer_tables(q.tables);
    q.reservoir = reservoir_state{};
    q.lowpass = lowpass_state{};
    q.scfsi_stats = scfsi_statistics{};
    q.first_frame = true;
    constexpr std::array<int, 3> rates = {44100, 48000, 32000};  // by sampling_frequency index
    for (std::size_t i = 0; i < rates.size(); ++i) {
        q.quiet[i] = quiet_floor_for(sfb_bounds[i], rates[i]);
        q.weights[i] = band_weights_for(sfb_bounds[i], rates[i]);
    }
}

void quantize_init(quantize_state& q, const stream_params& settings) {
    quantize_init(q);
    q.tables.kernels = &quantize_kernels_for(settings.vectors);
    lowpass_init(q.lowpass, settings);
}

}  // namespace quaver
