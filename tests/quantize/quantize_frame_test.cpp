// Whole frames through quantize_frame: synthetic spectra of tones and noise
// in long and short blocks over many frames, checking every granule against
// what the frame encoder and a decoder need, and the reservoir against a
// stand-in for the frame formatter.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "encoder/encode_frames.h"
#include "quantize/iteration.h"
#include "quantize/quantize.h"
#include "quantize_test_support.h"

namespace quaver {
namespace {

enum class blocks { long_only, switching, short_only };

struct stream_config {
    const char* name;
    int sample_rate;
    int kbps;
    int channels;
    blocks pattern;
    int quality;
    double snr_floor_db;  // of the requantized spectrum, over the whole run
};

// One stream: the stage state and the frame arrays, made once on the heap.
class frame_runner {
public:
    explicit frame_runner(const stream_config& c) : config(c) {
        quantize_init(*q);
        settings.channels = c.channels;
        settings.quality = c.quality;
        settings.sample_rate = c.sample_rate;
        settings.sampling_frequency = c.sample_rate == 44100 ? 0 : c.sample_rate == 48000 ? 1 : 2;
        q->notes = &console;
        settings.bitrate_kbps = c.kbps;
        sizing = start_frame_sizing(settings, sizes);
    }

    // Frame sizes as the frame loop makes them.
    void size_frame() { granule_bits = size_next_frame(sizing, settings, sizes); }

    unsigned block_type(int frame, int gr) const {
        if (config.pattern == blocks::long_only) return 0;
        if (config.pattern == blocks::short_only) return 2;
        static constexpr unsigned cycle[6] = {0, 0, 1, 2, 3, 0};  // normal, start, short, stop
        return cycle[(2 * frame + gr) % 6];
    }

    // Tones plus decaying noise; short blocks carry the tones in every window.
    void make_frame(int frame) {
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < config.channels; ++ch) {
                granule_info& gi = si.granules[gr][ch];
                gi.block_type = block_type(frame, gr);
                gi.window_switching_flag = gi.block_type != 0;
                auto& x = (*spectrum)[gr][ch];
                for (int i = 0; i < 576; ++i) x[i] = 0.05 * noise(rng) * std::exp(-i / 120.0);
                const bool short_block = gi.block_type == 2;
                const int tones[4] = {12, 47, 130, 260};
                const double amplitudes[4] = {4.0, -2.0, 0.5, 0.1};
                for (int t = 0; t < 4; ++t) {
                    const double a = amplitudes[t] * (1.0 + 0.1 * ch) * (1.0 + 0.05 * noise(rng));
                    if (short_block) {
                        for (int w = 0; w < 3; ++w) x[3 * (tones[t] / 3) + w] += a / 2;
                    } else {
                        x[tones[t]] += a;
                    }
                }
                for (auto& r : ratio.l[gr][ch]) r = 0.002;
                for (auto& band : ratio.s[gr][ch]) band.fill(0.01);
                pe[gr][ch] = short_block ? 1800.0 : 350.0 + 100.0 * noise(rng);
            }
        }
    }

    void encode_frame(int frame) {
        size_frame();
        make_frame(frame);
        quantize_frame(*q, settings, sizes, pe, *spectrum, ratio, si, *quantized, granule_bits, sf);
    }

    const stream_config config;
    std::unique_ptr<quantize_state> q = std::make_unique<quantize_state>();
    stream_params settings;
    frame_params sizes;
    std::ostringstream console;
    std::unique_ptr<spectrum_array> spectrum = std::make_unique<spectrum_array>();
    std::unique_ptr<quantized_array> quantized = std::make_unique<quantized_array>();
    masking_ratio ratio;
    entropy_array pe{};
    side_info si;
    scalefactors sf;
    int granule_bits = 0;
    std::mt19937 rng{2024};
    std::uniform_real_distribution<double> noise{-1.0, 1.0};

private:
    frame_sizing sizing;
};

int largest_codable(int table) {
    const huffman_table& h = huffman_tables[table];
    return table < 16 ? static_cast<int>(h.xlen) - 1 : 15 + static_cast<int>(h.linmax);
}

