// Real decoders on streams built from hand-made quantized values and side
// information: every pair table with escapes, both count1 tables, long, start,
// short and stop blocks, scfsi in granule 1, stuffing and drain bits, silence.
// libmad and ffmpeg -xerror are the strict decoders; libmpg123 runs with its
// messages on and resync off.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitstream/frame_builder.h"
#include "common/huffman_tables.h"
#include "support/decoders.h"
#include "support/frames.h"
#include "support/granules.h"
#include "support/snr.h"

namespace quaver {
namespace {

using test::test_frame;

constexpr std::array<int, 29> coded_tables = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11,
                                              12, 13, 15, 16, 17, 18, 19, 20, 21, 22,
                                              23, 24, 25, 26, 27, 28, 29, 30, 31};

int largest_value(int table) {
    const huffman_table& h = huffman_tables[static_cast<std::size_t>(table)];
    return h.linbits ? 15 + static_cast<int>(h.linmax) : static_cast<int>(h.xlen) - 1;
}

// A value for `table`: anything in range with random sign, the largest value and
// (for escape tables) escapes more often than chance would give them.
int random_value(std::mt19937& rng, int table) {
    const int top = largest_value(table);
    const auto pick = static_cast<unsigned>(rng() % 10);
    int v = 0;
    if (pick < 2) {
        v = 0;
    } else if (pick == 2) {
        v = top;
    } else if (pick < 5 && top > 15) {
        v = 15 + static_cast<int>(rng() % static_cast<unsigned>(top - 14));
    } else {
        v = static_cast<int>(rng() % static_cast<unsigned>(std::min(top, 15) + 1));
    }
    return rng() % 2 ? -v : v;
}

// global_gain that keeps the largest value of a granule near 0.02 of full scale.
std::uint32_t gain_for(int largest) {
    const double level = std::pow(std::max(largest, 1), 4.0 / 3.0);
    return static_cast<std::uint32_t>(std::lround(210.0 + 4.0 * std::log2(0.02 / level)));
}

void random_scalefactors(std::mt19937& rng, test_frame& f, int gr, int ch) {
    const granule_info& gi = f.si.granules[gr][ch];
    const int slen1 = slen1_table[gi.scalefac_compress];
    const int slen2 = slen2_table[gi.scalefac_compress];
    for (int b = 0; b < 21; ++b) {
        const int slen = b < 11 ? slen1 : slen2;
        f.sf.l[gr][ch][b] = static_cast<int>(rng() % (1u << slen));
    }
    for (int b = 0; b < 12; ++b) {
        for (int w = 0; w < 3; ++w) {
            const int slen = b < 6 ? slen1 : slen2;
            f.sf.s[gr][ch][b][w] = static_cast<int>(rng() % (1u << slen));
        }
    }
}

// A long block: regions 0..15, 16..35 and 36..119 with the three tables, then
// 20 count1 quadruples.
void fill_long_granule(std::mt19937& rng, test_frame& f, int gr, int ch, int sampling_frequency,
                       std::array<int, 3> tables, int count1_table) {
    granule_info& gi = f.si.granules[gr][ch];
    test::set_long_block(gi, sampling_frequency, 3, 3, tables, 60, 20, count1_table);
    auto& ix = f.values[gr][ch];
    int largest = 1;
    for (int i = 0; i < 120; ++i) {
        const int t = i < 16 ? tables[0] : i < 36 ? tables[1] : tables[2];
        ix[i] = random_value(rng, t);
        largest = std::max(largest, std::abs(ix[i]));
    }
    for (int i = 120; i < 200; ++i) ix[i] = static_cast<int>(rng() % 3) - 1;
    gi.global_gain = gain_for(largest);
    gi.scalefac_compress = rng() % 16;
    gi.preflag = rng() % 2;
    random_scalefactors(rng, f, gr, ch);
}

// A window-switched block. Short blocks code 150 big-value pairs and 40
// quadruples over their values in coded order (band, window, line), the last
// 116 coded values are zeros; start and stop blocks code 96 long lines then 16
// quadruples.
void fill_switched_granule(std::mt19937& rng, test_frame& f, int gr, int ch, int block_type,
                           std::array<int, 2> tables, int count1_table, int sampling_frequency) {
    granule_info& gi = f.si.granules[gr][ch];
    auto& ix = f.values[gr][ch];
    int largest = 1;
    if (block_type == 2) {
        test::set_switched_block(gi, 2, tables, 150, 40, count1_table);
        const sfb_table& bounds = sfb_bounds[static_cast<std::size_t>(sampling_frequency)];
        int coded = 0;
        for (int b = 0; b < 13; ++b) {
            for (int w = 0; w < 3; ++w) {
                for (int k = bounds.s[b]; k < bounds.s[b + 1]; ++k, ++coded) {
                    // Region 0 is the first 36 values coded: bands 0..2 of every window.
                    int& v = ix[3 * k + w];
                    if (coded < 300) {
                        v = random_value(rng, coded < 36 ? tables[0] : tables[1]);
                    } else if (coded < 460) {
                        v = static_cast<int>(rng() % 3) - 1;
                    } else {
                        v = 0;
                    }
                    largest = std::max(largest, std::abs(v));
                }
            }
        }
    } else {
        test::set_switched_block(gi, block_type, tables, 48, 16, count1_table);
        for (int i = 0; i < 96; ++i) {
            ix[i] = random_value(rng, i < 36 ? tables[0] : tables[1]);
            largest = std::max(largest, std::abs(ix[i]));
        }
        for (int i = 96; i < 160; ++i) ix[i] = static_cast<int>(rng() % 3) - 1;
    }
    gi.global_gain = gain_for(largest);
    gi.scalefac_compress = rng() % 16;
    random_scalefactors(rng, f, gr, ch);
}

struct stream_case {
    const char* name;
    int channels;
    int bitrate_kbps;
    int sample_rate_hz;
    std::function<std::vector<test_frame>(int channels, int sampling_frequency)> frames;
};

// Every pair table in each of the three regions of long blocks, both count1
// tables, nonzero scalefactors of every scalefac_compress, scfsi in granule 1.
std::vector<test_frame> every_table_frames(int channels, int sampling_frequency) {
    std::mt19937 rng(20240611);
    std::vector<test_frame> frames;
    int slot = 0;
    for (int n = 0; n < 8; ++n) {
        test_frame f;
        if (n % 2 == 1) f.si.scfsi = {{{1, 0, 1, 0}, {0, 1, 1, 1}}};
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                std::array<int, 3> t{};
                for (int& x : t) x = coded_tables[static_cast<std::size_t>(slot++ % 29)];
                fill_long_granule(rng, f, gr, ch, sampling_frequency, t, (n + gr + ch) % 2);
            }
        }
        frames.push_back(f);
    }
    return frames;
}

