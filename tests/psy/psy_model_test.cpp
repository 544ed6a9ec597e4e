// Tests of psychoacoustic model 2: block decisions, delays and guards.
#include "psy/psy_model.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace quaver {
namespace {

constexpr double pi = 3.14159265358979;

// One channel driven through the model granule by granule.
struct model_run {
    std::unique_ptr<psy_state> psy = std::make_unique<psy_state>();
    std::array<std::int16_t, 1344> history{};
    std::array<double, 21> ratio_l{};
    array2<double, 12, 3> ratio_s{};
    double pe = -1.0;
    granule_info granule;

    explicit model_run(int rate = 44100) {
        stream_params settings;
        settings.sample_rate = rate;
        psy_init(*psy, settings);
    }
    int call(const std::array<std::int16_t, 576>& samples) {
        l3_psy(*psy, 0, samples.data(), history, ratio_l, ratio_s, pe, granule);
        return static_cast<int>(granule.block_type);
    }
};

std::array<std::int16_t, 576> silence() { return {}; }

// A steady 1 kHz tone; `granule` continues the phase.
std::array<std::int16_t, 576> tone(int granule, double amplitude = 3000.0) {
    std::array<std::int16_t, 576> s{};
    for (int i = 0; i < 576; ++i) {
        const double t = (granule * 576 + i) / 44100.0;
        s[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * pi * 1000.0 * t)));
    }
    return s;
}

// Adds a click of a few samples at index 300 of a granule: the long window of
// the next call alone sees it (near the window's centre), as do its short windows.
void add_click(std::array<std::int16_t, 576>& s, int amplitude) {
    for (int i = 300; i < 304; ++i) {
        s[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
    }
}

TEST(PsyModel, SilenceGivesTypeZeroAndZeroEntropyOnBothChannels) {
    model_run run;
    std::array<std::int16_t, 1344> history1{};
    granule_info g1;
    double pe1 = -1.0;
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(run.call(silence()), 0);
        EXPECT_EQ(run.pe, 0.0);
        EXPECT_EQ(run.granule.window_switching_flag, 0u);
        l3_psy(*run.psy, 1, silence().data(), history1, run.ratio_l, run.ratio_s, pe1, g1);
        EXPECT_EQ(g1.block_type, 0u);
        EXPECT_EQ(pe1, 0.0);
        // Only lines 1..7 carry the FFT's energy floor: the bands above have
        // no energy and so ratio 0.
        for (int sb = 4; sb < 21; ++sb) {
            EXPECT_EQ(run.ratio_l[sb], 0.0) << sb;
        }
    }
}

TEST(PsyModel, FirstCallDeliversZeroRatiosAndEntropyAndTheSecondItsResult) {
    model_run run;
    run.call(tone(0));
    for (const double r : run.ratio_l) {
        EXPECT_EQ(r, 0.0);
    }
    for (const auto& band : run.ratio_s) {
        for (const double r : band) {
            EXPECT_EQ(r, 0.0);
        }
    }
    EXPECT_EQ(run.pe, 0.0);
    // The loud start is an attack at once: the first analysis stored short
    // ratios and an entropy above the attack's, which the second call delivers.
    EXPECT_EQ(run.granule.block_type, 1u);
    const array2<double, 12, 3> stored = run.psy->stored_ratio_s[0];
    EXPECT_GT(stored[2][0], 0.0);
    const double first_entropy = run.psy->stored_pe[0];
    EXPECT_GE(first_entropy, psy_attack_entropy);
    run.call(tone(1));
    EXPECT_EQ(run.ratio_s, stored);
    EXPECT_EQ(run.pe, first_entropy);
}