// Every value of the granule lies within the table that codes it.
void check_value_ranges(const granule_quantized& stored, const granule_info& gi,
                        const sfb_table& bounds) {
    // In the order the values are coded: a short block's first 36 are region 0.
    const granule_quantized ix = test::coded_order(stored, gi, bounds);
    const int big = 2 * static_cast<int>(gi.big_values);
    const int end = big + 4 * static_cast<int>(gi.count1);
    ASSERT_LE(end, 576);
    for (int t : gi.table_select) {
        EXPECT_NE(t, 4);
        EXPECT_NE(t, 14);
        EXPECT_LE(t, 31);
    }
    for (int i = 0; i < 576; ++i) {
        int table = -1;
        if (i < big) {
            if (test::short_block(gi)) {
                table = static_cast<int>(gi.table_select[i < 36 ? 0 : 1]);
            } else {
                const int start1 = bounds.l[gi.region0_count + 1];
                const int start2 = bounds.l[gi.region0_count + gi.region1_count + 2];
                table = static_cast<int>(gi.table_select[i < start1 ? 0 : i < start2 ? 1 : 2]);
            }
            if (table == 0) {
                EXPECT_EQ(ix[i], 0) << "line " << i;
            } else {
                EXPECT_LE(ix[i], largest_codable(table)) << "line " << i << " table " << table;
            }
        } else if (i < end) {
            EXPECT_LE(ix[i], 1) << "line " << i;
        } else {
            EXPECT_EQ(ix[i], 0) << "line " << i;
        }
        EXPECT_GE(ix[i], 0) << "line " << i;
    }
}

void check_scalefactors(const scalefactors& sf, const side_info& si, int gr, int ch) {
    const granule_info& gi = si.granules[gr][ch];
    const int limit1 = 1 << slen1_table[gi.scalefac_compress];
    const int limit2 = 1 << slen2_table[gi.scalefac_compress];
    if (test::short_block(gi)) {
        for (int b = 0; b < 12; ++b) {
            for (int w = 0; w < 3; ++w) {
                EXPECT_GE(sf.s[gr][ch][b][w], 0);
                EXPECT_LT(sf.s[gr][ch][b][w], b < 6 ? limit1 : limit2) << "band " << b;
            }
        }
        return;
    }
    for (int b = 0; b < 21; ++b) {
        const int group = b < 6 ? 0 : b < 11 ? 1 : b < 16 ? 2 : 3;
        if (gr == 1 && si.scfsi[ch][group] != 0) continue;  // not written
        EXPECT_GE(sf.l[gr][ch][b], 0);
        EXPECT_LT(sf.l[gr][ch][b], b < 11 ? limit1 : limit2) << "band " << b;
    }
}

class QuantizeFrame : public testing::TestWithParam<stream_config> {};

