// The C API of include/quaver/quaver.h over the encoder context. Nothing thrown
// inside the encoder crosses these functions: each catches at its boundary,
// ends the encoder and returns a code.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "common/error.h"
#include "common/huffman_tables.h"
#include "encoder/encoder.h"
#include "quaver/quaver.h"

namespace quaver {

namespace {

// The size of quaver_config in version 2.0, the first with struct_size: every
// caller's struct has at least these fields.
constexpr std::size_t first_config_size = offsetof(quaver_config, baseline_vectors) + sizeof(int);
// Its size must tell the fields apart: with no member wider than 4 bytes (and
// all of them 4 bytes wide) there is no padding after the last one.
static_assert(alignof(quaver_config) == 4 && sizeof(quaver_config) % 4 == 0,
              "quaver_config may end in padding");

bool in_table(const auto& table, int value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// The message sits on the caller's stack and its text in a string that may be reused, so a message
// function that wants to keep either must copy it before returning.
void send(const encoder_context& ctx, const quaver_message& m) {
    if (ctx.notes_buffer.fn != nullptr) ctx.notes_buffer.fn(ctx.notes_buffer.user, &m);
}

// Ends the encoder with `code`; a fatal fault's text goes to the message function.
int end_with(encoder_context& ctx, int code, const char* text, fault_placement placement) {
    ctx.notes_buffer.deliver();
    stop_front_half(ctx);
    ctx.ended = true;
    ctx.error_text = text;
    ctx.fault = placement;
    if (code == QUAVER_ERROR_INTERNAL) {
        quaver_message m{};
        m.kind = QUAVER_MESSAGE_FATAL;
        m.frame = ctx.frames_begun;
        m.text = ctx.error_text.c_str();
        send(ctx, m);
    }
    return code;
}

// Runs `work` on the context; every exception becomes a code that ends the encoder.
template <class Work>
int guarded(encoder_context& ctx, Work work) {
    try {
        work();
        ctx.notes_buffer.deliver();
        return QUAVER_OK;
    } catch (const fatal_error& e) {
        return end_with(ctx, QUAVER_ERROR_INTERNAL, e.what(),
                        fault_placement{e.where, e.status, e.abort_process});
    } catch (const output_write_error&) {
        return end_with(ctx, QUAVER_ERROR_WRITE, quaver_error_string(QUAVER_ERROR_WRITE), {});
    } catch (const std::bad_alloc&) {
        return end_with(ctx, QUAVER_ERROR_OUT_OF_MEMORY,
                        quaver_error_string(QUAVER_ERROR_OUT_OF_MEMORY), {});
    }
}

// The state checks every encode and finish call begins with.
int usable(const quaver_encoder* encoder, quaver_write_fn write) {
    // The pointers come first because the later checks read through encoder. Ended is tested
    // before finished: a finish that failed has set both, and the caller then gets
    // QUAVER_ERROR_ENDED.
    if (encoder == nullptr || write == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    if (encoder->ctx->ended) return QUAVER_ERROR_ENDED;
    if (encoder->ctx->finished) return QUAVER_ERROR_FINISHED;
    return QUAVER_OK;
}

// The 16-bit sample of a float one: x * 32768 rounded to nearest, halves to
// even, clipped. Done by hand rather than with the floating-point environment's
// rounding mode, which the caller may have changed.
std::int16_t float_to_sample(float x) {
    const float v = x * 32768.0f;  // exact: a power of two
    if (!(v > -32768.0f)) return v < 0.0f ? std::int16_t{-32768} : std::int16_t{0};  // NaN: 0
    if (v >= 32767.0f) return 32767;
    // |v| < 2^15: floor and the difference are exact in float.
    const float below = std::floor(v);
    const float part = v - below;
    auto r = static_cast<std::int32_t>(below);
    if (part > 0.5f || (part == 0.5f && (r & 1) != 0)) ++r;
    return static_cast<std::int16_t>(r);
}

// Copies samples into the frame being collected and takes each frame
// completed; `copy(ch, from, n, to)` writes samples from .. from + n - 1 of
// channel ch of the call's input to `to`.
template <class Copy>
void take_samples(encoder_context& ctx, std::size_t count, Copy copy) {
    const int channels = ctx.stream.channels;
    std::size_t taken = 0;
    while (count > 0) {
        const std::size_t room = static_cast<std::size_t>(frame_samples_count - ctx.filled);
        const std::size_t n = std::min(room, count);
        const auto at = static_cast<std::size_t>(ctx.filled);
        frame_sample_array& samples = slot_to_fill(ctx).samples;
        for (int ch = 0; ch < channels; ++ch) copy(ch, taken, n, samples[ch].data() + at);
        taken += n;
        count -= n;
        ctx.filled += static_cast<int>(n);
        ctx.samples_in += static_cast<std::int64_t>(n);
        if (ctx.filled == frame_samples_count) {
            if (!ctx.started) start_encoder(ctx);
            ctx.filled = 0;
            take_frame(ctx);
        }
    }
}

// Every `stride`-th value of `from`, n of them, converted by `convert`. With
// the stride a constant the compiler turns the loop into vector shuffles.
template <std::size_t stride, class T, class Convert>
void gather(const T* from, std::size_t n, std::int16_t* to, Convert convert) {
    for (std::size_t i = 0; i < n; ++i) to[i] = convert(from[i * stride]);
}

// The copy of interleaved input of one or two channels.
template <class T, class Convert>
auto interleaved_copy(const T* interleaved, int channels, Convert convert) {
    return [=](int ch, std::size_t from, std::size_t n, std::int16_t* to) {
        const T* first = interleaved + from * static_cast<std::size_t>(channels) +
                         static_cast<std::size_t>(ch);
        if (channels == 2) {
            gather<2>(first, n, to, convert);
        } else {
            gather<1>(first, n, to, convert);
        }
    };
}

// The copy of planar input.
template <class T, class Convert>
auto planar_copy(const T* const* channels, Convert convert) {
    return [=](int ch, std::size_t from, std::size_t n, std::int16_t* to) {
        gather<1>(channels[ch] + from, n, to, convert);
    };
}

// The conversions of each input type, as function objects so that they are
// inlined into the copies.
struct as_is {
    std::int16_t operator()(std::int16_t x) const { return x; }
};
struct from_float {
    std::int16_t operator()(float x) const { return float_to_sample(x); }
};

// The checks and the work of every encode call; `copy` as for take_samples.
template <class Copy>
int encode_with(quaver_encoder* encoder, bool input_missing, std::size_t count,
                quaver_write_fn write, void* user, Copy copy) {
    if (const int state = usable(encoder, write); state != QUAVER_OK) return state;
    if (input_missing && count != 0) return QUAVER_ERROR_NULL_ARGUMENT;
    encoder_context& ctx = *encoder->ctx;
    ctx.output.sink = {write, user};
    return guarded(ctx, [&] { take_samples(ctx, count, copy); });
}

// Whether a planar call lacks an array of one of the encoder's channels.
template <class T>
bool planar_missing(const quaver_encoder* encoder, const T* const* channels) {
    if (channels == nullptr) return true;
    if (encoder == nullptr) return false;
    for (int ch = 0; ch < encoder->ctx->stream.channels; ++ch) {
        if (channels[ch] == nullptr) return true;
    }
    return false;
}

// The last frames: the samples still waiting completed with silence, then
// frames of silence until every sample has passed the encoder's delay into the
// stream, then the frames held back.
void finish_frames(encoder_context& ctx) {
    const std::int64_t frames = frames_for_samples(ctx.samples_in);
    if (frames > ctx.frames_taken && !ctx.started) start_encoder(ctx);
    while (ctx.frames_taken < frames) {
        const auto from = static_cast<std::size_t>(ctx.filled);
        for (auto& channel : slot_to_fill(ctx).samples) {
            std::fill(channel.begin() + static_cast<long>(from), channel.end(), 0);
        }
        ctx.filled = 0;
        take_frame(ctx);
    }
    if (ctx.started) finish_stream(ctx);
}

// Collects the bytes of a *_to_buffer call.
struct buffer_target {
    unsigned char* data;
    std::size_t capacity;
    std::size_t used = 0;
};

int write_to_buffer(void* user, const unsigned char* bytes, std::size_t count) {
    auto& b = *static_cast<buffer_target*>(user);
    // Since used never exceeds capacity, the subtraction cannot wrap, while used + count could. A
    // block is taken whole or refused whole: with capacity 100 and used 90, 11 bytes are refused
    // and used stays 90.
    if (count > b.capacity - b.used) return 1;
    std::memcpy(b.data + b.used, bytes, count);
    b.used += count;
    return 0;
}

// The code of a *_to_buffer call: the refused write of a full buffer is the
// buffer's fault, and the ended encoder's message says so.
int buffer_code(quaver_encoder* encoder, int code) {
    // A write error can only come from a call that passed usable, so encoder is not null below
    // this line; a null encoder leaves here with its own code.
    if (code != QUAVER_ERROR_WRITE) return code;
    encoder->ctx->error_text = quaver_error_string(QUAVER_ERROR_BUFFER_TOO_SMALL);
    return QUAVER_ERROR_BUFFER_TOO_SMALL;
}

// A *_to_buffer call: `call(write, user)` is the encode or finish call that
// writes into the buffer.
template <class Call>
int to_buffer(quaver_encoder* encoder, unsigned char* buffer, std::size_t capacity,
              std::size_t* written, Call call) {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr || written == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    buffer_target target{buffer, capacity};
    const int code = call(write_to_buffer, &target);
    *written = target.used;
    return buffer_code(encoder, code);
}

// The caller's config in this library's layout: the fields past the caller's
// struct_size keep their defaults, and fields past ours must be 0.
int read_config(const quaver_config* config, quaver_config& out) {
    if (config == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    const std::size_t size = config->struct_size;
    if (size < first_config_size) return QUAVER_ERROR_STRUCT_SIZE;
    const auto* from = reinterpret_cast<const unsigned char*>(config);
    for (std::size_t i = sizeof(quaver_config); i < size; ++i) {
        if (from[i] != 0) return QUAVER_ERROR_STRUCT_SIZE;
    }
    quaver_config_init(&out, sizeof out);
    std::memcpy(&out, from, std::min(size, sizeof out));
    out.struct_size = static_cast<std::uint32_t>(sizeof out);
    return QUAVER_OK;
}

}  // namespace

// The text points into pending_, which is cleared right after the call. The clearing also happens
// without a message function, so unheard notes do not pile up.
void note_buffer::deliver() {
    if (pending_.empty()) return;
    quaver_message m{};
    m.kind = QUAVER_MESSAGE_NOTE;
    m.frame = frame;
    m.text = pending_.c_str();
    if (fn != nullptr) fn(user, &m);
    pending_.clear();
}

note_buffer::int_type note_buffer::overflow(int_type c) {
    // An eof argument carries no character to store; not_eof returns a value that the stream takes
    // as success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n') deliver();
    return c;
}

std::streamsize note_buffer::xsputn(const char* s, std::streamsize n) {
    // Going through overflow one character at a time splits a write at its newlines: "a\nb\nc"
    // gives two messages and leaves "c" collected. to_int_type keeps a character of value 0xFF
    // distinct from eof.
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
}

}  // namespace quaver

using quaver::encoder_context;

extern "C" {

int quaver_config_init(quaver_config* config, size_t struct_size) {
    if (config == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    if (struct_size < quaver::first_config_size || struct_size > UINT32_MAX) {
        return QUAVER_ERROR_STRUCT_SIZE;
    }
    quaver_config c{};
    c.struct_size = static_cast<std::uint32_t>(struct_size);
    c.sample_rate_hz = 44100;
    c.channels = 2;
    c.bitrate_kbps = 128;
    c.quality = 0;
    c.copyright = 0;
    c.original = 0;
    c.baseline_vectors = 0;
    c.joint_stereo = 0;
    c.threads = 1;
    // A caller built with a newer header has fields past ours: 0 until it sets them.
    auto* to = reinterpret_cast<unsigned char*>(config);
    std::memcpy(to, &c, std::min(struct_size, sizeof c));
    if (struct_size > sizeof c) std::memset(to + sizeof c, 0, struct_size - sizeof c);
    return QUAVER_OK;
}

int quaver_config_check(const quaver_config* config) {
    quaver_config c{};
    if (const int read = quaver::read_config(config, c); read != QUAVER_OK) return read;
    if (!quaver::in_table(quaver::sampling_table_hz, c.sample_rate_hz)) {
        return QUAVER_ERROR_SAMPLE_RATE;
    }
    if (c.channels != 1 && c.channels != 2) return QUAVER_ERROR_CHANNELS;
    // Index 0 of the table is the free format, which this encoder does not write.
    if (c.bitrate_kbps == 0 || !quaver::in_table(quaver::bitrate_table_kbps, c.bitrate_kbps)) {
        return QUAVER_ERROR_BITRATE;
    }
    if (c.quality < 0 || c.quality > 100) return QUAVER_ERROR_QUALITY;
    if ((c.copyright != 0 && c.copyright != 1) || (c.original != 0 && c.original != 1) ||
        (c.baseline_vectors != 0 && c.baseline_vectors != 1) ||
        (c.joint_stereo != 0 && c.joint_stereo != 1)) {
        return QUAVER_ERROR_FLAG;
    }
    // 0 is what a struct filled by a library without the field holds: one thread.
    if (c.threads < 0 || c.threads > 2) return QUAVER_ERROR_THREADS;
    return QUAVER_OK;
}

int quaver_encoder_create(const quaver_config* config, quaver_encoder** out) {
    if (out == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    *out = nullptr;
    const int checked = quaver_config_check(config);
    if (checked != QUAVER_OK) return checked;
    try {
        auto encoder = std::make_unique<quaver_encoder>();
        encoder->ctx = std::make_unique<encoder_context>();
        quaver::read_config(config, encoder->ctx->config);
        quaver::derive_stream_params(encoder->ctx->config, encoder->ctx->stream);
        *out = encoder.release();
    } catch (const std::bad_alloc&) {
        return QUAVER_ERROR_OUT_OF_MEMORY;
    }
    return QUAVER_OK;
}

// Deleting null does nothing. No finish happens here: quaver_encoder_finish must come first if the
// end of the stream is wanted.
void quaver_encoder_destroy(quaver_encoder* encoder) { delete encoder; }

int quaver_encode(quaver_encoder* encoder, const int16_t* interleaved, size_t samples_per_channel,
                  quaver_write_fn write, void* user) {
    const int channels = encoder != nullptr ? encoder->ctx->stream.channels : 0;
    return quaver::encode_with(encoder, interleaved == nullptr, samples_per_channel, write, user,
                               quaver::interleaved_copy(interleaved, channels, quaver::as_is{}));
}

int quaver_encode_float(quaver_encoder* encoder, const float* interleaved,
                        size_t samples_per_channel, quaver_write_fn write, void* user) {
    const int channels = encoder != nullptr ? encoder->ctx->stream.channels : 0;
    return quaver::encode_with(
        encoder, interleaved == nullptr, samples_per_channel, write, user,
        quaver::interleaved_copy(interleaved, channels, quaver::from_float{}));
}

int quaver_encode_planar_float(quaver_encoder* encoder, const float* const* channels,
                               size_t samples_per_channel, quaver_write_fn write, void* user) {
    return quaver::encode_with(encoder, quaver::planar_missing(encoder, channels),
                               samples_per_channel, write, user,
                               quaver::planar_copy(channels, quaver::from_float{}));
}

int quaver_encode_planar(quaver_encoder* encoder, const int16_t* const* channels,
                         size_t samples_per_channel, quaver_write_fn write, void* user) {
    return quaver::encode_with(encoder, quaver::planar_missing(encoder, channels),
                               samples_per_channel, write, user,
                               quaver::planar_copy(channels, quaver::as_is{}));
}

int quaver_encoder_finish(quaver_encoder* encoder, quaver_write_fn write, void* user) {
    if (const int state = quaver::usable(encoder, write); state != QUAVER_OK) return state;
    encoder_context& ctx = *encoder->ctx;
    ctx.output.sink = {write, user};
    // Set before the work, so a finish that fails part way cannot be started a second time.
    ctx.finished = true;
    return quaver::guarded(ctx, [&] { quaver::finish_frames(ctx); });
}

size_t quaver_encode_bound(const quaver_encoder* encoder, size_t samples_per_channel) {
    if (encoder == nullptr) return 0;
    // Frames the call can complete, those the formatter may still hold back
    // (their main data lies within main_data_begin's 511 bytes) and the bit
    // writer's buffer of 4096 bytes. With two threads a call codes no more
    // frames than it completes (the back half stays a fixed count behind);
    // the finish codes up to frames_ahead (3) more, besides the up to 3 that
    // carry the last samples through the delay: 6 frames, within the 8 of the
    // slack. A count no caller can hold saturates rather than wrapping round
    // to a small bound.
    constexpr size_t slack = 8 * QUAVER_MAX_FRAME_BYTES + 8192;
    // Samples already waiting can complete one frame more than this quotient: with 1151 waiting, 2
    // new samples give 0 here yet complete a frame. The slack has room for it.
    const size_t frames = samples_per_channel / quaver::frame_samples_count;
    constexpr size_t most = std::numeric_limits<size_t>::max();
    if (frames > (most - slack) / QUAVER_MAX_FRAME_BYTES) return most;
    return frames * QUAVER_MAX_FRAME_BYTES + slack;
}

int quaver_encode_to_buffer(quaver_encoder* encoder, const int16_t* interleaved,
                            size_t samples_per_channel, unsigned char* buffer, size_t capacity,
                            size_t* written) {
    return quaver::to_buffer(encoder, buffer, capacity, written, [&](quaver_write_fn w, void* u) {
        return quaver_encode(encoder, interleaved, samples_per_channel, w, u);
    });
}

int quaver_encode_float_to_buffer(quaver_encoder* encoder, const float* interleaved,
                                  size_t samples_per_channel, unsigned char* buffer,
                                  size_t capacity, size_t* written) {
    return quaver::to_buffer(encoder, buffer, capacity, written, [&](quaver_write_fn w, void* u) {
        return quaver_encode_float(encoder, interleaved, samples_per_channel, w, u);
    });
}

int quaver_encode_planar_float_to_buffer(quaver_encoder* encoder, const float* const* channels,
                                         size_t samples_per_channel, unsigned char* buffer,
                                         size_t capacity, size_t* written) {
    return quaver::to_buffer(encoder, buffer, capacity, written, [&](quaver_write_fn w, void* u) {
        return quaver_encode_planar_float(encoder, channels, samples_per_channel, w, u);
    });
}

int quaver_finish_to_buffer(quaver_encoder* encoder, unsigned char* buffer, size_t capacity,
                            size_t* written) {
    return quaver::to_buffer(encoder, buffer, capacity, written, [&](quaver_write_fn w, void* u) {
        return quaver_encoder_finish(encoder, w, u);
    });
}

int quaver_encoder_stream_info(const quaver_encoder* encoder, quaver_stream_info* out) {
    if (encoder == nullptr || out == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    if (out->struct_size < sizeof(quaver_stream_info)) return QUAVER_ERROR_STRUCT_SIZE;
    const encoder_context& ctx = *encoder->ctx;
    quaver_stream_info info{};
    info.struct_size = out->struct_size;
    info.samples_in = ctx.samples_in;
    info.frames = ctx.frames_begun;
    info.delay_samples = quaver::encoder_delay_samples;
    info.samples_per_frame = quaver::frame_samples_count;
    info.finished = ctx.finished && !ctx.ended ? 1 : 0;
    if (info.finished != 0 && info.frames > 0) {
        info.padding_samples =
            info.frames * quaver::frame_samples_count - info.delay_samples - info.samples_in;
    }
    // Fields a newer header may add after ours stay as the caller left them.
    std::memcpy(out, &info, sizeof info);
    return QUAVER_OK;
}

// Allowed in any state, even after an error. A null fn turns messages off; user is kept as a bare
// pointer and must outlive its registration.
int quaver_encoder_set_messages(quaver_encoder* encoder, quaver_message_fn fn, void* user) {
    if (encoder == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    encoder->ctx->notes_buffer.fn = fn;
    encoder->ctx->notes_buffer.user = user;
    return QUAVER_OK;
}

const char* quaver_encoder_message(const quaver_encoder* encoder) {
    if (encoder == nullptr) return "";
    // The pointer leads into the encoder's own string, so it is lost when the encoder is
    // destroyed. The text stays empty until an error ends the encoder; a call rejected for its
    // arguments does not set it.
    return encoder->ctx->error_text.c_str();
}

const char* quaver_error_string(int code) {
    switch (code) {
        case QUAVER_OK:
            return "no error";
        case QUAVER_ERROR_NULL_ARGUMENT:
            return "a required pointer argument is NULL";
        case QUAVER_ERROR_SAMPLE_RATE:
            return "sample rate is not 32000, 44100 or 48000 Hz";
        case QUAVER_ERROR_CHANNELS:
            return "channel count is not 1 or 2";
        case QUAVER_ERROR_BITRATE:
            return "bitrate is not one of the Layer III bitrates (32..320 kbit/s)";
        case QUAVER_ERROR_QUALITY:
            return "quality is outside 0..100";
        case QUAVER_ERROR_FLAG:
            return "copyright, original, baseline_vectors or joint_stereo is not 0 or 1";
        case QUAVER_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        case QUAVER_ERROR_WRITE:
            return "the write function refused the bytes";
        case QUAVER_ERROR_BUFFER_TOO_SMALL:
            return "the output buffer is too small";
        case QUAVER_ERROR_FINISHED:
            return "the encoder is finished";
        case QUAVER_ERROR_INTERNAL:
            return "a consistency check inside the encoder failed";
        case QUAVER_ERROR_ENDED:
            return "an earlier error ended the encoder";
        case QUAVER_ERROR_STRUCT_SIZE:
            return "the struct_size of a struct is one this library cannot take";
        case QUAVER_ERROR_THREADS:
            return "threads is not 0 or 1 (one thread) or 2";
        default:
            return "unknown error code";
    }
}

const char* quaver_version_string(void) { return QUAVER_VERSION_STRING; }

int quaver_version_number(void) {
    // Two decimal digits each for minor and patch: 2, 5 and 7 give 20507. Numbers compare in
    // version order as long as both stay below 100.
    return QUAVER_VERSION_MAJOR * 10000 + QUAVER_VERSION_MINOR * 100 + QUAVER_VERSION_PATCH;
}

}  // extern "C"
