// Test support: real MPEG audio decoders as test tools. libmpg123 and libmad
// decode a byte buffer in process; ffmpeg runs as a child process. Each reports
// the PCM (interleaved signed 16-bit), the frames decoded and every problem the
// decoder signalled, so a test can demand a decode without a single complaint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quaver::support {

struct decoded_audio {
    std::vector<std::int16_t> samples;  // interleaved, `channels` per time step
    int channels = 0;
    int sample_rate_hz = 0;
    int frames = 0;  // frames that produced audio
    // Every error, warning or note the decoder reported, in order, each with the
    // decoder's name and, where known, the frame (0-based).
    std::vector<std::string> problems;

    bool clean() const { return problems.empty(); }
    std::size_t samples_per_channel() const {
        return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// Whether libmpg123 and libmad are linked in. The cross build for 64-bit ARM
// (scripts/cross.sh) has neither: there decode_mpg123, decoded_peak and
// decode_mad fail the test, which must skip (QUAVER_NEEDS_DECODER_LIBRARIES)
// or leave them out; ffmpeg, a program of the host, runs on every build.
bool decoder_libraries_linked();

// At the start of a test that cannot do without libmpg123 or libmad.
#define QUAVER_NEEDS_DECODER_LIBRARIES()                 \
    if (!::quaver::support::decoder_libraries_linked()) \
    GTEST_SKIP() << "needs libmpg123 and libmad in process (built for x86-64 only)"

// libmpg123, with its messages on (verbose, never quiet) and captured from the
// standard error stream, resync disabled (a lost sync is an error, not skipped
// junk), gapless trimming off (frame for frame, 1152 samples each) and 16-bit
// output at the stream's own rate and channels.
decoded_audio decode_mpg123(const std::vector<std::uint8_t>& bytes);

// The largest magnitude of the audio libmpg123 decodes with 32-bit float output,
// full scale 1.0, before any clipping (libmad's fixed point saturates at 8 and
// wraps around in its synthesis); NaN when libmpg123 complains about the stream.
double decoded_peak(const std::vector<std::uint8_t>& bytes);

// libmad, strict: every error mad_frame_decode reports, recoverable or not
// (lost sync, bad main_data_begin, bad part2_3_length, Huffman overrun, ...), is
// a problem; only the end of the buffer is not. Frames with an error produce
// no audio. PCM is rounded from mad_fixed_t and clipped.
decoded_audio decode_mad(const std::vector<std::uint8_t>& bytes);

struct ffmpeg_result {
    int exit_status = -1;  // of the ffmpeg process; -1 when it did not run
    std::string messages;  // its standard error
    decoded_audio audio;   // PCM from its standard output; channels and rate from the
                           // stream's first header; `frames` = whole 1152-sample frames
};

// Runs `ffmpeg -nostdin -hide_banner -v error -xerror <extra> -f mp3 -i <path> -f s16le -`.
// With -xerror any decode error ends ffmpeg with a nonzero status. Each line of
// its messages is also put into audio.problems.
ffmpeg_result decode_ffmpeg_file(const std::string& path,
                                 const std::vector<std::string>& extra_args = {});
// The same for a byte buffer, through a temporary file.
ffmpeg_result decode_ffmpeg(const std::vector<std::uint8_t>& bytes,
                            const std::vector<std::string>& extra_args = {});

}  // namespace quaver::support
