// Psychoacoustic model 2 of ISO/IEC 11172-3 (Annex D) in its Layer III form:
// masking ratios, perceptual entropy and block type per granule and channel.
#pragma once

#include <array>
#include <cstdint>

#include "driver/arrays.h"
#include "driver/settings.h"
#include "quantize/side_info.h"

namespace quaver {

struct psy_state {
    // Filled in by the psychoacoustic model (tables, windows, histories).
};

void psy_init(psy_state& psy, const encoder_settings& settings);
void l3_psy(psy_state& psy, int ch, const std::int16_t* new_samples,
            std::array<std::int16_t, 1344>& history, std::array<double, 21>& ratio_l,
            array2<double, 12, 3>& ratio_s, double& pe, granule_info& granule);

}  // namespace quaver