// Normal, start, short, short, stop and normal blocks; scfsi in granule 1 of long
// pairs; stuffing in granules (a multiple of 4 bits after count1 table B, so the
// stuffing reads as whole zero quadruples) and drain bits after the main data.
std::vector<test_frame> switching_frames(int channels, int sampling_frequency) {
    std::mt19937 rng(7);
    const std::array<std::array<int, 2>, 4> block_types = {{{0, 1}, {2, 2}, {3, 0}, {0, 0}}};
    std::vector<test_frame> frames;
    for (int n = 0; n < 8; ++n) {
        test_frame f;
        const auto& types = block_types[static_cast<std::size_t>(n % 4)];
        if (types[0] != 2 && types[1] != 2) f.si.scfsi = {{{0, 1, 1, 0}, {1, 1, 1, 1}}};
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                const int b = types[static_cast<std::size_t>(gr)];
                const int table_b = 1;  // count1 table B
                if (b == 0) {
                    fill_long_granule(rng, f, gr, ch, sampling_frequency, {7, 13, 24}, table_b);
                } else {
                    fill_switched_granule(rng, f, gr, ch, b, {b == 2 ? 9 : 15, 1}, table_b,
                                          sampling_frequency);
                }
                if (b != 2) f.extra_stuffing[gr][ch] = 4 * static_cast<int>(rng() % 40);
            }
        }
        f.drain_bits = n % 3 == 0 ? 70 : 0;
        frames.push_back(f);
    }
    return frames;
}

std::vector<std::uint8_t> build(const stream_case& c, std::vector<int>* frame_bytes = nullptr) {
    test::stream_writer w(c.channels, c.bitrate_kbps, c.sample_rate_hz);
    for (test_frame& f : c.frames(c.channels, w.settings().sampling_frequency)) w.write(f);
    std::vector<std::uint8_t> bytes = w.finish();
    if (frame_bytes) *frame_bytes = w.frame_bytes;
    return bytes;
}

