// The shared test support itself: WAVE bytes, generators, FNV-1a 64 and the SNR
// delay search, which end-to-end tests lean on.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/signals.h"
#include "support/snr.h"

namespace quaver::support {
namespace {

// Pins down the helpers that other tests build on, using values that can be worked out by hand.
// The WAVE test picks header fields out of the bytes with le32, and the generator tests check
// repeatability, peaks and positions. The SNR test shifts a noise signal by a known delay,
// disturbs one channel and expects best_snr to recover both the delay and the predicted ratio.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned first: as a promoted int, a value of 0x80 or more
    // shifted by 24 would not fit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(SupportSignals, WaveBytesDescribeTheSamples) {
    const std::vector<std::int16_t> samples = {1, -2, 300, -32768, 32767, 0};
    const std::vector<std::uint8_t> w = wave_file_bytes(samples, 2, 48000);
    // Six 16-bit samples make 12 data bytes after the 44-byte header.
    ASSERT_EQ(w.size(), 44u + 12u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
    // The RIFF size leaves out the 8 bytes of its own tag and size field: 44 - 8 + 12 = 48.
    EXPECT_EQ(le32(w, 4), 36u + 12u);
    EXPECT_EQ(std::string(w.begin() + 8, w.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(w[20] | (w[21] << 8), 1);  // PCM
    EXPECT_EQ(w[22] | (w[23] << 8), 2);  // channels
    EXPECT_EQ(le32(w, 24), 48000u);
    EXPECT_EQ(le32(w, 28), 48000u * 4u);
    EXPECT_EQ(w[32] | (w[33] << 8), 4);   // block align
    EXPECT_EQ(w[34] | (w[35] << 8), 16);  // bits per sample
    EXPECT_EQ(std::string(w.begin() + 36, w.begin() + 40), "data");
    EXPECT_EQ(le32(w, 40), 12u);
    // The second sample starts 2 bytes into the data, and -2 is 0xFFFE, low byte first.
    EXPECT_EQ(w[44 + 2], 0xFE);  // -2, little-endian
    EXPECT_EQ(w[44 + 3], 0xFF);
    EXPECT_EQ(w[44 + 6], 0x00);  // -32768
    EXPECT_EQ(w[44 + 7], 0x80);
    EXPECT_EQ(pcm_bytes({0x1234}, true), (std::vector<std::uint8_t>{0x12, 0x34}));
}

TEST(SupportSignals, GeneratorsAreDeterministicAndInRange) {
    const signal_format f{2, 44100, 4410};
    EXPECT_EQ(make_noise(f, 0.5, 9), make_noise(f, 0.5, 9));
    EXPECT_NE(make_noise(f, 0.5, 9), make_noise(f, 0.5, 10));
    const std::vector<std::int16_t> noise = make_noise(f, 0.5, 9);
    EXPECT_NE(channel_of(noise, 2, 0), channel_of(noise, 2, 1));  // independent channels
    // 0.5 * 32767 = 16383.5, which may round up to 16384.
    for (std::int16_t v : noise) EXPECT_LE(std::abs(v), 16384);

    const std::vector<std::int16_t> sine = make_sine(f, 1000.0, 0.5);
    ASSERT_EQ(sine.size(), 2u * 4410u);
    EXPECT_EQ(channel_of(sine, 2, 0), channel_of(sine, 2, 1));
    int peak = 0;
    for (std::int16_t v : sine) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // A period is 44.1 samples, so a sample need not fall exactly on the crest; the tolerance
    // covers that.
    EXPECT_NEAR(peak, 16384, 2);

    const std::vector<std::int16_t> clicks = make_clicks({1, 44100, 1000}, 100, 1.0);
    // Clicks fall at 50, 150, ..., 950, ten in 1000 samples.
    EXPECT_EQ(std::count(clicks.begin(), clicks.end(), 32767), 10);
    EXPECT_EQ(clicks[50], 32767);
    const std::vector<std::int16_t> square = make_square({1, 44100, 100}, 441.0, 1.0);
    EXPECT_EQ(square[0], 32767);
    // 441 Hz at 44100 Hz gives a period of 100 samples, so sample 50 opens the negative half; full
    // scale is 32767 on both sides.
    EXPECT_EQ(square[50], -32767);
    EXPECT_EQ(make_silence({2, 32000, 5}), std::vector<std::int16_t>(10, 0));
    EXPECT_EQ(make_sweep(f, 100.0, 10000.0, 0.25).size(), 2u * 4410u);
    EXPECT_EQ(make_chord(f, {440.0, 550.0, 660.0}, 0.9).size(), 2u * 4410u);
    EXPECT_EQ(interleave({{1, 2}, {3, 4}}), (std::vector<std::int16_t>{1, 3, 2, 4}));
}

TEST(SupportSignals, FilesRoundTripAndTempFilesVanish) {
    std::string path;
    {
        temp_file t(".bin");
        path = t.path();
        write_file(path, {1, 2, 3});
        EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    // The path was copied out because t is gone here; read_file returns no bytes for a file that
    // it cannot open.
    EXPECT_TRUE(read_file(path).empty());
}

TEST(SupportHash, Fnv1a64KnownValues) {
    EXPECT_EQ(fnv1a64(std::vector<std::uint8_t>{}), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171F73967E8ull);
}

TEST(SupportSnr, FindsTheDelayOfAShiftedSignal) {
    const std::vector<std::int16_t> reference = make_noise({2, 44100, 3000}, 0.5, 3);
    // decoded[n + 37] = reference[n], plus a small error in channel 1 only.
    std::vector<std::int16_t> decoded(2 * 37, 0);
    // Prepending 37 silent frames makes decoded 3037 frames long, so all 3000 reference frames
    // overlap at delay 37.
    decoded.insert(decoded.end(), reference.begin(), reference.end());
    // Starts at channel 1 of frame 37 and steps by one frame. The index alternates between 3 and 1
    // modulo 4, so the error alternates between -16 and +16; samples within 16384 leave room for
    // it.
    for (std::size_t i = 2 * 37 + 1; i < decoded.size(); i += 2) {
        decoded[i] = static_cast<std::int16_t>(decoded[i] + (i % 4 == 1 ? 16 : -16));
    }
    const snr_result both = best_snr(reference, decoded, 2, -50, 100);
    EXPECT_EQ(both.delay, 37);
    EXPECT_EQ(both.compared, 3000u);
    const snr_result left = best_snr(reference, decoded, 2, 0, 100, 0);
    EXPECT_EQ(left.delay, 37);
    // Channel 0 was not disturbed, so its error sum is exactly 0.
    EXPECT_EQ(left.snr_db, std::numeric_limits<double>::infinity());
    const snr_result right = best_snr(reference, decoded, 2, 0, 100, 1);
    EXPECT_EQ(right.delay, 37);
    // Uniform noise of amplitude 16384 has power 16384^2 / 3; the error power is 16^2.
    EXPECT_NEAR(right.snr_db, 10.0 * std::log10(16384.0 * 16384.0 / 3.0 / 256.0), 0.2);
    // Without the right alignment, independent noise samples are subtracted and the error power
    // exceeds the signal power.
    EXPECT_LT(snr_at(reference, decoded, 2, 0).snr_db, 1.0);
    // The delay lies beyond the end of decoded, so there is no overlap.
    EXPECT_EQ(snr_at(reference, decoded, 2, 100000).snr_db,
              -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace quaver::support