TEST_P(QuantizeFrame, EveryGranuleFitsItsTablesAndTheReservoirMatchesTheStream) {
    const stream_config& c = GetParam();
    frame_runner run(c);
    const sfb_table& bounds = sfb_bounds[run.settings.sampling_frequency];
    test::main_data_room room;
    double signal_energy = 0.0;
    double noise_energy = 0.0;
    int short_granules = 0;
    int scfsi_groups = 0;
    for (int frame = 0; frame < 40; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        ASSERT_NO_THROW(run.encode_frame(frame));
        const side_info& si = run.si;
        if (frame == 0) {
            EXPECT_EQ(si.main_data_begin, 0u);
        }
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < c.channels; ++ch) {
                SCOPED_TRACE(testing::Message() << "gr " << gr << " ch " << ch);
                const granule_info& gi = si.granules[gr][ch];
                const auto& ix = (*run.quantized)[gr][ch];
                const int coded = run.q->record.coded_bits[gr][ch];
                EXPECT_LE(gi.part2_3_length, 4095u);
                EXPECT_LE(gi.global_gain, 255u);
                // No stuffing inside a granule: a decoder would read it as code words.
                EXPECT_EQ(gi.part2_3_length, static_cast<unsigned>(coded));
                EXPECT_EQ(gi.part2_bits,
                          static_cast<unsigned>(scalefactor_bits(run.sf, gr, ch, si)));
                // The count is what the frame encoder writes, recounted pair by pair.
                EXPECT_EQ(test::written_bits(ix, gi, bounds) + static_cast<int>(gi.part2_bits),
                          coded);
                EXPECT_EQ(gi.subblock_gain, (std::array<std::uint32_t, 3>{0, 0, 0}));
                EXPECT_EQ(gi.scalefac_scale, 0u);
                if (test::short_block(gi)) {
                    ++short_granules;
                    EXPECT_EQ(gi.preflag, 0u);
                }
                check_value_ranges(ix, gi, bounds);
                check_scalefactors(run.sf, si, gr, ch);
                EXPECT_LE(run.q->record.passes[gr][ch] - run.q->record.delivered_pass[gr][ch],
                          passes_without_best);
                if (c.quality >= 36) {
                    EXPECT_EQ(run.q->record.passes[gr][ch], 1);
                    EXPECT_EQ(gi.part2_bits, 0u);
                    EXPECT_EQ(gi.preflag, 0u);
                    for (int b = 0; b < 22; ++b) EXPECT_EQ(run.sf.l[gr][ch][b], 0);
                    for (int b = 0; b < 13; ++b) {
                        EXPECT_EQ(run.sf.s[gr][ch][b], (std::array<std::int32_t, 3>{0, 0, 0}));
                    }
                }
                for (int i = 0; i < 576; ++i) {
                    const double x = (*run.spectrum)[gr][ch][i];
                    const double y = test::requantized(si, run.sf, gr, ch, bounds, i, ix[i]);
                    signal_energy += x * x;
                    noise_energy += (std::fabs(x) - y) * (std::fabs(x) - y);
                }
            }
            if (gr == 1) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    for (auto f : si.scfsi[ch]) scfsi_groups += static_cast<int>(f);
                }
            }
        }
        EXPECT_GE(si.drain_bits, 0);
        // Main data fits, ends on a byte, and leaves the back pointer that the
        // reservoir holds.
        ASSERT_TRUE(room.place(si, run.sizes.frame_bits, c.channels));
        EXPECT_EQ(room.free_bits % 8, 0);
        EXPECT_LE(room.free_bits, 4088);
        EXPECT_LE(room.free_bits, run.q->reservoir.reservoir_limit);
        EXPECT_EQ(room.free_bits, run.q->reservoir.ResvSize);
        if (run.q->reservoir.reservoir_limit == 0) {
            EXPECT_EQ(room.free_bits, 0);
        }
        // That back pointer and the next frame fill at most the decoder's buffer.
        EXPECT_LE(room.free_bits, std::max(0, 7680 - run.sizes.next_frame_bits));
        run.si.main_data_begin = static_cast<std::uint32_t>(room.free_bits / 8);
    }
    if (c.pattern != blocks::long_only) {
        EXPECT_GT(short_granules, 0);
    }
    if (c.pattern == blocks::long_only && c.quality == 0) {
        EXPECT_GT(scfsi_groups, 0);  // the stationary tones share scalefactors
    }
    const double snr_db = 10.0 * std::log10(signal_energy / noise_energy);
    RecordProperty("snr_db", std::to_string(snr_db));
    EXPECT_GE(snr_db, c.snr_floor_db);
    EXPECT_EQ(run.console.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, QuantizeFrame,
    // Floors a few dB below what the loops give; quantizing granule 1 without
    // the scalefactors it takes over from granule 0 costs about 10 dB.
    testing::Values(stream_config{"s44k128long", 44100, 128, 2, blocks::long_only, 0, 22.0},
                    stream_config{"s44k128switching", 44100, 128, 2, blocks::switching, 0, 21.0},
                    stream_config{"s44k128q100", 44100, 128, 2, blocks::switching, 100, 32.0},
                    stream_config{"s48k32short", 48000, 32, 2, blocks::short_only, 0, 4.0},
                    stream_config{"s48k32long", 48000, 32, 2, blocks::long_only, 0, 16.5},
                    stream_config{"m32k64switching", 32000, 64, 1, blocks::switching, 0, 25.0},
                    stream_config{"s48k192q5", 48000, 192, 2, blocks::switching, 5, 25.0},
                    stream_config{"s44k320long", 44100, 320, 2, blocks::long_only, 0, 37.0},
                    stream_config{"m32k320switching", 32000, 320, 1, blocks::switching, 0, 52.0}),
    [](const testing::TestParamInfo<stream_config>& p) { return std::string(p.param.name); });

