// Test support: libmpg123 and libmad in process, ffmpeg as a child process.
// A build without the two libraries (QUAVER_DECODER_LIBRARIES=OFF: the cross
// build for 64-bit ARM) keeps ffmpeg only.
#include "support/decoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#if QUAVER_DECODER_LIBRARIES
#include <mad.h>
#include <mpg123.h>
#else
#include <gtest/gtest.h>
#endif
#include <sstream>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/frames.h"
#include "support/signals.h"

namespace quaver::support {
namespace {

// Blank lines are dropped and a trailing carriage return is cut, so "a\r\n\r\nb" gives "a" and
// "b". The callers turn the entries into problems, and an empty line would make a clean decode
// look faulty.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

#if QUAVER_DECODER_LIBRARIES
// Sends file descriptor 2 into a temporary file for the capture's lifetime;
// libmpg123 prints its errors, warnings and notes there.
class stderr_capture {
public:
    // The flush comes first so that text already buffered still reaches the real standard error
    // instead of being taken for a decoder message. If the temporary file or the duplicate cannot
    // be made, descriptor 2 stays where it was.
    stderr_capture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        if (file_ && saved_ >= 0) dup2(fileno(file_), 2);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    ~stderr_capture() { restore(); }

    // Ends the redirection before reading, because the flush in restore() is what moves the last
    // buffered messages into the file. The file is closed here, so a second call returns an empty
    // string.
    std::string finish() {
        restore();
        std::string text;
        if (!file_) return text;
        std::rewind(file_);
        std::array<char, 4096> chunk{};
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file_)) > 0;) {
            text.append(chunk.data(), n);
        }
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    // Runs from finish() and again from the destructor; saved_ at -1 marks the work as done and
    // makes the second run a no-op. The flush must precede dup2, or buffered decoder text would
    // land on the real standard error.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Borrows the bytes, which must outlive the open handle. position stays between 0 and the size;
// memory_read relies on that for its unsigned subtraction.
struct memory_reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t position;
};

// Hands out at most what is left: with 100 bytes left, a request for 4096 gets 100. At the end it
// returns 0, which libmpg123 takes as the end of the stream.
mpg123_ssize_t memory_read(void* handle, void* out, std::size_t count) {
    auto* r = static_cast<memory_reader*>(handle);
    const std::size_t left = r->bytes->size() - r->position;
    const std::size_t n = count < left ? count : left;
    std::copy_n(r->bytes->data() + r->position, n, static_cast<std::uint8_t*>(out));
    r->position += n;
    return static_cast<mpg123_ssize_t>(n);
}

// A target equal to the size is allowed and makes the next read return 0. A target outside the
// buffer returns -1 and leaves the position unchanged.
off_t memory_seek(void* handle, off_t offset, int whence) {
    auto* r = static_cast<memory_reader*>(handle);
    const off_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off_t>(r->position)
                                            : static_cast<off_t>(r->bytes->size());
    const off_t target = base + offset;
    if (target < 0 || target > static_cast<off_t>(r->bytes->size())) return -1;
    r->position = static_cast<std::size_t>(target);
    return target;
}

// With a handle the text describes the handle's own last error and code is ignored; code matters
// when no handle could be created.
std::string mpg123_error_text(mpg123_handle* mh, int code) {
    return std::string("mpg123: ") + (mh ? mpg123_strerror(mh) : mpg123_plain_strerror(code));
}

// Frames of 16-bit output into out.samples; with float output only the peak.
void decode_mpg123_frames(mpg123_handle* mh, decoded_audio& out, double* peak) {
    for (;;) {
        off_t frame_number = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        const int result = mpg123_decode_frame(mh, &frame_number, &audio, &bytes);
        // A format announcement carries no audio. It sets the rate and channels, and the loop then
        // asks again for the frame itself, so it does not count in out.frames.
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            out.sample_rate_hz = static_cast<int>(rate);
            out.channels = channels;
            if (encoding != (peak ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16))
                out.problems.push_back("mpg123: not the output format asked for");
            continue;
        }
        if (result == MPG123_DONE) return;
        if (result != MPG123_OK) {
            // out.frames counts the frames already delivered, so it is also the 0-based index of
            // the one that failed: after 5 good frames the message says frame 5.
            out.problems.push_back(mpg123_error_text(mh, result) + " (frame " +
                                   std::to_string(out.frames) + ")");
            return;
        }
        if (bytes == 0) continue;
        if (peak) {
            const auto* pcm = reinterpret_cast<const float*>(audio);
            for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
                *peak = std::max(*peak, static_cast<double>(std::fabs(pcm[i])));
            }
        } else {
            const auto* pcm = reinterpret_cast<const std::int16_t*>(audio);
            // bytes is a byte count, not a sample count: a stereo frame of 1152 steps is 4608
            // bytes and adds 2304 interleaved values.
            out.samples.insert(out.samples.end(), pcm, pcm + bytes / sizeof(std::int16_t));
        }
        ++out.frames;
    }
}