std::string problems_of(const support::decoded_audio& d) {
    std::string s;
    for (const std::string& p : d.problems) s += p + "\n";
    return s;
}

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class HandMadeStreams : public testing::TestWithParam<stream_case> {};

TEST_P(HandMadeStreams, DecodeWithoutComplaintFrameForFrame) {
    const stream_case& c = GetParam();
    std::vector<int> frame_bytes;
    const std::vector<std::uint8_t> bytes = build(c, &frame_bytes);
    const std::size_t frames = frame_bytes.size();

    const support::frame_scan scan = support::scan_frames(bytes);
    EXPECT_EQ(scan.problem, "");
    ASSERT_EQ(scan.frames.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_EQ(scan.frames[i].frame_bytes, frame_bytes[i]) << "frame " << i;
    }

    const support::ffmpeg_result ff = support::decode_ffmpeg(bytes);
    EXPECT_EQ(ff.exit_status, 0);
    EXPECT_EQ(ff.messages, "");
    EXPECT_EQ(ff.audio.samples.size(), frames * 1152 * static_cast<std::size_t>(c.channels));

    const support::granule_check granules = support::check_granules(bytes);
    EXPECT_EQ(granules.problems, std::vector<std::string>{});
    EXPECT_EQ(granules.granules, static_cast<int>(frames) * 2 * c.channels);

    QUAVER_NEEDS_DECODER_LIBRARIES();
    const support::decoded_audio mad = support::decode_mad(bytes);
    EXPECT_TRUE(mad.clean()) << problems_of(mad);
    EXPECT_EQ(mad.frames, static_cast<int>(frames));
    EXPECT_EQ(mad.channels, c.channels);

    const support::decoded_audio mpg = support::decode_mpg123(bytes);
    EXPECT_TRUE(mpg.clean()) << problems_of(mpg);
    EXPECT_EQ(mpg.frames, static_cast<int>(frames));

    // The decoders read the same values: their PCM agrees to rounding.
    ASSERT_EQ(mad.samples.size(), mpg.samples.size());
    const support::snr_result agree = support::snr_at(mad.samples, mpg.samples, c.channels, 0);
    EXPECT_GE(agree.snr_db, 60.0);
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, HandMadeStreams,
    testing::Values(stream_case{"EveryTableStereo", 2, 320, 44100, every_table_frames},
                    stream_case{"EveryTableMono", 1, 320, 48000, every_table_frames},
                    stream_case{"BlockSwitchingStereo", 2, 192, 44100, switching_frames},
                    stream_case{"BlockSwitchingMono", 1, 64, 32000, switching_frames}),
    [](const testing::TestParamInfo<stream_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// One spectrum, coded in different ways, must decode to the same PCM: the
// strongest check that the decoders read the values this coder meant (garbage
// main data often decodes without any complaint).

std::vector<std::uint8_t> build_frames(std::vector<test_frame> frames, int channels,
                                       int bitrate_kbps = 192, int rate_hz = 44100) {
    test::stream_writer w(channels, bitrate_kbps, rate_hz);
    for (test_frame& f : frames) w.write(f);
    return w.finish();
}

using coding = std::function<void(test_frame& f, int gr, int ch)>;

// Three frames of two channels whose granules hold `values` (the same per granule
// and channel, shifted by granule so that no two are alike), coded by `code`.
std::vector<test_frame> coded_frames(const std::array<std::int32_t, 576>& values,
                                     const coding& code) {
    std::vector<test_frame> frames(3);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                auto& ix = frames[n].values[gr][ch];
                ix = values;
                const auto turn =
                    static_cast<std::ptrdiff_t>(n * 4 + static_cast<std::size_t>(2 * gr + ch));
                std::rotate(ix.begin(), ix.begin() + turn, ix.begin() + 100);
                frames[n].si.granules[gr][ch].global_gain = 180;
                code(frames[n], gr, ch);
            }
        }
    }
    return frames;
}

struct pcm_pair {
    support::decoded_audio mad;
    support::decoded_audio mpg;
};

pcm_pair decode_both(const std::vector<std::uint8_t>& bytes) {
    pcm_pair p{support::decode_mad(bytes), support::decode_mpg123(bytes)};
    EXPECT_TRUE(p.mad.clean()) << problems_of(p.mad);
    EXPECT_TRUE(p.mpg.clean()) << problems_of(p.mpg);
    return p;
}

