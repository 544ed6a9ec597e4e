// Threshold in quiet (Terhardt's approximation of the audibility of a sine)
// and its scale at the encoder's playback level.
#include "common/hearing.h"

#include <algorithm>
#include <cmath>

#include "common/maths.h"

namespace quaver {

double threshold_in_quiet_db(double hz) {
    const double khz = std::max(hz, 20.0) / 1000.0;
    const double dip = khz - 3.3;
    return 3.64 * math::pow(khz, -0.8) - 6.5 * math::exp(-0.6 * dip * dip) +
           1e-3 * khz * khz * khz * khz;
}

double lowest_threshold_in_quiet_db(double first, int count, double spacing_hz) {
    double lowest = threshold_in_quiet_db(first * spacing_hz);
    for (int i = 1; i < count; ++i) {
        lowest = std::min(lowest, threshold_in_quiet_db((first + i) * spacing_hz));
    }
    return lowest;
}

double quiet_energy_fraction(double level_db) {
    return math::pow(10.0, (level_db - full_scale_sine_spl_db) / 10.0);
}

}  // namespace quaver
