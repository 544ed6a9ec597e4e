// Writes the seed corpus of the fuzz target into a directory: each file is two
// option bytes (see fuzz_case.h) followed by an input file. The inputs are
// small WAVE files of every accepted shape, WAVE files with extra chunks and
// odd sizes, refused and truncated headers, and headerless PCM.
//
//   quaver_fuzz_corpus <directory>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

constexpr double pi = 3.14159265358979;

// The conversion to uint16_t keeps the low 16 bits, so a negative sample comes out in two's
// complement: -1000 becomes 0xFC18, stored as 18 FC. The braces build a string of exactly two
// characters, zero bytes included.
bytes le16(int value) {
    const auto u = static_cast<std::uint16_t>(value);
    return {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
}

// Only the low 32 bits are kept, so a negative size can be written on purpose: -8 gives F8 FF FF
// FF.
bytes le32(std::int64_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return le16(static_cast<int>(u & 0xffff)) + le16(static_cast<int>(u >> 16));
}

bytes be16(int value) {
    const auto u = static_cast<std::uint16_t>(value);
    return {static_cast<char>(u >> 8), static_cast<char>(u & 0xff)};
}

// The declared size is written as given and never compared with the payload, which lets a seed
// claim more or less than it holds.
bytes chunk_with_size(const bytes& id, std::int64_t declared, const bytes& payload) {
    return id + le32(declared) + payload;
}

// An odd payload gets no pad byte here, so the next chunk then starts at an odd offset.
bytes chunk(const bytes& id, const bytes& payload) {
    return chunk_with_size(id, static_cast<std::int64_t>(payload.size()), payload);
}

// Block size and byte rate are derived from the other fields, so an unusual header stays
// consistent in itself: 2 channels of 16 bits at 44100 Hz give 4 and 176400. The payload is 16
// bytes plus extra.
bytes fmt(int tag, int channels, int rate, int bits, const bytes& extra = {}) {
    const int align = channels * bits / 8;
    return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) +
                             le32(std::int64_t{rate} * align) + le16(align) + le16(bits) + extra);
}

// The size counts "WAVE" (the 4) and the real length of the body, whatever the chunks inside
// declare.
bytes riff(const bytes& body) {
    return "RIFF" + le32(4 + static_cast<std::int64_t>(body.size())) + "WAVE" + body;
}

// count interleaved samples: a sine per channel plus fixed-seed noise, so that
// the encoder sees tones and broadband content.
std::vector<int> signal(std::size_t count, int channels) {
    std::vector<int> samples(count);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        // The unsigned arithmetic wraps, so the sequence is the same on every run and the corpus
        // is reproducible.
        seed = seed * 1103515245u + 12345u;
        // Both values of a stereo pair share one time step: i = 4 and i = 5 give t = 2. channels
        // must not be 0.
        const double t = static_cast<double>(i / static_cast<std::size_t>(channels));
        // In cycles per sample, so the pitch follows the rate in the header: 0.031 is about 1367
        // Hz at 44100 Hz and 992 Hz at 32000 Hz.
        const double freq = i % 2 == 0 ? 0.031 : 0.0071;
        const double noise = static_cast<double>((seed >> 16) & 0x7fff) / 32768.0 - 0.5;
        // The sine reaches 12000 and the noise 2000 either way, so the sum stays within 14000 and
        // fits 16 bits without clipping.
        samples[i] = static_cast<int>(12000.0 * std::sin(2 * pi * freq * t) + 4000.0 * noise);
    }
    return samples;
}

bytes pcm_le(const std::vector<int>& samples) {
    bytes out;
    for (int s : samples) {
        out += le16(s);
    }
    return out;
}

bytes pcm_be(const std::vector<int>& samples) {
    bytes out;
    for (int s : samples) {
        out += be16(s);
    }
    return out;
}

struct seed_writer {
    std::string dir;
    bool ok = true;

    // A failure is reported and clears ok for good, but the caller goes on with the remaining
    // seeds. An existing file of the same name is replaced; the directory itself is not created.
    void put(const std::string& name, int option0, int option1, const bytes& file) {
        const std::string path = dir + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path.c_str());
            ok = false;
            return;
        }
        const bytes all = bytes{static_cast<char>(option0), static_cast<char>(option1)} + file;
        if (std::fwrite(all.data(), 1, all.size(), f) != all.size()) {
            std::perror(path.c_str());
            ok = false;
        }
        std::fclose(f);
    }
};

