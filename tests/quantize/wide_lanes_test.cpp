// The four-lane (AVX2) loops of the quantization stage against the two-lane
// ones on magnitudes placed on and next to every rounding point: the same
// values, fields, bits, distortions and start steps, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu.h"
#include "quantize/iteration.h"
#include "quantize/quantizer.h"

namespace quaver {
namespace {

// Magnitudes that scale, at `step`, to each rounding point of the long and
// short quantizers below `most`, one ulp below and above it.
std::vector<double> edge_magnitudes(const quantizer_tables& t, int step, double most) {
    const double inverse = 1.0 / pow2_quarter(t, step / 4.0);
    std::vector<double> scaled = {0.5,      1.862955, 3.565282, 5.506396, 7.638304,
                                  9.931741, 10.0,     4999.5,   5000.0,   20000.0};
    // The thresholds are read from the tables, so t must be built before this call.
    for (int k = 0; k < 40; ++k) scaled.push_back(t.short_threshold[static_cast<std::size_t>(k)]);
    std::vector<double> out;
    for (const double v : scaled) {
        // The bound applies to the scaled value, before the step is undone. 0.5 passes even the
        // lowest bound used below, 2, so the list is not empty and the test can take an index
        // modulo its size.
        if (v >= most) continue;
        // The quotient is rounded, so scaling it again may miss v slightly; the neighbours on both
        // sides help to straddle the point.
        const double a = v / inverse;
        out.push_back(a);
        out.push_back(std::nextafter(a, 0.0));
        out.push_back(std::nextafter(a, std::numeric_limits<double>::infinity()));
    }
    return out;
}

// The checks are non-fatal, so one run shows every listed field that differs. The bit count is
// compared separately, through the return values of quantize_and_count.
void expect_same_fields(const granule_info& a, const granule_info& b) {
    EXPECT_EQ(a.count1, b.count1);
    EXPECT_EQ(a.big_values, b.big_values);
    EXPECT_EQ(a.count1table_select, b.count1table_select);
    EXPECT_EQ(a.region1_start, b.region1_start);
    EXPECT_EQ(a.region2_start, b.region2_start);
    EXPECT_EQ(a.table_select, b.table_select);
}

TEST(WideLanes, SameValuesBitsAndDistortionsAsTwoLanes) {
    // A processor without AVX2 can't execute the wide loops.
    if (detected_vector_level() != vector_level::avx2) GTEST_SKIP() << "no AVX2 here";
    auto narrow = std::make_unique<quantizer_tables>();
    build_quantizer_tables(*narrow);
    // A copy in which only the flag changes, so a difference found below can't come from different
    // table contents.
    auto wide = std::make_unique<quantizer_tables>(*narrow);
    wide->wide_vectors = true;
    const sfb_table& bounds = sfb_bounds[0];
    std::mt19937 gen(7);
    granule_spectrum xr{};
    granule_magnitudes mn;
    granule_magnitudes mw;
    granule_quantized in{};
    granule_quantized iw{};
    int compared = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const int step = -20 + 5 * trial;
        // Blocks of edge values below 2, below 10, below 5000 and of all of
        // them, a tail falling off with frequency, some lines 0, signs mixed.
        std::vector<std::vector<double>> edges;
        for (const double most : {2.0, 10.0, 5000.0, 1.0e9}) {
            edges.push_back(edge_magnitudes(*narrow, step, most));
            std::shuffle(edges.back().begin(), edges.back().end(), gen);
        }
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 0; i < 576; ++i) {
            const std::vector<double>& kind = edges[static_cast<std::size_t>((i / 8 + trial) % 4)];
            const double a = kind[static_cast<std::size_t>(i) % kind.size()] *
                             (i < 300 ? 1.0 : std::exp(-(i - 300) / (10.0 + trial)));
            xr[static_cast<std::size_t>(i)] = (i % 7 == 3) ? 0.0 : (uniform(gen) < 0.5 ? -a : a);
        }
        EXPECT_EQ(initial_step(xr, true), initial_step(xr, false));
        prepare_magnitudes(*narrow, xr, mn);
        prepare_magnitudes(*wide, xr, mw);
        // Comparing bytes also tells 0.0 from -0.0, which == takes as equal.
        EXPECT_EQ(std::memcmp(mn.abs.data(), mw.abs.data(), sizeof mn.abs), 0);
        EXPECT_EQ(std::memcmp(mn.tail_max.data(), mw.tail_max.data(), sizeof mn.tail_max), 0);
        for (const int block_type : {0, 2}) {
            for (const int delta : {0, 1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "trial " << trial << " block type "
                                                << block_type << " step " << step + delta);
                granule_info gn{};
                gn.window_switching_flag = block_type == 2 ? 1 : 0;
                gn.block_type = static_cast<std::uint32_t>(block_type);
                gn.quant_step = step + delta;
                set_band_limits(gn);
                if (max_quantized(*narrow, mn, gn) > rate_loop_max_value) continue;
                // Copied before the first count, because quantize_and_count fills in fields of the
                // granule it is given.
                granule_info gw = gn;
                // With -1 in every line beforehand, a line that only one of the two versions
                // writes shows up as a mismatch.
                in.fill(-1);
                iw.fill(-1);
                forget_quantized(mn);
                forget_quantized(mw);
                // The limit of 1 << 30 is far above any real count, so the exact totals can be
                // compared.
                const int bits = quantize_and_count(*narrow, mn, in, gn, bounds, 1 << 30);
                ++compared;
                EXPECT_EQ(quantize_and_count(*wide, mw, iw, gw, bounds, 1 << 30), bits);
                EXPECT_EQ(in, iw);
                expect_same_fields(gn, gw);
                band_distortion_array dn{};
                band_distortion_array dw{};
                measure_distortion(*narrow, xr, in, gn, dn, bounds, nullptr);
                measure_distortion(*wide, xr, iw, gw, dw, bounds, nullptr);
                EXPECT_EQ(std::memcmp(&dn, &dw, sizeof dn), 0);
                granule_info ln = gn;
                granule_info lw = gw;
                // Under a limit that is too low only the verdict has to agree, not the number
                // returned: with bits = 1000 both must return more than 500.
                EXPECT_EQ(quantize_and_count(*narrow, mn, in, ln, bounds, bits / 2) > bits / 2,
                          quantize_and_count(*wide, mw, iw, lw, bounds, bits / 2) > bits / 2);
            }
        }
    }
    // At most 24 * 2 * 4 = 192 combinations can be compared. This keeps the test from passing when
    // the skip above drops too many of them.
    EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace quaver