// A stereo 128 kbit/s frame at 44.1 kHz whose two granules carry the same
// spectrum, so that granule 1 takes scalefactors over from granule 0.
class StationaryFrame : public testing::Test {
protected:
    void SetUp() override {
        quantize_init(*q);
        settings.channels = 2;
        settings.sampling_frequency = 0;
        sizes.frame_bits = 3344;
        sizes.next_frame_bits = 3344;
        q->notes = &console;
        std::mt19937 rng(9);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 576; ++i) {
                (*spectrum)[0][ch][i] = 0.3 * noise(rng) * std::exp(-i / 200.0);
            }
            for (int i = 20; i < 576; i += 37) (*spectrum)[0][ch][i] += 3.0 * std::exp(-i / 300.0);
            (*spectrum)[1][ch] = (*spectrum)[0][ch];
            for (int gr = 0; gr < 2; ++gr) {
                // The top bands are allowed their whole energy as noise: they
                // are never amplified, so the loop runs until the rest fit.
                for (int b = 0; b < 21; ++b) ratio.l[gr][ch][b] = b < 16 ? 0.001 : 1.0;
                pe[gr][ch] = 400.0;
            }
        }
    }
    void encode() {
        quantize_frame(*q, settings, sizes, pe, *spectrum, ratio, si, *quantized, granule_bits,
                       sf);
        si.main_data_begin = static_cast<std::uint32_t>(q->reservoir.ResvSize / 8);
    }
    void expect_band_three_left_alone() const;
    std::unique_ptr<quantize_state> q = std::make_unique<quantize_state>();
    int granule_bits = 1528;  // (3344 - 288) / 2
    stream_params settings;
    frame_params sizes;
    std::ostringstream console;
    std::unique_ptr<spectrum_array> spectrum = std::make_unique<spectrum_array>();
    std::unique_ptr<quantized_array> quantized = std::make_unique<quantized_array>();
    masking_ratio ratio;
    entropy_array pe{};
    side_info si;
    scalefactors sf;
};

// Granule 0 of both channels: band 3 is never amplified, while a coded pass
// after the first (the loop codes its best pass, which may be the first)
// carries the amplification of many other bands.
void StationaryFrame::expect_band_three_left_alone() const {
    int later = 0;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_GT(q->record.passes[0][ch], 2);
        EXPECT_EQ(sf.l[0][ch][3], 0);
        if (q->record.delivered_pass[0][ch] == 1) continue;
        ++later;
        int amplified = 0;
        for (int b = 0; b < 16; ++b) amplified += sf.l[0][ch][b] != 0 ? 1 : 0;
        EXPECT_GT(amplified, 5);
    }
    EXPECT_GT(later, 0);
}

TEST_F(StationaryFrame, GranuleOneDecodesTakenOverBandsAtTheirLevel) {
    const sfb_table& bounds = sfb_bounds[0];
    int checked = 0;
    for (int frame = 0; frame < 4; ++frame) {
        encode();
        for (int ch = 0; ch < 2; ++ch) {
            for (int b = 0; b < 21; ++b) {
                const int group = b < 6 ? 0 : b < 11 ? 1 : b < 16 ? 2 : 3;
                if (si.scfsi[ch][group] == 0 || sf.l[0][ch][b] == 0) continue;
                double original = 0.0;
                double decoded = 0.0;
                bool tone = false;
                for (int i = bounds.l[b]; i < bounds.l[b + 1]; ++i) {
                    const double y =
                        test::requantized(si, sf, 1, ch, bounds, i, (*quantized)[1][ch][i]);
                    original += (*spectrum)[1][ch][i] * (*spectrum)[1][ch][i];
                    decoded += y * y;
                    tone = tone || (i - 20) % 37 == 0;
                }
                if (!tone) continue;  // noise alone may quantize to nothing
                // One scalefactor step is 3 dB of band energy.
                EXPECT_NEAR(10.0 * std::log10(decoded / original), 0.0, 1.0)
                    << "frame " << frame << " ch " << ch << " band " << b << " scalefactor "
                    << sf.l[0][ch][b];
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10);
}

TEST_F(StationaryFrame, QualityAboveTheBandCountTakesOnePass) {
    settings.quality = 21;
    encode();
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(q->record.passes[gr][ch], 1);
            EXPECT_EQ(si.granules[gr][ch].preflag, 0u);
            EXPECT_EQ(si.granules[gr][ch].part2_bits, 0u);
        }
    }
    settings.quality = 0;
    encode();
    EXPECT_GT(q->record.passes[0][0], 1);
}

