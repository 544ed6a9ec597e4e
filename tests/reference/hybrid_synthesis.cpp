// Layer III synthesis as a decoder performs it (ISO/IEC 11172-3, 2.4.3.4.8 to
// 2.4.3.4.10 and Annex B, Tables B.3 and B.9), in plain double precision.
#include "reference/hybrid_synthesis.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "reference/analysis_reference.h"

namespace quaver::reference {

using std::numbers::pi;

// Turns a granule's 576 spectral lines back into PCM, undoing the hybrid filterbank stage by
// stage. The tables are built first and then only read by the transforms. Lines pass through the
// alias butterflies (left out for short blocks), then the inverse MDCT, which gives 18 time slots
// of 32 subbands, and then the polyphase step, run once per slot. A channel needs its own
// synthesis_channel, and its granules and slots must come in time order, since overlap and v carry
// history between calls.
synthesis_tables make_synthesis_tables(const std::string& synthesis_window_path) {
    synthesis_tables t;
    std::ifstream in(synthesis_window_path);
    if (!in) throw std::runtime_error("cannot open " + synthesis_window_path);
    // Lines may come in any order and a repeated index overwrites; the flags catch a coefficient
    // that would otherwise stay silently 0.
    std::array<bool, 512> seen{};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int i = -1;
        double value = 0.0;
        if (!(fields >> i >> value) || i < 0 || i >= 512) {
            throw std::runtime_error("bad line: " + line);
        }
        t.d[i] = value;
        seen[i] = true;
    }
    for (bool s : seen) {
        if (!s) throw std::runtime_error("missing entries in " + synthesis_window_path);
    }
    for (int i = 0; i < 64; ++i) {
        for (int k = 0; k < 32; ++k) t.matrix[i][k] = std::cos((16 + i) * (2 * k + 1) * pi / 64.0);
    }
    for (int i = 0; i < 36; ++i) {
        for (int k = 0; k < 18; ++k)
            t.long_cos[i][k] = std::cos(pi / 72.0 * (2 * i + 19) * (2 * k + 1));
    }
    for (int i = 0; i < 12; ++i) {
        for (int k = 0; k < 6; ++k)
            t.short_cos[i][k] = std::cos(pi / 24.0 * (2 * i + 7) * (2 * k + 1));
    }
    for (int bt = 0; bt < 4; ++bt) {
        for (int i = 0; i < 36; ++i) t.window[bt][i] = block_window(bt, i);
    }
    return t;
}

void inverse_alias_reduction(std::array<double, 576>& lines) {
    constexpr std::array<double, 8> c = {-0.6,   -0.535, -0.33,   -0.185,
                                         -0.095, -0.041, -0.0142, -0.0037};
    for (int sb = 0; sb < 31; ++sb) {
        for (int i = 0; i < 8; ++i) {
            // cs² + ca² = 1, so each butterfly is a rotation and keeps the energy; c = -0.6 gives
            // cs ≈ 0.857 and ca ≈ -0.514.
            const double cs = 1.0 / std::sqrt(1.0 + c[i] * c[i]);
            const double ca = c[i] / std::sqrt(1.0 + c[i] * c[i]);
            const double bu = lines[18 * sb + 17 - i];
            const double bd = lines[18 * (sb + 1) + i];
            lines[18 * sb + 17 - i] = bu * cs - bd * ca;
            lines[18 * (sb + 1) + i] = bd * cs + bu * ca;
        }
    }
}

void inverse_mdct(const synthesis_tables& t, synthesis_channel& c,
                  const std::array<double, 576>& lines, int block_type,
                  array2<double, 18, 32>& subband) {
    for (int sb = 0; sb < 32; ++sb) {
        const double* x = lines.data() + 18 * sb;
        std::array<double, 36> z{};
        if (block_type != 2) {
            for (int i = 0; i < 36; ++i) {
                double s = 0.0;
                for (int k = 0; k < 18; ++k) s += x[k] * t.long_cos[i][k];
                z[i] = s * t.window[block_type][i];
            }
        } else {
            // Three short blocks, overlapped inside the 36 outputs from 6 on.
            for (int w = 0; w < 3; ++w) {
                // Windows start at 6, 12 and 18 and overlap by six, hence the +=; z[0..5] and
                // z[30..35] stay zero.
                for (int i = 0; i < 12; ++i) {
                    double s = 0.0;
                    for (int k = 0; k < 6; ++k) s += x[3 * k + w] * t.short_cos[i][k];
                    z[6 + 6 * w + i] += s * t.window[2][i];
                }
            }
        }
        for (int i = 0; i < 18; ++i) {
            double value = z[i] + c.overlap[sb][i];
            // Stored only after the old half has been added; the time aliasing cancels in that
            // sum, not within one block.
            c.overlap[sb][i] = z[18 + i];
            if (sb % 2 == 1 && i % 2 == 1) value = -value;  // frequency inversion
            subband[i][sb] = value;
        }
    }
}

void polyphase_synthesis(const synthesis_tables& t, synthesis_channel& c,
                         const std::array<double, 32>& s, double* pcm) {
    // Runs downwards so that each value is read before it is overwritten; the oldest 64 drop out.
    for (int i = 1023; i >= 64; --i) c.v[i] = c.v[i - 64];
    for (int i = 0; i < 64; ++i) {
        double sum = 0.0;
        for (int k = 0; k < 32; ++k) sum += t.matrix[i][k] * s[k];
        c.v[i] = sum;
    }
    std::array<double, 512> u{};
    for (int i = 0; i < 8; ++i) {
        // Takes the first and last 32 of every 128 values: i = 0 copies v[0..31] and v[96..127].
        for (int j = 0; j < 32; ++j) {
            u[64 * i + j] = c.v[128 * i + j];
            u[64 * i + 32 + j] = c.v[128 * i + 96 + j];
        }
    }
    for (int j = 0; j < 32; ++j) {
        double sum = 0.0;
        for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * t.d[j + 32 * i];
        pcm[j] = sum;
    }
}

}  // namespace quaver::reference