// Option byte 1 for the bitrate of that index, and "no -b".
constexpr int kbps_32 = 0;
// Indices count from 0 over the fourteen bitrates listed in quaver.h, so 8 is 128 and 13 is 320.
// The table in library_fuzzer.cpp is shifted by one, since it starts with a refused 0.
constexpr int kbps_128 = 8;
constexpr int kbps_320 = 13;
constexpr int default_bitrate = 15;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quaver_fuzz_corpus <directory>\n");
        return 2;
    }
    seed_writer w{argv[1]};
    // A frame and a half, so that both a full and a padded frame are read.
    const std::size_t pairs = 1152 + 576;
    const auto stereo = signal(2 * pairs, 2);
    const auto mono = signal(pairs, 1);

    // Every accepted shape, at a few bitrates and qualities.
    int n = 0;
    for (const int rate : {32000, 44100, 48000}) {
        for (const int channels : {1, 2}) {
            const auto& s = channels == 1 ? mono : stereo;
            // Bitrate and quality advance together with n, so the six shapes do not cover every
            // pairing: 32000 Hz mono (n = 0) and 48000 Hz mono (n = 4) both get 32 kbit/s with -q
            // 0.
            const int option1 =
                std::vector<int>{kbps_32, kbps_128, kbps_320, default_bitrate}[n % 4];
            const int option0 = (n % 4) << 6;  // -q 0, 5, 30, 100 in turn
            w.put("wave_" + std::to_string(channels) + "ch_" + std::to_string(rate), option0,
                  option1, riff(fmt(1, channels, rate, 16) + chunk("data", pcm_le(s))));
            ++n;
        }
    }
    const bytes fmt_stereo = fmt(1, 2, 44100, 16);
    const bytes data_stereo = chunk("data", pcm_le(stereo));
    // The 6 is the length of "quaver" and must change with that text.
    w.put("wave_list_before_data", 0x30, default_bitrate,
          riff(fmt_stereo + chunk("LIST", "INFOISFT" + le32(6) + "quaver") + data_stereo));
    w.put("wave_list_after_data", 0, kbps_128,
          riff(fmt_stereo + data_stereo + chunk("LIST", bytes(100, 'L'))));
    // RIFF pads odd chunks to an even length; here "data" follows the three bytes directly, at
    // offset 47.
    w.put("wave_odd_chunk_no_pad", 0, default_bitrate,
          riff(fmt_stereo + chunk("junk", "abc") + data_stereo));
    // Two zero bytes after the 16 basic ones, an extension length of 0, make the 18.
    w.put("wave_fmt_18", 0, default_bitrate, riff(fmt(1, 2, 44100, 16, le16(0)) + data_stereo));
    // 16 basic bytes, the extension length 22 and 22 filler bytes make 40.
    w.put("wave_fmt_40", 0, default_bitrate,
          riff(fmt(1, 1, 48000, 16, le16(22) + bytes(22, 'x')) + chunk("data", pcm_le(mono))));
    // 6915 bytes are 1728 whole pairs and 3 bytes over: one sample and half of another.
    w.put("wave_data_odd_length", 0, default_bitrate,
          riff(fmt_stereo + chunk("data", pcm_le(stereo) + "abc")));
    w.put("wave_data_size_negative", 0, default_bitrate,
          riff(fmt_stereo + chunk_with_size("data", -8, pcm_le(stereo))));
    // Declares 1048576 bytes where 6912 follow.
    w.put("wave_data_longer_than_file", 0, default_bitrate,
          riff(fmt_stereo + chunk_with_size("data", 1 << 20, pcm_le(stereo))));
    w.put("wave_data_empty", 0, default_bitrate, riff(fmt_stereo + chunk("data", "")));
    w.put("wave_silence", 0, default_bitrate,
          riff(fmt(1, 2, 44100, 16) + chunk("data", bytes(4 * pairs, '\0'))));
    // The sign flips every 16 samples, a 1000 Hz square at 32000 Hz, between the two extremes of
    // 16 bits.
    w.put("wave_full_scale_square", 0, kbps_32,
          riff(fmt(1, 1, 32000, 16) + chunk("data", pcm_le([&] {
                                                std::vector<int> sq(pairs);
                                                for (std::size_t i = 0; i < pairs; ++i) {
                                                    sq[i] = (i / 16) % 2 == 0 ? 32767 : -32768;
                                                }
                                                return sq;
                                            }()))));

    // The same shapes with one sample pair only, so that mutations land in the
    // header rather than in the samples.
    const bytes one_pair = chunk("data", pcm_le({1000, -1000}));
    // In a mono file the same four data bytes are two samples of one channel.
    w.put("short_wave_1ch", 0, default_bitrate, riff(fmt(1, 1, 48000, 16) + one_pair));
    w.put("short_wave_2ch", 0, default_bitrate, riff(fmt_stereo + one_pair));
    w.put("short_wave_list_before_data", 0, default_bitrate,
          riff(fmt_stereo + chunk("LIST", "INFO") + one_pair));
    w.put("short_wave_list_after_data", 0, default_bitrate,
          riff(fmt_stereo + one_pair + chunk("LIST", "INFO")));
    w.put("short_wave_fmt_18", 0, default_bitrate, riff(fmt(1, 2, 32000, 16, le16(0)) + one_pair));
    w.put("short_raw", 0x01, default_bitrate, pcm_le({1000, -1000}));

    // Refused headers.
    w.put("wave_8_bit", 0, default_bitrate, riff(fmt(1, 2, 44100, 8) + data_stereo));
    // fmt() recomputes the block size (6 here) and byte rate, so the channel count is the only odd
    // thing about this header.
    w.put("wave_3_channels", 0, default_bitrate, riff(fmt(1, 3, 44100, 16) + data_stereo));
    w.put("wave_0_channels", 0, default_bitrate, riff(fmt(1, 0, 44100, 16) + data_stereo));
    w.put("wave_rate_0", 0, default_bitrate, riff(fmt(1, 2, 0, 16) + data_stereo));
    w.put("wave_rate_22050", 0, default_bitrate, riff(fmt(1, 2, 22050, 16) + data_stereo));
    w.put("wave_float", 0, default_bitrate, riff(fmt(3, 2, 44100, 32) + data_stereo));
    w.put("wave_list_before_fmt", 0, default_bitrate,
          riff(chunk("LIST", "INFO") + fmt_stereo + data_stereo));
    w.put("wave_no_data_chunk", 0, default_bitrate, riff(fmt_stereo + chunk("LIST", "INFO")));
    // Assembled by hand because riff() always writes "RIFF"; the size of 100 is not the real one.
    w.put("not_riff", 0, default_bitrate, "RIFX" + le32(100) + "WAVE" + fmt_stereo + data_stereo);

    // A canonical header cut at every field boundary.
    const bytes whole = riff(fmt_stereo + data_stereo);
    // The cuts at 3 and 11 fall one byte short of a boundary, 0 leaves an empty input and 44 a
    // full header without samples. The sizes in the header still describe the uncut file.
    for (const std::size_t cut : {0, 3, 4, 8, 11, 12, 16, 20, 22, 24, 28, 32, 34, 36, 40, 44}) {
        w.put("wave_cut_" + std::to_string(cut), 0, default_bitrate, whole.substr(0, cut));
    }

    // Headerless PCM: both byte orders and the -f rates.
    w.put("raw_le_44100", 0x01, default_bitrate, pcm_le(stereo));
    // Among the headerless seeds, bit 1 of option byte 0 is set where pcm_be wrote the samples,
    // and bits 2-3 change with the rate. Keep the option, the byte order and the name in step.
    w.put("raw_be_44100", 0x03, kbps_128, pcm_be(stereo));
    w.put("raw_le_32000", 0x05, kbps_32, pcm_le(stereo));
    w.put("raw_be_48000", 0x0b, kbps_320, pcm_be(stereo));
    w.put("raw_rate_16000", 0x0d, default_bitrate, pcm_le(stereo));
    w.put("raw_odd_length", 0x01, default_bitrate, pcm_le(stereo) + "x");
    w.put("raw_one_byte", 0x01, default_bitrate, "x");
    w.put("raw_empty", 0x01, default_bitrate, "");
    // 14 lies between the last bitrate index, 13, and the 15 that stands for no -b.
    w.put("raw_bitrate_refused", 0x01, 14, pcm_le(stereo));
    w.put("raw_long_form_bitrate", 0x21, 0x10 | kbps_128, pcm_le(stereo));

    // The same through the standard input.
    constexpr int from_stdin = 0x20;
    // This flag belongs to option byte 1, above the four bits of the bitrate index, giving 0x2f
    // here. The same value in option byte 0, as in 0x21 above, is a separate bit.
    w.put("stdin_wave_2ch_44100", 0, from_stdin | default_bitrate, whole);
    w.put("stdin_wave_1ch_48000", 0, from_stdin | kbps_32,
          riff(fmt(1, 1, 48000, 16) + chunk("data", pcm_le(mono))));
    // 36 bytes end right after the fmt chunk, before the data chunk's id.
    w.put("stdin_wave_cut_36", 0, from_stdin | default_bitrate, whole.substr(0, 36));
    w.put("stdin_raw_le", 0x01, from_stdin | default_bitrate, pcm_le(stereo));
    w.put("stdin_raw_be_32000", 0x07, from_stdin | kbps_128, pcm_be(stereo));
    w.put("stdin_raw_empty", 0x01, from_stdin | default_bitrate, "");
    return w.ok ? 0 : 1;
}