// One 16-bit step is 1 << 13 with libmad's 28 fraction bits, so the added 1 << 12 is half a step.
// Clipping follows the rounding, since rounding can itself push a sample up to full scale:
// MAD_F_ONE - 1 shifts down to 32767, -MAD_F_ONE to -32768, and one half to 16384.
std::int16_t mad_to_int16(mad_fixed_t sample) {
    sample += 1L << (MAD_F_FRACBITS - 16);  // round to nearest
    if (sample >= MAD_F_ONE) sample = MAD_F_ONE - 1;
    if (sample < -MAD_F_ONE) sample = -MAD_F_ONE;
    return static_cast<std::int16_t>(sample >> (MAD_F_FRACBITS + 1 - 16));
}

#endif

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there. It is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

bool decoder_libraries_linked() { return QUAVER_DECODER_LIBRARIES != 0; }

#if QUAVER_DECODER_LIBRARIES
namespace {

// Shared by both libmpg123 entry points: a null peak selects 16-bit samples, a non-null one
// selects float output and leaves out.samples empty. The capture starts before the handle exists,
// so messages from its creation are collected too.
decoded_audio run_mpg123(const std::vector<std::uint8_t>& bytes, double* peak) {
    decoded_audio out;
    stderr_capture capture;
    int error = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &error);
    if (!mh) {
        capture.finish();
        out.problems.push_back(mpg123_error_text(nullptr, error));
        return out;
    }
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_NO_RESYNC, 0);
    // Clears the accepted formats so that the loop below can allow one encoding at the library's
    // rates. Otherwise libmpg123 could pick another encoding, and decode_mpg123_frames would read
    // the bytes as the wrong type.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO,
                      peak ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16);
    }
    // Verbose from here on: the notes of the format set-up above are not about the stream.
    mpg123_param(mh, MPG123_VERBOSE, 3, 0);
    memory_reader reader{&bytes, 0};
    // No cleanup callback is needed, because the reader lives on this stack frame and stays valid
    // until the handle is closed and deleted.
    mpg123_replace_reader_handle(mh, memory_read, memory_seek, nullptr);
    if (mpg123_open_handle(mh, &reader) != MPG123_OK) {
        out.problems.push_back(mpg123_error_text(mh, MPG123_ERR));
    } else {
        decode_mpg123_frames(mh, out, peak);
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    // The capture is read after close and delete so that their messages count as well. These lines
    // therefore follow the problems recorded during decoding, whatever their order in the stream.
    for (const std::string& line : split_lines(capture.finish())) {
        out.problems.push_back("mpg123: " + line);
    }
    return out;
}

}  // namespace

decoded_audio decode_mpg123(const std::vector<std::uint8_t>& bytes) {
    return run_mpg123(bytes, nullptr);
}

// NaN makes ordinary comparisons false, so a test that checks the peak against a limit fails on a
// faulty stream instead of accepting a partial peak.
double decoded_peak(const std::vector<std::uint8_t>& bytes) {
    double peak = 0.0;
    const decoded_audio d = run_mpg123(bytes, &peak);
    return d.clean() ? peak : std::nan("");
}

decoded_audio decode_mad(const std::vector<std::uint8_t>& bytes) {
    decoded_audio out;
    // libmad reads up to MAD_BUFFER_GUARD bytes past the last frame.
    std::vector<std::uint8_t> buffer(bytes);
    // The zero padding lets the last frame decode. The end checks below compare with bytes.size(),
    // not buffer.size(), so the padding is not reported as undecoded data.
    buffer.resize(bytes.size() + MAD_BUFFER_GUARD, 0);

    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, buffer.data(), buffer.size());
    int frame_index = 0;  // every frame whose header was read, decoded or not
    for (;;) {
        if (mad_frame_decode(&frame, &stream) == -1) {
            if (stream.error == MAD_ERROR_BUFLEN) {
                // The end of the buffer; bytes before it that were not decoded are a
                // cut-off last frame.
                const std::uint8_t* end = buffer.data() + bytes.size();
                // this_frame marks where the unfinished frame begins. If it starts at byte 4170 of
                // a 4300-byte stream, 130 bytes are reported as not decoded.
                if (stream.this_frame < end) {
                    out.problems.push_back("libmad: the stream ends inside a frame, " +
                                           std::to_string(end - stream.this_frame) +
                                           " bytes not decoded (frame " +
                                           std::to_string(frame_index) + ")");
                }
                break;
            }
            // The search for a next header that runs into the guard bytes is the end too.
            if (stream.error == MAD_ERROR_LOSTSYNC &&
                stream.this_frame >= buffer.data() + bytes.size()) {
                break;
            }
            // A lost sync means that no header was found, so it does not use up a frame number.
            // Other errors reaching this point belong to a frame, and the index must advance to
            // keep later messages on the right one.
            const bool header_read = stream.error != MAD_ERROR_LOSTSYNC;
            out.problems.push_back("libmad: " + std::string(mad_stream_errorstr(&stream)) +
                                   " (frame " + std::to_string(frame_index) + ")");
            if (header_read) ++frame_index;
            // After a recoverable error the next call moves on through the stream; after an
            // unrecoverable one the loop could make no progress.
            if (!MAD_RECOVERABLE(stream.error)) break;
            continue;
        }
        ++frame_index;
        mad_synth_frame(&synth, &frame);
        const int channels = synth.pcm.channels;
        // Tests out.frames rather than frame_index, because the first frames may have failed and
        // the format has to come from the first one that decoded.
        if (out.frames == 0) {
            out.channels = channels;
            out.sample_rate_hz = static_cast<int>(synth.pcm.samplerate);
        } else if (channels != out.channels) {
            out.problems.push_back("libmad: channel count changed (frame " +
                                   std::to_string(frame_index - 1) + ")");
        }
        // libmad keeps a separate array per channel; the inner loop over channels interleaves them
        // as left, right, left, right.
        for (unsigned i = 0; i < synth.pcm.length; ++i) {
            for (int ch = 0; ch < channels; ++ch) {
                out.samples.push_back(mad_to_int16(synth.pcm.samples[ch][i]));
            }
        }
        ++out.frames;
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return out;
}