TEST(PsyModel, IsolatedAttackInSteadyToneGivesStartShortStop) {
    model_run run;
    std::vector<int> types;
    std::vector<double> entropy;
    for (int n = 0; n < 16; ++n) {
        std::array<std::int16_t, 576> s = tone(n);
        if (n == 9) {
            add_click(s, 30000);  // seen by the long window of call 10 only
        }
        types.push_back(run.call(s));
        entropy.push_back(run.pe);
    }
    // Start-up: history and nb_prev are still filling. The entropy, like the
    // ratios, is delivered by the call after the analysis: that of call 10's
    // attack comes with call 11, together with the short block it asked for.
    for (int n = 4; n < 10; ++n) {
        EXPECT_EQ(types[n], 0) << n;
        EXPECT_LT(entropy[n + 1], psy_attack_entropy) << n + 1;
    }
    EXPECT_GE(entropy[11], psy_attack_entropy);
    EXPECT_EQ(types[11], 2);
    EXPECT_LT(entropy[12], psy_attack_entropy);
    const std::vector<int> around(types.begin() + 9, types.begin() + 14);
    EXPECT_EQ(around, (std::vector<int>{0, 1, 2, 3, 0}));
    EXPECT_EQ(run.granule.window_switching_flag, 0u);
}

TEST(PsyModel, AttacksInTwoSuccessiveCallsGiveStartShortShortStop) {
    model_run run;
    std::vector<int> types;
    for (int n = 0; n < 16; ++n) {
        std::array<std::int16_t, 576> s = tone(n);
        if (n == 9) {
            add_click(s, 1500);
        }
        if (n == 10) {
            add_click(s, 30000);  // far louder than the first: again above the pre-echo limit
        }
        types.push_back(run.call(s));
    }
    const std::vector<int> around(types.begin() + 10, types.begin() + 15);
    EXPECT_EQ(around, (std::vector<int>{1, 2, 2, 3, 0}));
}

TEST(PsyModel, ShortGranuleCarriesTheShortRatiosOfTheAttackCall) {
    model_run run;
    for (int n = 0; n < 10; ++n) {
        std::array<std::int16_t, 576> s = tone(n);
        if (n == 9) {
            add_click(s, 30000);
        }
        run.call(s);
    }
    const std::array<double, 21> long_before = run.psy->stored_ratio_l[0];
    ASSERT_EQ(run.call(tone(10)), 1);  // the attack call keeps the long ratios
    EXPECT_EQ(run.psy->stored_ratio_l[0], long_before);
    const array2<double, 12, 3> short_ratios = run.psy->stored_ratio_s[0];
    ASSERT_EQ(run.call(tone(11)), 2);
    EXPECT_EQ(run.ratio_s, short_ratios);
    EXPECT_GT(run.ratio_s[3][1], 0.0);
}

TEST(PsyModel, HistoryKeepsTheNewest1344Samples) {
    model_run run;
    std::array<std::int16_t, 576> a{};
    std::array<std::int16_t, 576> b{};
    for (int i = 0; i < 576; ++i) {
        a[i] = static_cast<std::int16_t>(i);
        b[i] = static_cast<std::int16_t>(-i);
    }
    run.call(a);
    run.call(b);
    for (int i = 0; i < 192; ++i) {
        EXPECT_EQ(run.history[i], 0);
    }
    for (int i = 0; i < 576; ++i) {
        EXPECT_EQ(run.history[192 + i], i);
        EXPECT_EQ(run.history[768 + i], -i);
    }
}

TEST(PsyModel, HistorySlotTogglesOnChannelZeroOnly) {
    model_run run;
    std::array<std::int16_t, 1344> history1{};
    EXPECT_EQ(run.psy->history_slot, 0);
    run.call(silence());
    EXPECT_EQ(run.psy->history_slot, 1);
    l3_psy(*run.psy, 1, silence().data(), history1, run.ratio_l, run.ratio_s, run.pe, run.granule);
    EXPECT_EQ(run.psy->history_slot, 1);
    run.call(silence());
    EXPECT_EQ(run.psy->history_slot, 0);
}

TEST(PsyModel, PendingStartWithoutAttackAborts) {
    model_run run;
    run.psy->pending_block_type[0] = 1;
    try {
        run.call(silence());
        ADD_FAILURE() << "no abort";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "Error in block selecting\n");
        EXPECT_EQ(e.where, console_stream::err);
        EXPECT_TRUE(e.abort_process);
    }
}