TEST_F(StationaryFrame, BandsWithinTheirAllowanceTakeOnePassAtQualityZero) {
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) ratio.l[gr][ch].fill(1.0e6);
    }
    encode();
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(q->record.passes[gr][ch], 1);
    }
}

// A band in which the model found no energy has ratio 0. It sets no limit: the
// loop never amplifies it, however often it amplifies the rest (with an allowed
// distortion of 0 it was amplified on every pass, up to the overflow of the
// scalefactors).
TEST_F(StationaryFrame, ABandTheModelSawSilentIsNeverAmplified) {
    for (int ch = 0; ch < 2; ++ch) ratio.l[0][ch][3] = 0.0;
    encode();
    expect_band_three_left_alone();
}

// A band far below the threshold in quiet (lines of 1e-5, about -94 dB
// against a full-scale sine, at 480..600 Hz where the ear hears a sine from
// -85 dB) is inaudible whatever its masking ratio: its allowed distortion is
// the threshold, so the loop never amplifies it. (Without that floor its
// allowance was ratio × energy, 1e-3 of a noise nobody hears, and the band was
// amplified on every pass.)
TEST_F(StationaryFrame, ABandUnderTheThresholdInQuietIsNeverAmplified) {
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 12; i < 16; ++i) (*spectrum)[gr][ch][i] = i % 2 == 0 ? 1e-5 : -1e-5;
        }
    }
    encode();
    expect_band_three_left_alone();
}

// The outer loop's measure taken from what is coded in granule 0 of a
// channel: the mean over the long bands, each weighted by its width in Bark,
// of the decoded noise over ratio × energy.
double coded_noise_ratio(const spectrum_array& spectrum, const masking_ratio& ratio,
                         const side_info& si, const scalefactors& sf,
                         const quantized_array& quantized, int ch) {
    const sfb_table& bounds = sfb_bounds[0];
    const auto bark = [](double hz) {  // Traunmüller's, as the loop weighs the bands
        const double z = 26.81 * hz / (1960.0 + hz) - 0.53;
        return z < 2.0 ? z + 0.15 * (2.0 - z) : z > 20.1 ? z + 0.22 * (z - 20.1) : z;
    };
    double total = 0.0;
    double weights = 0.0;
    for (int b = 0; b < 21; ++b) {
        double energy = 0.0;
        double noise = 0.0;
        for (int i = bounds.l[b]; i < bounds.l[b + 1]; ++i) {
            const double x = spectrum[0][ch][i];
            const double y = test::requantized(si, sf, 0, ch, bounds, i, quantized[0][ch][i]);
            energy += x * x;
            noise += (std::fabs(x) - y) * (std::fabs(x) - y);
        }
        const double w =
            bark(bounds.l[b + 1] * 44100.0 / 1152) - bark(bounds.l[b] * 44100.0 / 1152);
        total += w * noise / (ratio.l[0][ch][b] * energy);
        weights += w;
    }
    return total / weights;
}

