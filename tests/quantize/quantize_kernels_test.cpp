// The quantization stage at every vector level against the plain steps
// (tests/reference/plain_quantizer.h), on magnitudes placed on and next to
// every rounding point: the same magnitudes, values, fields, bits,
// distortions (and band sums of values known to be 0 from a line on) and
// start steps, bit for bit.
#include "quantize/quantize_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/iteration.h"
#include "quantize/quantize.h"
#include "quantize/quantizer.h"
#include "reference/plain_quantizer.h"
#include "support/levels.h"

namespace quaver {
namespace {

// Magnitudes that scale, at `step`, to each rounding point of the long and
// short quantizers below `most`, one ulp below and above it.
std::vector<double> edge_magnitudes(const quantizer_tables& t, int step, double most) {
    // Dividing by the inverse scales an edge back up by 2^(step/4): at step 8 the factor is 4, so
    // the edge 0.5 becomes the magnitude 2.0.
    const double inverse = 1.0 / pow2_quarter(t, step / 4.0);
    std::vector<double> scaled = {0.5,      1.862955, 3.565282, 5.506396, 7.638304,
                                  9.931741, 10.0,     4999.5,   5000.0,   20000.0};
    // Short threshold k is the point where the short quantizer goes from k to k + 1.
    for (int k = 0; k < 40; ++k) scaled.push_back(t.short_threshold[static_cast<std::size_t>(k)]);
    std::vector<double> out;
    for (const double v : scaled) {
        // Even the smallest limit used below, 2.0, keeps 0.5 and 1.862955, so the list is not
        // empty and the caller can index it modulo its size.
        if (v >= most) continue;
        const double a = v / inverse;
        out.push_back(a);
        out.push_back(std::nextafter(a, 0.0));
        out.push_back(std::nextafter(a, std::numeric_limits<double>::infinity()));
    }
    return out;
}

void expect_same_fields(const granule_info& a, const granule_info& b) {
    EXPECT_EQ(a.count1, b.count1);
    EXPECT_EQ(a.big_values, b.big_values);
    EXPECT_EQ(a.count1table_select, b.count1table_select);
    EXPECT_EQ(a.region1_start, b.region1_start);
    EXPECT_EQ(a.region2_start, b.region2_start);
    EXPECT_EQ(a.table_select, b.table_select);
}

class QuantizeKernel : public testing::TestWithParam<vector_level> {
protected:
    void SetUp() override {
        q = std::make_unique<quantize_state>();
        stream_params settings;
        // The level has to be in the settings before quantize_init runs; the test's first
        // assertion checks that the matching kernels were chosen.
        settings.vectors = GetParam();
        quantize_init(*q, settings);
    }
    std::unique_ptr<quantize_state> q;
};

TEST_P(QuantizeKernel, SameMagnitudesValuesBitsDistortionsAndStartsAsThePlainSteps) {
    const quantizer_tables& t = q->tables;
    ASSERT_EQ(t.kernels, &quantize_kernels_for(GetParam()));
    const sfb_table& bounds = sfb_bounds[0];
    std::mt19937 gen(7);
    granule_spectrum xr{};
    granule_magnitudes m;
    granule_quantized ix{};
    granule_quantized expected{};
    int compared = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const int step = -20 + 5 * trial;
        // Blocks of edge values below 2, below 10, below 5000 and of all of
        // them, a tail falling off with frequency, some lines 0, signs mixed.
        std::vector<std::vector<double>> edges;
        for (const double most : {2.0, 10.0, 5000.0, 1.0e9}) {
            edges.push_back(edge_magnitudes(t, step, most));
            std::shuffle(edges.back().begin(), edges.back().end(), gen);
        }
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 0; i < 576; ++i) {
            const std::vector<double>& kind = edges[static_cast<std::size_t>((i / 8 + trial) % 4)];
            const double a = kind[static_cast<std::size_t>(i) % kind.size()] *
                             (i < 300 ? 1.0 : std::exp(-(i - 300) / (10.0 + trial)));
            xr[static_cast<std::size_t>(i)] = (i % 7 == 3) ? 0.0 : (uniform(gen) < 0.5 ? -a : a);
        }
        EXPECT_EQ(initial_step(xr, *t.kernels), reference::plain_start_step(xr));
        EXPECT_EQ(t.kernels->largest_magnitude(xr), max_abs_spectrum(xr, 0, 576));
        prepare_magnitudes(t, xr, m);
        for (int i = 0; i < 576; ++i) {
            EXPECT_EQ(m.abs[static_cast<std::size_t>(i)],
                      std::fabs(xr[static_cast<std::size_t>(i)]));
        }
        EXPECT_EQ(m.tail_max[0], max_abs_spectrum(xr, 0, 576));
        EXPECT_EQ(m.tail_max[40], max_abs_spectrum(xr, 320, 576));
        // Short blocks also with subblock gains: one for all windows, and one
        // per window, whose windows then have steps of their own.
        const std::array<std::array<std::uint32_t, 4>, 4> blocks = {
            {{0, 0, 0, 0}, {2, 0, 0, 0}, {2, 2, 0, 1}, {2, 3, 3, 3}}};  // type, gains
        for (const auto& block : blocks) {
            const int block_type = static_cast<int>(block[0]);
            for (const int delta : {0, 1, 3, 8}) {
                SCOPED_TRACE(testing::Message()
                             << "trial " << trial << " block type " << block_type << " gains "
                             << block[1] << block[2] << block[3] << " step " << step + delta);
                granule_info plain{};
                plain.window_switching_flag = block_type == 2 ? 1 : 0;
                plain.block_type = static_cast<std::uint32_t>(block_type);
                plain.subblock_gain = {block[1], block[2], block[3]};
                plain.quant_step = step + delta;
                set_band_limits(plain);
                reference::quantize_granule(t, xr, expected, plain);
                if (max_quantized(t, m, plain) > rate_loop_max_value) continue;
                granule_info fast = plain;
                const int bits = reference::count_granule_bits(expected, plain, bounds);
                ix.fill(-1);
                forget_quantized(m);
                ++compared;
                EXPECT_EQ(quantize_and_count(t, m, ix, fast, bounds, 1 << 30), bits);
                EXPECT_EQ(ix, expected);
                expect_same_fields(fast, plain);
                band_distortion_array distortion{};
                band_distortion_array plain_distortion{};
                measure_distortion(t, xr, ix, fast, distortion, bounds, nullptr);
                reference::plain_distortion(t, xr, expected, plain, plain_distortion, bounds);
                EXPECT_EQ(std::memcmp(&distortion, &plain_distortion, sizeof distortion), 0);
                if (block_type != 2) {
                    // The loop's values are known to be 0 from an even line
                    // on, at a band's edge or inside it: the sums of the
                    // lines there are those of their magnitudes.
                    const double f = pow2_quarter(t, plain.quant_step / 4.0);
                    for (const int zero_from : {0, 2, 6, 30, 106, 300, 418, 576}) {
                        granule_quantized zeroed = ix;
                        std::fill(zeroed.begin() + zero_from, zeroed.end(), 0);
                        reference::plain_distortion(t, xr, zeroed, plain, plain_distortion, bounds);
                        const int known = std::min(zero_from, bounds.l[21]);
                        const bool in_table =
                            max_abs_quantized(zeroed, 0, known) < 8192;  // table entries
                        std::array<double, 21> sums{};
                        EXPECT_EQ(t.kernels->band_square_sums(t, xr, zeroed, zero_from, f,
                                                              bounds.l.data(), 21, sums.data()),
                                  in_table);
                        for (int b = 0; in_table && b < 21; ++b) {
                            const int width = bounds.l[static_cast<std::size_t>(b + 1)] -
                                              bounds.l[static_cast<std::size_t>(b)];
                            EXPECT_EQ(sums[static_cast<std::size_t>(b)] / width,
                                      plain_distortion[0][static_cast<std::size_t>(b)])
                                << "zero from " << zero_from << " band " << b;
                        }
                    }
                }
                granule_info limited = plain;
                EXPECT_GT(quantize_and_count(t, m, ix, limited, bounds, bits / 2), bits / 2);
            }
        }
    }
    EXPECT_GT(compared, 100);
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantizeKernel,
                         testing::ValuesIn(test_support::available_vector_levels()),
                         test_support::vector_level_name);

}  // namespace
}  // namespace quaver