TEST(PsyModel, InitRefusesOtherSamplingRates) {
    auto psy = std::make_unique<psy_state>();
    stream_params settings;
    settings.sample_rate = 22050;
    try {
        psy_init(*psy, settings);
        ADD_FAILURE() << "22050 Hz accepted";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] [l3_psy], invalid sampling frequency\n");
        EXPECT_EQ(e.where, console_stream::err);
        EXPECT_EQ(e.status, -1);
    }
}

TEST(PsyModel, SpreadLimitsKeepNearlyAllOfTheSpreadingAt44kHz) {
    // The long spreading runs over the fixed ranges of the standard's 44.1 kHz
    // table; on the embedded table they must keep nearly every term (what they
    // drop lowers the spread energy, never raises it).
    model_run run;
    const psy_tables& t = run.psy->tables;
    for (int b = 0; b < psy_long_partitions; ++b) {
        double all = 0.0;
        double kept = 0.0;
        for (int k = 0; k < psy_long_partitions; ++k) {
            all += t.s3_l[b][k];
            if (k >= spread_limits[b].first && k <= spread_limits[b].last) {
                kept += t.s3_l[b][k];
            }
        }
        EXPECT_GE(kept / all, 0.9) << "partition " << b;
    }
}

// Share of short granules (types 1..3 counted as switched) and entropy over a
// signal, after the first four calls of start-up.
struct signal_stats {
    double short_share;
    double max_pe;
};

template <class Generator>
signal_stats run_signal(int granules, Generator next) {
    model_run run;
    int switched = 0;
    double max_pe = 0.0;
    for (int n = 0; n < granules; ++n) {
        const int type = run.call(next(n));
        if (n >= 4) {
            switched += type != 0;
            max_pe = std::max(max_pe, run.pe);
        }
    }
    return {static_cast<double>(switched) / (granules - 4), max_pe};
}

TEST(PsyModel, SteadyToneAndNoiseStayLong) {
    const signal_stats t = run_signal(200, [](int n) { return tone(n, 20000.0); });
    EXPECT_EQ(t.short_share, 0.0);
    std::mt19937 rng(1234);
    std::normal_distribution<double> gauss(0.0, 3000.0);
    const signal_stats noise = run_signal(200, [&](int) {
        std::array<std::int16_t, 576> s{};
        for (auto& v : s) {
            v = static_cast<std::int16_t>(std::clamp(std::lround(gauss(rng)), -32768L, 32767L));
        }
        return s;
    });
    EXPECT_LE(noise.short_share, 0.02);
}

// The energy attack wants more than a jump over the previous short window:
// faint clicks (of +-10) in digital silence jump by far more than its ratio
// (the silent windows carry only the FFT's floor of 0.0005 a line) but stay
// below its floor; their entropy stays below the attack's too.
TEST(PsyModel, FaintClicksInSilenceAreNoAttack) {
    model_run run;
    for (int n = 0; n < 60; ++n) {
        std::array<std::int16_t, 576> s{};
        if (n % 10 == 5) add_click(s, 10);
        EXPECT_EQ(run.call(s), 0) << n;
    }
}

TEST(PsyModel, ClicksInSilenceSwitchToShort) {
    model_run run;
    int starts = 0;
    for (int n = 0; n < 60; ++n) {
        std::array<std::int16_t, 576> s{};
        if (n % 10 == 5) {
            add_click(s, 20000);
        }
        starts += run.call(s) == 1;
    }
    EXPECT_EQ(starts, 6);
}

