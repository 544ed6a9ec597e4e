// Analysis followed by the decoder's synthesis must give the input back: the
// polyphase pair on its own, and the whole hybrid filterbank (polyphase, MDCT
// with the block types switching as the standard allows, alias reduction) for
// both channels of a few seconds of noise and tones.
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/arrays.h"
#include "common/cpu.h"
#include "common/side_info.h"
#include "common/stream_params.h"
#include "reference/hybrid_synthesis.h"
#include "transform/filterbank.h"
#include "transform/mdct.h"

namespace quaver {
namespace {

constexpr double sample_scale = 3.0517578e-05;
constexpr int polyphase_delay = 481;                 // samples, analysis plus synthesis window
constexpr int hybrid_delay = polyphase_delay + 576;  // plus one granule of MDCT overlap
constexpr int signal_length = 3 * 44100;             // three seconds at 44.1 kHz

std::vector<std::int16_t> noise_signal(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<std::int16_t> x(signal_length);
    for (auto& v : x) v = static_cast<std::int16_t>(dist(gen));
    return x;
}

std::vector<std::int16_t> tone_signal() {
    // Low, middle and high tones, one close to a subband edge (689 Hz per subband).
    std::vector<std::int16_t> x(signal_length);
    for (int t = 0; t < signal_length; ++t) {
        const double s = 9000.0 * std::sin(2.0 * std::numbers::pi * 110.0 * t / 44100.0) +
                         9000.0 * std::sin(2.0 * std::numbers::pi * 2756.0 * t / 44100.0 + 0.3) +
                         9000.0 * std::sin(2.0 * std::numbers::pi * 15000.0 * t / 44100.0 + 1.1);
        x[static_cast<std::size_t>(t)] = static_cast<std::int16_t>(std::lround(s));
    }
    return x;
}

// Signal-to-noise ratio of out against the scaled input at a delay, in dB, over
// the span where both exist.
double snr_db(const std::vector<std::int16_t>& in, const std::vector<double>& out, int delay,
              std::size_t span = signal_length) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t t = 0; t < span && t + static_cast<std::size_t>(delay) < out.size(); ++t) {
        const double ref = in[t] * sample_scale;
        const double e = out[t + static_cast<std::size_t>(delay)] - ref;
        signal += ref * ref;
        noise += e * e;
    }
    return 10.0 * std::log10(signal / noise);
}

int best_delay(const std::vector<std::int16_t>& in, const std::vector<double>& out) {
    int best = 0;
    double best_snr = -1e9;
    for (int d = 0; d < 1600; ++d) {
        const double s = snr_db(in, out, d, 4096);  // the first 4096 samples settle it
        if (s > best_snr) {
            best_snr = s;
            best = d;
        }
    }
    return best;
}

// The encoder's analysis side, driven frame by frame as the frame loop does,
// and the decoder's synthesis side after it.
struct hybrid_chain {
    stream_params settings;
    filterbank_state fb;
    mdct_state mdct;
    frame_sample_array frame{};
    array2<double, 2, 512> windowed{};
    subband_array subband{};
    spectrum_array spectrum{};
    side_info si{};
    reference::synthesis_tables tables = reference::make_synthesis_tables(
        std::string(QUAVER_TEST_DATA_DIR) + "/synthesis_window.txt");
    std::array<reference::synthesis_channel, 2> synthesis{};
};

// Runs both channels through analysis and synthesis. block_types[ch][granule]
// gives the block type of every granule; with `through_mdct` false the subband
// samples go straight into the synthesis filterbank.
std::array<std::vector<double>, 2> round_trip(const std::array<std::vector<std::int16_t>, 2>& in,
                                              const std::array<std::vector<int>, 2>& block_types,
                                              bool through_mdct) {
    auto c = std::make_unique<hybrid_chain>();
    c->settings.channels = 2;
    c->settings.granules_per_frame = 2;
    filterbank_init(c->fb, detected_vector_level());
    mdct_init(c->mdct, detected_vector_level());
    std::array<std::vector<double>, 2> out;
    // Enough frames to flush the delay out of the pipeline.
    const int frames = (signal_length + hybrid_delay) / 1152 + 2;
    for (int f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int t = 0; t < 1152; ++t) {
                const std::size_t at =
                    static_cast<std::size_t>(f) * 1152 + static_cast<std::size_t>(t);
                c->frame[ch][t] = at < in[ch].size() ? in[ch][at] : std::int16_t{0};
            }
        }
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                const std::vector<int>& types = block_types[ch];
                c->si.granules[gr][ch].block_type = static_cast<std::uint32_t>(
                    types[static_cast<std::size_t>(2 * f + gr) % types.size()]);
            }
        }
        std::array<const std::int16_t*, 2> pos = {c->frame[0].data(), c->frame[1].data()};
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                for (int k = 0; k < 18; ++k) {
                    filter_subbands(c->fb, pos[ch], ch, c->subband[ch][gr + 1][k]);
                }
            }
        }
        array3<double, 2, 18, 32> decoded{};  // [gr][time][subband] of one channel
        if (through_mdct) mdct_transform(c->mdct, c->settings, c->subband, c->spectrum, c->si);
        for (int ch = 0; ch < 2; ++ch) {
            for (int gr = 0; gr < 2; ++gr) {
                if (through_mdct) {
                    std::array<double, 576> lines = c->spectrum[gr][ch];
                    const int bt = static_cast<int>(c->si.granules[gr][ch].block_type);
                    if (bt != 2) reference::inverse_alias_reduction(lines);
                    reference::inverse_mdct(c->tables, c->synthesis[ch], lines, bt, decoded[gr]);
                } else {
                    decoded[gr] = c->subband[ch][gr + 1];
                }
                for (int k = 0; k < 18; ++k) {
                    double pcm[32];
                    reference::polyphase_synthesis(c->tables, c->synthesis[ch], decoded[gr][k],
                                                   pcm);
                    out[ch].insert(out[ch].end(), pcm, pcm + 32);
                }
            }
        }
    }
    return out;
}

