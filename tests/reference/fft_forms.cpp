// The FFT entry points of the model's definition on the encoder's kernels.
#include "reference/fft_forms.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "common/error.h"
#include "reference/plain_fft.h"

namespace quaver::reference {
namespace {

// Checks sizes, fetches the tables a transform needs and passes the work to the kernels held in
// the fft_state, then derives energies and phases with scalar loops. psy_fft chains these steps in
// place on x: real_srfft leaves the spectrum bit-reversed, bit_reverse puts it in natural order,
// and energy_phase depends on that order. There x[k] holds the real part of line k and x[n - k]
// its negated imaginary part, so both readers of the spectrum flip that sign.
constexpr int max_logm = 25;
constexpr float energy_floor = 0.0005f;

}  // namespace

void psy_fft(fft_state& fft, float* x, float* energy, float* phase, int n) {
    int logm = 0;
    if (n == 1024) {
        logm = 10;
    } else if (n == 256) {
        logm = 8;
    } else {
        throw fatal_error("logm error\n", console_stream::out, 1);
    }
    real_srfft(fft, x, logm);
    bit_reverse(fft, x, logm);
    energy_phase(x, energy, phase, n);
}

void real_srfft(fft_state& fft, float* x, int logm) {
    if (logm < 0 || logm > max_logm) {
        char text[64];
        std::snprintf(text, sizeof text, "log out of range: %i\n", logm);
        throw fatal_error(text, console_stream::err, 1);
    }
    prepare_transforms(fft, logm);
    fft.kernels->real_transform(fft, x, logm);
}

void SRFFT(fft_state& fft, float* re, float* im, int logm) {
    if (logm < 0 || logm > max_logm) {
        char text[96];
        std::snprintf(text, sizeof text, "Error: SRFFT logm = %d is out of bounds [%d %d]\n", logm,
                      0, max_logm);
        throw fatal_error(text, console_stream::err, 1);
    }
    // Indexed directly by logm, hence max_logm + 1 entries; those below 4 and above logm stay
    // null.
    std::array<const float*, 26> rows{};
    for (int m = 4; m <= logm; ++m) rows[static_cast<std::size_t>(m)] = complex_row_table(fft, m);
    fft.kernels->srfft_core(rows, re, im, logm);
}

void bit_reverse(fft_state& /*fft*/, float* x, int logm) { plain_bit_reverse(x, logm); }

void energy_phase(const float* x, float* energy, float* phase, int n) {
    energy[0] = x[0] * x[0];
    phase[0] = std::atan2(0.0f, x[0]);
    const int phase_lines = n == 1024 ? 8 : n / 2;
    for (int k = 1; k < phase_lines; ++k) {
        const float e = x[k] * x[k] + x[n - k] * x[n - k];
        if (e < energy_floor) {
            energy[k] = energy_floor;
            phase[k] = 0.0f;
        } else {
            energy[k] = e;
            phase[k] = std::atan2(-x[n - k], x[k]);
        }
    }
    if (n == 1024) {
        for (int k = 8; k < 512; ++k) energy[k] = x[k] * x[k] + x[n - k] * x[n - k];
        return;
    }
    const int h = n / 2;
    energy[h] = x[h] * x[h];
    phase[h] = std::atan2(0.0f, x[h]);
    for (int k = 1; k < h; ++k) {
        energy[h + k] = energy[h - k];
        phase[h + k] = -phase[h - k];
    }
}

void phase_vectors(const float* x, float* cos_phase, float* sin_phase, int n, int first, int end) {
    for (int k = first; k < end; ++k) {
        if (k == 0) {
            // signbit rather than a comparison, so that -0.0 gives -1, agreeing with atan2(0,
            // -0.0) = π in energy_phase.
            cos_phase[0] = std::signbit(x[0]) ? -1.0f : 1.0f;
            sin_phase[0] = 0.0f;
            continue;
        }
        const float e = x[k] * x[k] + x[n - k] * x[n - k];
        if (e < energy_floor) {
            cos_phase[k] = 1.0f;
            sin_phase[k] = 0.0f;
        } else {
            const float inverse = 1.0f / std::sqrt(e);
            cos_phase[k] = x[k] * inverse;
            sin_phase[k] = -x[n - k] * inverse;
        }
    }
}

}  // namespace quaver::reference