void expect_same_pcm(const pcm_pair& reference, const pcm_pair& other) {
    EXPECT_EQ(other.mad.samples, reference.mad.samples);
    EXPECT_EQ(other.mpg.samples, reference.mpg.samples);
    bool silent = true;
    for (std::int16_t v : reference.mad.samples) silent = silent && v == 0;
    EXPECT_FALSE(silent);
}

std::array<std::int32_t, 576> small_values(unsigned seed) {
    std::mt19937 rng(seed);
    std::array<std::int32_t, 576> v{};
    for (int i = 0; i < 100; ++i) v[i] = static_cast<int>(rng() % 3) - 1;
    return v;
}

TEST(DecodedValues, SameValuesDecodeAlikeInEveryTableRegionAndCount1Table) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const auto values = small_values(3);
    const pcm_pair reference = decode_both(build_frames(
        coded_frames(values,
                     [](test_frame& f, int gr, int ch) {
                         test::set_long_block(f.si.granules[gr][ch], 0, 3, 3, {1, 1, 1}, 50, 0, 0);
                     }),
        2));

    for (std::size_t k = 0; k < coded_tables.size(); k += 3) {
        const std::array<int, 3> t = {coded_tables[k], coded_tables[(k + 1) % 29],
                                      coded_tables[(k + 2) % 29]};
        SCOPED_TRACE(testing::Message() << "tables " << t[0] << " " << t[1] << " " << t[2]);
        expect_same_pcm(reference, decode_both(build_frames(
                                       coded_frames(values,
                                                    [&](test_frame& f, int gr, int ch) {
                                                        test::set_long_block(f.si.granules[gr][ch],
                                                                             0, 2, 4, t, 50, 0, 0);
                                                    }),
                                       2)));
    }
    for (int table = 0; table < 2; ++table) {
        SCOPED_TRACE(testing::Message() << "count1 table " << table);
        // Everything in count1 quadruples; then 40 lines of pairs and 15 quadruples.
        expect_same_pcm(reference,
                        decode_both(build_frames(coded_frames(values,
                                                              [&](test_frame& f, int gr, int ch) {
                                                                  test::set_long_block(
                                                                      f.si.granules[gr][ch], 0, 3,
                                                                      3, {1, 1, 1}, 0, 25, table);
                                                              }),
                                                 2)));
        expect_same_pcm(reference,
                        decode_both(build_frames(coded_frames(values,
                                                              [&](test_frame& f, int gr, int ch) {
                                                                  test::set_long_block(
                                                                      f.si.granules[gr][ch], 0, 1,
                                                                      1, {5, 2, 3}, 20, 15, table);
                                                              }),
                                                 2)));
    }
}

// A short block's big values and count1 quadruples run over its values in coded
// order (band, window, line), and decoders put them back in place: coding all
// 288 pairs, only the quadruples, or 36 values of pairs and then quadruples,
// with either count1 table, decodes alike.
TEST(DecodedValues, ShortBlockValuesDecodeAlikeAsPairsOrQuadruplesInCodedOrder) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    // Lines 0..99 as stored: lines 0..33 of the three windows, bands 0..7 at
    // 44.1 kHz, which are the first 120 values coded.
    const auto values = small_values(6);
    const auto coded_as = [&](int big_values, int count1, std::array<int, 2> tables, int table) {
        return decode_both(build_frames(coded_frames(values,
                                                     [&](test_frame& f, int gr, int ch) {
                                                         test::set_switched_block(
                                                             f.si.granules[gr][ch], 2, tables,
                                                             big_values, count1, table);
                                                     }),
                                        2));
    };
    const pcm_pair reference = coded_as(288, 0, {1, 1}, 1);
    for (int table = 0; table < 2; ++table) {
        SCOPED_TRACE(testing::Message() << "count1 table " << table);
        expect_same_pcm(reference, coded_as(0, 30, {0, 0}, table));
        expect_same_pcm(reference, coded_as(18, 21, {2, 0}, table));
        expect_same_pcm(reference, coded_as(40, 10, {3, 1}, table));
    }
}