// With the lower 16 bands far over their allowance (the top ones are allowed
// their whole energy) and few bits, the loop at q 0 amplifies pass after pass,
// raising the step, until the scalefactors overflow or two passes find no
// new best; its last pass can then be worse than an earlier one. What is coded
// is the best pass: its measure, taken from the decoded values, is the loop's
// best, never above the first pass's (all that q 100 codes), and the last
// pass, when it is not the one coded, is not the step better that would have
// made it the best.
TEST_F(StationaryFrame, TheBestPassIsCodedNotTheLast) {
    for (auto& granule : ratio.l) {
        for (auto& channel : granule) std::fill_n(channel.begin(), 16, 1e-4);
    }
    sizes.frame_bits = 832;  // 32 kbit/s
    sizes.next_frame_bits = 832;
    granule_bits = (832 - 288) / 2;
    settings.quality = 100;
    encode();
    const std::array<double, 2> first = {
        coded_noise_ratio(*spectrum, ratio, si, sf, *quantized, 0),
        coded_noise_ratio(*spectrum, ratio, si, sf, *quantized, 1)};
    q = std::make_unique<quantize_state>();
    quantize_init(*q);
    si = side_info{};
    settings.quality = 0;
    encode();
    int earlier = 0;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const double coded = coded_noise_ratio(*spectrum, ratio, si, sf, *quantized, ch);
        EXPECT_NEAR(coded, q->record.coded_noise_ratio[0][ch], 1e-6 * coded);
        EXPECT_LE(coded, first[ch] * (1.0 + 1e-9));
        EXPECT_GT(q->record.passes[0][ch], passes_without_best);
        // The loop ends at the latest two passes after its best.
        EXPECT_LE(q->record.passes[0][ch] - q->record.delivered_pass[0][ch], passes_without_best);
        if (q->record.delivered_pass[0][ch] < q->record.passes[0][ch]) {
            EXPECT_GE(q->record.last_noise_ratio[0][ch], new_best_share * coded);
            ++earlier;
        }
    }
    EXPECT_GT(earlier, 0);
}

TEST_F(StationaryFrame, SilentGranulesAreNotCoded) {
    for (auto& granule : *spectrum) {
        for (auto& channel : granule) channel.fill(0.0);
    }
    (*spectrum)[1][1][100] = 2.0;
    for (auto& granule : *quantized) {
        for (auto& channel : granule) channel.fill(-7);
    }
    si.main_data_begin = 33;  // ignored on the first frame
    encode();
    for (const auto& [gr, ch] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}}) {
        const granule_info& gi = si.granules[gr][ch];
        EXPECT_EQ(q->record.coded_bits[gr][ch], 0);
        EXPECT_EQ(gi.big_values, 0u);
        EXPECT_EQ(gi.count1, 0u);
        EXPECT_EQ(gi.global_gain, 210u);
        EXPECT_EQ((*quantized)[gr][ch][5], -7);  // untouched
    }
    EXPECT_GT(si.granules[1][1].part2_3_length, 0u);
    EXPECT_EQ(si.main_data_begin, static_cast<std::uint32_t>(q->reservoir.ResvSize / 8));
}

TEST_F(StationaryFrame, MainDataBeginIsCheckedFromTheSecondFrame) {
    encode();
    si.main_data_begin += 1;
    try {
        encode();
        ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] ResvSize != expected size !!\n");
    }
}

TEST_F(StationaryFrame, GainAbove255FromASparseQuietGranule) {
    // Such granules once started the step search at 45 or more (one line of
    // 0.00001 starts at 165), ended it at 46 or more and stopped the run with
    // "gain>256, program error.". Now they are coded from the start step of a
    // spectrum without energy.
    struct quiet_case {
        const char* name;
        std::vector<std::pair<int, double>> lines;  // line, value; the rest are 0
    };
    const std::vector<quiet_case> cases = {
        {"one line of 0.00001", {{40, 0.00001}}},
        {"one line of 0.015", {{3, 0.015}}},
        {"three lines", {{10, 2e-4}, {11, -3e-4}, {300, 1e-4}}},
    };
    for (const quiet_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (auto& granule : *spectrum) {
            for (auto& channel : granule) channel.fill(0.0);
        }
        for (const auto& [line, value] : c.lines) (*spectrum)[0][1][line] = value;
        ASSERT_GT(initial_step((*spectrum)[0][1]), highest_carried_start_step);
        encode();
        const granule_info& gi = si.granules[0][1];
        EXPECT_LE(gi.global_gain, 255u);
        EXPECT_GT(gi.part2_3_length, 0u);
        for (const auto& [line, value] : c.lines) EXPECT_NE((*quantized)[0][1][line], 0) << line;
    }
}

}  // namespace
}  // namespace quaver
