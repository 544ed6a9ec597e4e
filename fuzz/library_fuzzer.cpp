// libFuzzer target for the C API: the first bytes choose a configuration (bad
// values included), the chunk sizes and the input forms, the rest is
// interleaved 16-bit PCM. A refused configuration must come back with the code
// quaver_config_check gives; an accepted one must encode in every chunking and
// every mix of input forms (int16 or float x / 32768, interleaved or planar) to
// exactly the bytes of one whole call into a caller buffer of
// quaver_encode_bound bytes, each write must carry whole frames, and a stream
// of n samples must hold frames_for_samples(n) frames, as its stream info
// says. Anything else (a crash, a sanitizer report, a leak, an error code) is
// a finding.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder/encode_frames.h"
#include "quaver/quaver.h"

namespace {

//   byte 0, bits 0-1: rate 32000, 44100, 48000 or 22050 (refused)
//           bits 2-3: channels 1, 2, 0 or 3 (the last two refused)
//           bit 4: copyright   bit 5: original   bit 6: copyright 2 (refused)
//           bit 7: the chunks go in by the four input forms in turn
//   byte 1: bitrate index 0..15 into the table below (0 and 15 refused)
//   byte 2: quality, byte value - 2 (so -2..253; outside 0..100 refused)
//   bytes 3-6: four chunk sizes in samples per channel, used in turn; a byte
//           b gives b, except 255: 1152 and 254: 0
constexpr std::size_t header_bytes = 7;
constexpr std::array<int, 4> rates = {32000, 44100, 48000, 22050};
constexpr std::array<int, 4> channel_counts = {1, 2, 0, 3};
constexpr std::array<int, 16> bitrates = {0,   32,  40,  48,  56,  64,  80,  96,
                                          112, 128, 160, 192, 224, 256, 320, 384};
// At most 8 frames of stereo audio, so that a case runs quickly.
constexpr std::size_t max_samples = 8 * 1152 * 2;

int append(void* user, const unsigned char* bytes, std::size_t count) {
    auto& out = *static_cast<std::vector<unsigned char>*>(user);
    out.insert(out.end(), bytes, bytes + count);
    return 0;
}

std::size_t frames_in(const std::vector<unsigned char>& s);

// append for a write that must hold whole frames.
int append_whole_frames(void* user, const unsigned char* bytes, std::size_t count) {
    if (frames_in(std::vector<unsigned char>(bytes, bytes + count)) == SIZE_MAX) {
        std::fprintf(stderr, "a write of %zu bytes is not whole frames\n", count);
        std::abort();
    }
    return append(user, bytes, count);
}

[[noreturn]] void finding(const char* what, int code) {
    std::fprintf(stderr, "%s: %d (%s)\n", what, code, quaver_error_string(code));
    std::abort();
}

std::size_t frames_in(const std::vector<unsigned char>& s) {
    // Every frame starts with the 12 sync bits; count the headers by walking lengths.
    std::size_t frames = 0;
    std::size_t at = 0;
    while (at + 4 <= s.size()) {
        if (s[at] != 0xFF || (s[at + 1] & 0xF0) != 0xF0) return SIZE_MAX;
        const int bitrate = bitrates[s[at + 2] >> 4];
        const int rate = std::array<int, 3>{44100, 48000, 32000}[(s[at + 2] >> 2) & 3];
        const int padding = (s[at + 2] >> 1) & 1;
        at += static_cast<std::size_t>(144 * bitrate * 1000 / rate + padding);
        ++frames;
    }
    return at == s.size() ? frames : SIZE_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_bytes) return 0;
    quaver_config c = quaver_config_default();
    c.sample_rate_hz = rates[data[0] & 3];
    c.channels = channel_counts[(data[0] >> 2) & 3];
    c.copyright = (data[0] & 0x40) != 0 ? 2 : (data[0] >> 4) & 1;
    c.original = (data[0] >> 5) & 1;
    c.bitrate_kbps = bitrates[data[1] & 15];
    c.quality = data[2] - 2;
    std::array<std::size_t, 4> chunks{};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::uint8_t b = data[3 + i];
        chunks[i] = b == 255 ? 1152 : b == 254 ? 0 : b;
    }

    quaver_encoder* e = nullptr;
    const int created = quaver_encoder_create(&c, &e);
    if (created != quaver_config_check(&c)) finding("create and check disagree", created);
    if (created != QUAVER_OK) {
        if (e != nullptr) finding("a refused create made an encoder", created);
        return 0;
    }

    const std::size_t channels = static_cast<std::size_t>(c.channels);
    std::vector<std::int16_t> pcm(std::min((size - header_bytes) / 2, max_samples) / channels *
                                  channels);
    if (!pcm.empty()) std::memcpy(pcm.data(), data + header_bytes, pcm.size() * 2);
    const std::size_t samples = pcm.size() / channels;

    // The other input forms of the same samples.
    const bool mixed_forms = (data[0] & 0x80) != 0;
    std::vector<float> interleaved_float(pcm.size());
    std::vector<std::vector<float>> planar_float(channels, std::vector<float>(samples));
    std::vector<std::vector<std::int16_t>> planar(channels, std::vector<std::int16_t>(samples));
    for (std::size_t i = 0; i < samples; ++i) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            const std::int16_t x = pcm[i * channels + ch];
            interleaved_float[i * channels + ch] = x / 32768.0f;
            planar_float[ch][i] = x / 32768.0f;
            planar[ch][i] = x;
        }
    }

    // In the chunks the input chose; a run of zero-size chunks still ends.
    std::vector<unsigned char> chunked;
    std::size_t at = 0;
    for (std::size_t turn = 0; at < samples; ++turn) {
        std::size_t n = std::min(chunks[turn % 4], samples - at);
        if (turn % 4 == 3 && chunks[0] + chunks[1] + chunks[2] + chunks[3] == 0) n = samples - at;
        std::array<const float*, 2> float_rows{};
        std::array<const std::int16_t*, 2> rows{};
        for (std::size_t ch = 0; ch < channels; ++ch) {
            float_rows[ch] = planar_float[ch].data() + at;
            rows[ch] = planar[ch].data() + at;
        }
        int code = QUAVER_OK;
        switch (mixed_forms ? turn % 4 : 0) {
            case 0:
                code = quaver_encode(e, pcm.data() + at * channels, n, append_whole_frames,
                                     &chunked);
                break;
            case 1:
                code = quaver_encode_float(e, interleaved_float.data() + at * channels, n,
                                           append_whole_frames, &chunked);
                break;
            case 2:
                code = quaver_encode_planar_float(e, float_rows.data(), n, append_whole_frames,
                                                  &chunked);
                break;
            default:
                code = quaver_encode_planar(e, rows.data(), n, append_whole_frames, &chunked);
                break;
        }
        if (code != QUAVER_OK) finding("chunked encode", code);
        at += n;
    }
    int code = quaver_encoder_finish(e, append_whole_frames, &chunked);
    if (code != QUAVER_OK) finding("finish", code);
    if (quaver_encoder_finish(e, append, &chunked) != QUAVER_ERROR_FINISHED) {
        finding("second finish", 0);
    }
    quaver_stream_info info{};
    info.struct_size = sizeof info;
    code = quaver_encoder_stream_info(e, &info);
    if (code != QUAVER_OK) finding("stream info", code);
    if (info.samples_in != static_cast<std::int64_t>(samples) || info.finished != 1 ||
        info.frames * 1152 != (info.frames > 0 ? info.delay_samples + info.samples_in +
                                                     info.padding_samples
                                               : 0) ||
        info.padding_samples < 0) {
        finding("stream info does not add up", static_cast<int>(info.frames));
    }
    quaver_encoder_destroy(e);

    // One whole call into a caller buffer of the documented size.
    if (quaver_encoder_create(&c, &e) != QUAVER_OK) finding("second create", 0);
    std::vector<unsigned char> whole(quaver_encode_bound(e, samples));
    std::size_t written = 0;
    code = quaver_encode_to_buffer(e, pcm.data(), samples, whole.data(), whole.size(), &written);
    if (code != QUAVER_OK) finding("whole encode", code);
    std::vector<unsigned char> last(quaver_encode_bound(e, 0));
    std::size_t tail = 0;
    code = quaver_finish_to_buffer(e, last.data(), last.size(), &tail);
    if (code != QUAVER_OK) finding("whole finish", code);
    quaver_encoder_destroy(e);
    whole.resize(written);
    whole.insert(whole.end(), last.begin(), last.begin() + static_cast<long>(tail));

    if (chunked != whole) finding("chunked and whole streams differ", 0);
    const auto expected =
        static_cast<std::size_t>(quaver::frames_for_samples(static_cast<std::int64_t>(samples)));
    if (frames_in(whole) != expected) finding("frame count", static_cast<int>(frames_in(whole)));
    if (static_cast<std::size_t>(info.frames) != expected) finding("stream info frames", 0);
    return 0;
}
