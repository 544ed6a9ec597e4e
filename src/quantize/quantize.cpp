// Set-up of the quantization stage: the derived tables of the quantizer and a
// fresh reservoir (ISO/IEC 11172-3, Annex C.1.5.4).
#include "quantize/quantize.h"

namespace quaver {

void quantize_init(quantize_state& q) {
    build_quantizer_tables(q.tables);
    q.reservoir = reservoir_state{};
    q.lowpass = lowpass_state{};
    q.scfsi_stats = scfsi_statistics{};
    q.first_frame = true;
}

void quantize_init(quantize_state& q, const stream_params& settings) {
    quantize_init(q);
    q.tables.kernels = &quantize_kernels_for(settings.vectors);
    lowpass_init(q.lowpass, settings);
}

}  // namespace quaver