TEST(HybridReconstruction, PolyphasePairAloneReachesItsOwnLimit) {
    const std::array<std::vector<std::int16_t>, 2> in = {noise_signal(1), tone_signal()};
    const auto out = round_trip(in, {std::vector<int>{0}, std::vector<int>{0}}, false);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        EXPECT_EQ(best_delay(in[ch], out[ch]), polyphase_delay);
        const double snr = snr_db(in[ch], out[ch], polyphase_delay);
        EXPECT_GT(snr, 80.0);
    }
}

TEST(HybridReconstruction, MdctLosesNothingForAllowedBlockSequences) {
    const std::array<std::vector<std::int16_t>, 2> in = {noise_signal(1), tone_signal()};
    const auto reference_out = round_trip(in, {std::vector<int>{0}, std::vector<int>{0}}, false);
    struct sequence_case {
        const char* name;
        std::array<std::vector<int>, 2> types;
    };
    const sequence_case cases[] = {
        {"all long", {std::vector<int>{0}, std::vector<int>{0}}},
        {"attack",
         {std::vector<int>{0, 0, 1, 2, 2, 3, 0}, std::vector<int>{0, 1, 2, 3, 0, 0, 0, 0, 0}}},
        {"every transition",
         {std::vector<int>{1, 3, 1, 2, 3, 0, 1, 2, 2, 2, 3, 0},
          std::vector<int>{2, 2, 3, 1, 3, 0, 0, 1}}},
        {"all short", {std::vector<int>{2}, std::vector<int>{2}}},
    };
    for (const sequence_case& c : cases) {
        const auto out = round_trip(in, c.types, true);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(testing::Message() << c.name << ", channel " << ch);
            EXPECT_EQ(best_delay(in[ch], out[ch]), hybrid_delay);
            const double snr = snr_db(in[ch], out[ch], hybrid_delay);
            const double pair = snr_db(in[ch], reference_out[ch], polyphase_delay);
            EXPECT_GT(snr, 80.0);
            EXPECT_NEAR(snr, pair, 0.01);
            // The MDCT stage's own error: hybrid output against the pair's output
            // one granule earlier.
            double signal = 0.0;
            double error = 0.0;
            for (std::size_t t = 0; t < signal_length; ++t) {
                const double p = reference_out[ch][t + polyphase_delay];
                const double e = out[ch][t + hybrid_delay] - p;
                signal += p * p;
                error += e * e;
            }
            const double mdct_snr = 10.0 * std::log10(signal / error);
            EXPECT_GT(mdct_snr, 200.0);
        }
    }
}

// The unit in which the quantizer states the threshold in quiet: a full-scale
// sine puts an energy of 1 into the 576 lines of a long granule, and into the
// 192 lines of each window of a short one, whatever its frequency.
TEST(HybridReconstruction, FullScaleSinePutsUnitEnergyIntoEveryGranuleAndShortWindow) {
    for (const int block_type : {0, 2}) {
        for (const double hz : {220.0, 1000.0, 5000.0, 14000.0}) {
            SCOPED_TRACE(testing::Message() << "block type " << block_type << ", " << hz << " Hz");
            auto c = std::make_unique<hybrid_chain>();
            c->settings.channels = 1;
            filterbank_init(c->fb, detected_vector_level());
            mdct_init(c->mdct, detected_vector_level());
            for (int gr = 0; gr < 2; ++gr) {
                c->si.granules[gr][0].block_type = static_cast<std::uint32_t>(block_type);
                c->si.granules[gr][0].window_switching_flag = block_type != 0 ? 1 : 0;
            }
            double total = 0.0;
            int counted = 0;
            for (int f = 0; f < 24; ++f) {
                for (int t = 0; t < 1152; ++t) {
                    const double phase = 2.0 * std::numbers::pi * hz * (f * 1152 + t) / 44100.0;
                    c->frame[0][t] =
                        static_cast<std::int16_t>(std::lround(32767.0 * std::sin(phase)));
                }
                const std::int16_t* pos = c->frame[0].data();
                for (int gr = 0; gr < 2; ++gr) {
                    for (int k = 0; k < 18; ++k)
                        filter_subbands(c->fb, pos, 0, c->subband[0][gr + 1][k]);
                }
                mdct_transform(c->mdct, c->settings, c->subband, c->spectrum, c->si);
                if (f < 4) continue;  // the filterbank's delay
                for (int gr = 0; gr < 2; ++gr) {
                    for (int w = 0; w < (block_type == 2 ? 3 : 1); ++w) {
                        double e = 0.0;
                        for (int i = w; i < 576; i += block_type == 2 ? 3 : 1) {
                            e += c->spectrum[gr][0][i] * c->spectrum[gr][0][i];
                        }
                        total += e;
                        ++counted;
                    }
                }
            }
            EXPECT_NEAR(10.0 * std::log10(total / counted), 0.0, 0.1);
        }
    }
}

// A stop block after a stop block breaks the overlap of the windows: the check
// above would notice a window or sequencing fault.
TEST(HybridReconstruction, ForbiddenBlockSequenceDoesNotReconstruct) {
    const std::array<std::vector<std::int16_t>, 2> in = {noise_signal(2), tone_signal()};
    const auto out =
        round_trip(in, {std::vector<int>{0, 1, 2, 3, 3}, std::vector<int>{0, 2}}, true);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        EXPECT_LT(snr_db(in[ch], out[ch], hybrid_delay), 40.0);
    }
}

}  // namespace
}  // namespace quaver