#else
namespace {

// Fails the running test and also returns a problem, so clean() is false even if the caller goes
// on with the result.
decoded_audio missing(const char* library) {
    decoded_audio out;
    out.problems.push_back(std::string(library) + " is not linked into this build");
    ADD_FAILURE() << library << " is not linked into this build: the test must skip "
                  << "(QUAVER_NEEDS_DECODER_LIBRARIES) or ask decoder_libraries_linked()";
    return out;
}

}  // namespace

decoded_audio decode_mpg123(const std::vector<std::uint8_t>&) { return missing("libmpg123"); }

double decoded_peak(const std::vector<std::uint8_t>&) {
    missing("libmpg123");
    return std::nan("");
}

decoded_audio decode_mad(const std::vector<std::uint8_t>&) { return missing("libmad"); }
#endif

// PCM comes through the pipe while messages go to a file, so the two cannot mix. The extra
// arguments stand before -i, where ffmpeg applies them to the input.
ffmpeg_result decode_ffmpeg_file(const std::string& path,
                                 const std::vector<std::string>& extra_args) {
    ffmpeg_result result;
    temp_file messages(".log");
    std::string command = "ffmpeg -nostdin -hide_banner -v error -xerror";
    for (const std::string& a : extra_args) command += " " + shell_quote(a);
    command += " -f mp3 -i " + shell_quote(path) + " -f s16le - 2> " + shell_quote(messages.path());
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        result.audio.problems.push_back("ffmpeg: could not start");
        return result;
    }
    std::vector<std::uint8_t> pcm;
    std::array<std::uint8_t, 65536> chunk{};
    // The pipe is read to its end before pclose, since ffmpeg would block on a full pipe and could
    // not exit normally.
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const int status = pclose(pipe);
    // A process ended by a signal has no exit code and gives -1. The command runs through a shell,
    // so an ffmpeg that is not installed shows up as status 127, not as a failed popen.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<std::uint8_t> text = read_file(messages.path());
    result.messages.assign(text.begin(), text.end());

    decoded_audio& audio = result.audio;
    audio.samples.resize(pcm.size() / 2);
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives 65535, which
        // becomes -1 as a signed value. An odd last byte is dropped by the division above.
        audio.samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    }
    frame_header first;
    // Raw PCM does not carry its format, so it is taken from the input's first header. Without a
    // valid header there, channels, rate and frames stay 0. The channels must be set before
    // samples_per_channel() is used.
    if (parse_frame_header(read_file(path), 0, first)) {
        audio.channels = first.channels;
        audio.sample_rate_hz = first.sample_rate_hz;
        audio.frames = static_cast<int>(audio.samples_per_channel() / 1152);
    }
    for (const std::string& line : split_lines(result.messages)) {
        audio.problems.push_back("ffmpeg: " + line);
    }
    // Reported separately, so a run that fails without printing a message is still not clean.
    if (result.exit_status != 0) {
        audio.problems.push_back("ffmpeg: exit status " + std::to_string(result.exit_status));
    }
    return result;
}

// The temporary file object has to stay in scope until the decode returns, because ffmpeg opens it
// by path.
ffmpeg_result decode_ffmpeg(const std::vector<std::uint8_t>& bytes,
                            const std::vector<std::string>& extra_args) {
    temp_file file(".mp3");
    write_file(file.path(), bytes);
    return decode_ffmpeg_file(file.path(), extra_args);
}

}  // namespace quaver::support
