// Writes the demo signal: a C major chord in stereo (C4 and G4 on the left,
// E4 and C5 on the right, all four softly in both), 16-bit PCM at 44.1 kHz,
// as a canonical RIFF WAVE file.
//
//   quaver_demo_wav <out.wav> [seconds]      (default 5 seconds, at most 600)
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int sample_rate = 44100;
constexpr int channels = 2;
constexpr double pi = 3.14159265358979;

void put_le16(std::vector<unsigned char>& bytes, int value) {
    const auto u = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<unsigned char>(u & 0xff));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
}

void put_le32(std::vector<unsigned char>& bytes, std::uint32_t value) {
    put_le16(bytes, static_cast<int>(value & 0xffff));
    put_le16(bytes, static_cast<int>(value >> 16));
}

void put_tag(std::vector<unsigned char>& bytes, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<unsigned char>(tag[i]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quaver_demo_wav <out.wav> [seconds]\n");
        return 2;
    }
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 5;
    if (seconds < 1 || seconds > 600) {
        std::fprintf(stderr, "quaver_demo_wav: seconds must be 1..600\n");
        return 2;
    }
    const auto frames = static_cast<std::uint32_t>(seconds * sample_rate);
    const std::uint32_t data_bytes = frames * channels * 2;

    std::vector<unsigned char> bytes;
    bytes.reserve(44 + data_bytes);
    put_tag(bytes, "RIFF");
    put_le32(bytes, 36 + data_bytes);
    put_tag(bytes, "WAVE");
    put_tag(bytes, "fmt ");
    put_le32(bytes, 16);
    put_le16(bytes, 1);  // PCM
    put_le16(bytes, channels);
    put_le32(bytes, sample_rate);
    put_le32(bytes, sample_rate * channels * 2);
    put_le16(bytes, channels * 2);
    put_le16(bytes, 16);
    put_tag(bytes, "data");
    put_le32(bytes, data_bytes);

    // Equal-tempered C4, E4, G4, C5 and their gains on the left and right.
    constexpr std::array<double, 4> hz = {261.6256, 329.6276, 391.9954, 523.2511};
    constexpr std::array<double, 4> left = {0.30, 0.08, 0.25, 0.08};
    constexpr std::array<double, 4> right = {0.08, 0.30, 0.08, 0.22};
    const double fade = 0.05 * sample_rate;  // 50 ms in and out, so the ends do not click
    for (std::uint32_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / sample_rate;
        const double edge = std::fmin(static_cast<double>(n), static_cast<double>(frames - 1 - n));
        const double envelope = edge < fade ? edge / fade : 1.0;
        double l = 0.0;
        double r = 0.0;
        for (std::size_t k = 0; k < hz.size(); ++k) {
            const double s = std::sin(2.0 * pi * hz[k] * t);
            l += left[k] * s;
            r += right[k] * s;
        }
        put_le16(bytes, static_cast<int>(std::lround(32767.0 * 0.8 * envelope * l)));
        put_le16(bytes, static_cast<int>(std::lround(32767.0 * 0.8 * envelope * r)));
    }

    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "quaver_demo_wav: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "quaver_demo_wav: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