TEST(DecodedValues, StuffingAndDrainBitsChangeNothing) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    const auto values = small_values(4);
    const auto plain = [](test_frame& f, int gr, int ch) {
        test::set_long_block(f.si.granules[gr][ch], 0, 3, 3, {6, 8, 11}, 30, 10, gr);
    };
    const pcm_pair reference = decode_both(build_frames(coded_frames(values, plain), 2));
    std::vector<test_frame> stuffed = coded_frames(values, plain);
    for (test_frame& f : stuffed) {
        // Whole zero quadruples before line 576: after table A any count of one-bits,
        // after table B a multiple of four.
        f.extra_stuffing = {{{40, 7 * 4}, {100, 8 * 4}}};
        f.drain_bits = 70;
    }
    expect_same_pcm(reference, decode_both(build_frames(stuffed, 2)));
}

TEST(DecodedValues, EscapeValuesDecodeAlikeInEveryTableThatHoldsThem) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::mt19937 rng(5);
    std::array<std::int32_t, 576> values{};
    // Magnitudes up to 20 (escape extension 5 needs 3 linbits), 15 and 16 exactly
    // (extensions 0 and 1) among them.
    for (int i = 0; i < 100; ++i) {
        const int m = i % 7 == 0 ? 15 + (i / 7) % 2 : static_cast<int>(rng() % 21);
        values[i] = rng() % 2 ? -m : m;
    }
    const auto with = [](std::array<int, 3> t) {
        return [t](test_frame& f, int gr, int ch) {
            test::set_long_block(f.si.granules[gr][ch], 0, 4, 5, t, 50, 0, 0);
        };
    };
    const pcm_pair reference =
        decode_both(build_frames(coded_frames(values, with({18, 18, 18})), 2, 320));
    for (int t = 19; t < 32; ++t) {
        SCOPED_TRACE(testing::Message() << "table " << t);
        expect_same_pcm(reference, decode_both(build_frames(
                                       coded_frames(values, with({t, t, 18 + (t % 14)})), 2, 320)));
    }
}

TEST(DecodedValues, NegatedValuesDecodeNegated) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::vector<test_frame> frames = every_table_frames(2, 0);
    const pcm_pair plain = decode_both(build_frames(frames, 2, 320));
    for (test_frame& f : frames) {
        for (auto& granule : f.values) {
            for (auto& channel : granule) {
                for (std::int32_t& v : channel) v = -v;
            }
        }
    }
    const pcm_pair negated = decode_both(build_frames(frames, 2, 320));
    ASSERT_EQ(plain.mad.samples.size(), negated.mad.samples.size());
    int worst = 0;
    int loud = 0;
    for (std::size_t i = 0; i < plain.mad.samples.size(); ++i) {
        worst = std::max(worst, std::abs(plain.mad.samples[i] + negated.mad.samples[i]));
        loud = std::max(loud, std::abs(static_cast<int>(plain.mad.samples[i])));
    }
    EXPECT_LE(worst, 1);  // rounding of the fixed-point output
    EXPECT_GT(loud, 100);
}

TEST(DecodedValues, ScfsiMakesGranuleOneReuseGranuleZeroScalefactors) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::mt19937 rng(11);
    const auto values = small_values(6);
    const auto code = [](test_frame& f, int gr, int ch) {
        test::set_long_block(f.si.granules[gr][ch], 0, 3, 3, {1, 2, 3}, 50, 0, 0);
        f.si.granules[gr][ch].scalefac_compress = 15;  // slen1 4, slen2 3
    };
    std::vector<test_frame> explicit_frames = coded_frames(values, code);
    std::vector<test_frame> reused_frames = explicit_frames;
    for (std::size_t n = 0; n < explicit_frames.size(); ++n) {
        for (int ch = 0; ch < 2; ++ch) {
            const std::array<std::uint32_t, 4> scfsi = {1, static_cast<std::uint32_t>(n % 2), 0, 1};
            reused_frames[n].si.scfsi[ch] = scfsi;
            for (int b = 0; b < 21; ++b) {
                const int limit = b < 11 ? 16 : 8;
                const int g = b < 6 ? 0 : b < 11 ? 1 : b < 16 ? 2 : 3;
                const int v0 = static_cast<int>(rng() % static_cast<unsigned>(limit));
                const int v1 = static_cast<int>(rng() % static_cast<unsigned>(limit));
                for (std::vector<test_frame>* set : {&explicit_frames, &reused_frames}) {
                    (*set)[n].sf.l[0][ch][b] = v0;
                    // With scfsi set the decoder takes granule 0's value: granule 1 of the
                    // explicit stream carries it; the reused stream carries noise there.
                    const bool reused = scfsi[static_cast<std::size_t>(g)] != 0;
                    (*set)[n].sf.l[1][ch][b] = reused ? (set == &explicit_frames ? v0 : v1) : v1;
                }
            }
        }
    }
    expect_same_pcm(decode_both(build_frames(explicit_frames, 2)),
                    decode_both(build_frames(reused_frames, 2)));
}