// The threshold in quiet is an energy in the FFT's unit: the energy that a
// full-scale sine puts into the lines 0..N/2 of each transform is what the
// model scales it by.
TEST(PsyModel, FullScaleSineEnergyOfEachTransformIsTheModelsReference) {
    auto psy = std::make_unique<psy_state>();
    stream_params settings;
    settings.sample_rate = 44100;
    psy_init(*psy, settings);
    for (const int n : {1024, 256}) {
        for (const double hz : {440.0, 3000.0, 12000.0}) {
            SCOPED_TRACE(testing::Message() << n << " points, " << hz << " Hz");
            std::array<float, 1024> x{};
            for (int i = 0; i < n; ++i) {
                const float w = n == 1024 ? psy->hann_window[i] : psy->hann_window_s[i];
                x[i] = w * static_cast<float>(32768.0 * std::sin(2.0 * pi * hz * i / 44100.0));
            }
            std::array<float, 1024> energy{};
            std::array<float, 1024> cos_phase{};
            std::array<float, 1024> sin_phase{};
            double sum = 0.0;
            if (n == 1024) {
                long_fft(psy->fft, x.data(), energy.data(), cos_phase.data(), sin_phase.data());
                for (int j = 0; j < 512; ++j) sum += energy[j];
            } else {
                short_fft(psy->fft, x.data(), energy.data(), cos_phase.data(), sin_phase.data(), 1,
                          128);
                for (int j = 0; j < 128; ++j) sum += energy[j];
            }
            const double reference =
                n == 1024 ? psy_full_scale_energy_long : psy_full_scale_energy_short;
            EXPECT_NEAR(10.0 * std::log10(sum / reference), 0.0, 0.1);
        }
    }
}

// A sine below the threshold in quiet at the playback level is inaudible: the
// model finds no entropy in it and lets its bands keep their whole energy as
// noise (ratio of at least 1), while the same sine where the ear is most
// sensitive is heard. 15 kHz, amplitude 50 (-56 dB against full scale, 42 dB
// SPL at 98 dB): under the 51 dB there. 3 kHz at the same level: 47 dB above.
// (With the threshold read as the table's raw values, 130 dB too low, both had
// entropy, and so had the 16-bit noise floor.)
TEST(PsyModel, ASineUnderTheThresholdInQuietHasNoEntropy) {
    const auto quiet_sine = [](double hz, double amplitude) {
        return [hz, amplitude](int n) {
            std::array<std::int16_t, 576> s{};
            for (int i = 0; i < 576; ++i) {
                const double t = (n * 576 + i) / 44100.0;
                s[i] =
                    static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * pi * hz * t)));
            }
            return s;
        };
    };
    model_run high;
    for (int n = 0; n < 8; ++n) high.call(quiet_sine(15000.0, 50.0)(n));
    EXPECT_EQ(high.pe, 0.0);
    for (int b = 0; b < 21; ++b) {
        if (high.ratio_l[b] != 0.0) {
            EXPECT_GE(high.ratio_l[b], 1.0) << "band " << b;
        }
    }
    model_run middle;
    for (int n = 0; n < 8; ++n) middle.call(quiet_sine(3000.0, 50.0)(n));
    EXPECT_GT(middle.pe, 10.0);

    // The 16-bit floor: noise of +-1 (a dither) is heard nowhere.
    model_run dither;
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> lsb(-1, 1);
    for (int n = 0; n < 8; ++n) {
        std::array<std::int16_t, 576> s{};
        for (auto& v : s) v = static_cast<std::int16_t>(lsb(rng));
        dither.call(s);
    }
    EXPECT_EQ(dither.pe, 0.0);
}

TEST(PsyModel, UpperUnpredictabilityStaysInsideItsArray) {
    // The array followed directly by a guard, as psy_state puts eb after it.
    struct guarded {
        std::array<double, 513> unpredictability;
        double guard;
    };
    guarded g{};
    static_assert(offsetof(guarded, guard) == sizeof(g.unpredictability));
    g.unpredictability.fill(-1.0);
    g.guard = 12345.0;
    fill_upper_unpredictability(g.unpredictability);
    EXPECT_EQ(g.guard, 12345.0);
    for (int j = 0; j < 206; ++j) EXPECT_EQ(g.unpredictability[j], -1.0) << j;
    for (int j = 206; j < 513; ++j) EXPECT_EQ(g.unpredictability[j], 0.4) << j;
}

}  // namespace
}  // namespace quaver