TEST(DecodedValues, ShortBlockWindowsAreInterleavedLineByLine) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    // One value at line 5 of window 0, or of window 2: window 2's output starts 12
    // subband samples (12 x 32 PCM samples) after window 0's.
    const auto frames_with = [](int window) {
        std::vector<test_frame> frames(4, test::silent_frame());
        for (int ch = 0; ch < 2; ++ch) {
            granule_info& gi = frames[0].si.granules[0][ch];
            test::set_switched_block(gi, 2, {7, 7}, 288, 0, 0);
            gi.global_gain = 190;
            frames[0].values[0][ch][3 * 5 + window] = 4;
            frames[0].values[0][ch][3 * 30 + window] = -2;
        }
        return frames;
    };
    const pcm_pair early = decode_both(build_frames(frames_with(0), 2));
    const pcm_pair late = decode_both(build_frames(frames_with(2), 2));
    for (const auto& [a, b] :
         {std::pair{&early.mad, &late.mad}, std::pair{&early.mpg, &late.mpg}}) {
        ASSERT_EQ(a->samples.size(), b->samples.size());
        const support::snr_result shifted = support::snr_at(a->samples, b->samples, 2, 384);
        EXPECT_GE(shifted.snr_db, 80.0);
        EXPECT_LT(support::snr_at(a->samples, b->samples, 2, 0).snr_db, 1.0);
    }
}

// ---------------------------------------------------------------------------

TEST(SilentStreams, DecodeToDigitalSilenceFrameForFrame) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        constexpr int frames = 30;
        test::stream_writer w(channels, 128, 44100);
        for (int n = 0; n < frames; ++n) {
            test_frame f = test::silent_frame();
            w.write(f);
        }
        const std::vector<std::uint8_t> bytes = w.finish();
        const std::size_t expected = frames * 1152 * static_cast<std::size_t>(channels);
        std::vector<support::decoded_audio> decoded = {support::decode_ffmpeg(bytes).audio};
        if (support::decoder_libraries_linked()) {
            decoded.push_back(support::decode_mad(bytes));
            decoded.push_back(support::decode_mpg123(bytes));
        }
        for (const support::decoded_audio& d : decoded) {
            EXPECT_TRUE(d.clean()) << problems_of(d);
            EXPECT_EQ(d.channels, channels);
            EXPECT_EQ(d.frames, frames);
            EXPECT_EQ(d.samples.size(), expected);
            EXPECT_EQ(std::count(d.samples.begin(), d.samples.end(), 0),
                      static_cast<std::ptrdiff_t>(d.samples.size()));
        }
    }
}

// The end of the stream: with queued headers, the flush completes every frame.
TEST(StreamEnd, FileEndsOnTheLastFrameBoundaryAndEveryFrameDecodes) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    // 32 kbit/s mono at 44.1 kHz: frames of 104 and 105 bytes, padding 0, 1, 0, 1 ...
    // The main data of the last three frames is shorter than their room, so their
    // headers wait for the flush; in the last case the free room left in the frame
    // being filled equals the queued frame's room (83 bytes), which a flush of the
    // queued room alone would spend without ever writing that frame's header.
    struct plan {
        const char* name;
        std::vector<int> main_bytes;
    };
    for (const plan& p : {plan{"short last frames", {60, 90, 10, 0, 0}},
                          plan{"free room equals the queued room", {83, 1, 0}}}) {
        SCOPED_TRACE(p.name);
        test::stream_writer w(1, 32, 44100);
        for (int bytes : p.main_bytes) {
            test_frame f = test::silent_frame();
            f.drain_bits = 8 * bytes;
            w.write(f);
        }
        const std::vector<std::uint8_t> stream = w.finish();
        std::size_t total = 0;
        for (int b : w.frame_bytes) total += static_cast<std::size_t>(b);
        EXPECT_EQ(stream.size(), total);
        const support::frame_scan scan = support::scan_frames(stream);
        EXPECT_EQ(scan.problem, "");
        EXPECT_EQ(scan.frames.size(), p.main_bytes.size());
        const support::decoded_audio mad = support::decode_mad(stream);
        EXPECT_TRUE(mad.clean()) << problems_of(mad);
        EXPECT_EQ(mad.frames, static_cast<int>(p.main_bytes.size()));
        const support::decoded_audio mpg = support::decode_mpg123(stream);
        EXPECT_TRUE(mpg.clean()) << problems_of(mpg);
        EXPECT_EQ(mpg.frames, static_cast<int>(p.main_bytes.size()));
    }
}

// ---------------------------------------------------------------------------
// The harness itself: each decoder reports the faults it can see.

class DecoderHarness : public testing::Test {
protected:
    void SetUp() override {
        good = build(stream_case{"", 2, 320, 44100, every_table_frames}, &frame_bytes);
    }
    std::vector<std::uint8_t> good;
    std::vector<int> frame_bytes;
};

TEST_F(DecoderHarness, ReportsJunkBetweenFrames) {
    std::vector<std::uint8_t> bytes = good;
    bytes.insert(bytes.begin() + frame_bytes[0] + frame_bytes[1], 7, 0x55);
    EXPECT_NE(support::decode_ffmpeg(bytes).exit_status, 0);
    EXPECT_NE(support::scan_frames(bytes).problem, "");
    QUAVER_NEEDS_DECODER_LIBRARIES();
    EXPECT_FALSE(support::decode_mad(bytes).clean());
    EXPECT_FALSE(support::decode_mpg123(bytes).clean());
}

TEST_F(DecoderHarness, ReportsCutOffLastFrame) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::vector<std::uint8_t> bytes = good;
    bytes.resize(bytes.size() - 44);
    const support::decoded_audio mad = support::decode_mad(bytes);
    ASSERT_EQ(mad.problems.size(), 1u);
    EXPECT_NE(mad.problems[0].find("ends inside a frame"), std::string::npos);
    // libmpg123 drops the cut-off frame without a message: only the count shows it.
    EXPECT_EQ(support::decode_mpg123(bytes).frames, static_cast<int>(frame_bytes.size()) - 1);
    EXPECT_NE(support::scan_frames(bytes).problem, "");
}

// part2_3_length of the first granule one bit too long: the decode of its count1
// region no longer ends where the granule ends, and every later granule of the
// frame starts a bit late.
TEST_F(DecoderHarness, GranuleCheckReportsCodeWordsThatMissPart2_3Length) {
    EXPECT_EQ(support::check_granules(good).problems, std::vector<std::string>{});
    std::vector<std::uint8_t> bytes = good;
    // Stereo side information after the 4-byte header: main_data_begin (9 bits),
    // private_bits (3), scfsi (8), then part2_3_length (12 bits) at bit 20.
    const std::size_t first = 4 * 8 + 20;
    int length = 0;
    for (std::size_t b = first; b < first + 12; ++b)
        length = 2 * length + ((bytes[b / 8] >> (7 - b % 8)) & 1);
    ++length;
    for (std::size_t b = first; b < first + 12; ++b) {
        const int bit = (length >> (11 - (b - first))) & 1;
        bytes[b / 8] =
            static_cast<std::uint8_t>((bytes[b / 8] & ~(0x80 >> (b % 8))) | (bit << (7 - b % 8)));
    }
    const support::granule_check check = support::check_granules(bytes);
    ASSERT_FALSE(check.problems.empty());
    EXPECT_EQ(check.problems[0].rfind("frame 0 granule 0 channel 0: ", 0), 0u) << check.problems[0];
}

TEST_F(DecoderHarness, ReportsBackPointerBeyondTheStart) {
    QUAVER_NEEDS_DECODER_LIBRARIES();
    std::vector<std::uint8_t> bytes = good;
    bytes[4] = 0x20;  // main_data_begin 64 in the first frame, before the stream begins
    const support::decoded_audio mad = support::decode_mad(bytes);
    ASSERT_FALSE(mad.clean());
    EXPECT_EQ(mad.problems[0], "libmad: bad main_data_begin pointer (frame 0)");
    EXPECT_EQ(mad.frames, static_cast<int>(frame_bytes.size()) - 1);
}

}  // namespace
}  // namespace quaver
