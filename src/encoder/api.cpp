// The C API of include/quaver/quaver.h over the encoder context. Nothing thrown
// inside the encoder crosses these functions: each catches at its boundary,
// ends the encoder and returns a code.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/error.h"
#include "common/huffman_tables.h"
#include "encoder/encoder.h"
#include "quaver/quaver.h"

namespace quaver {

namespace {

bool in_table(const auto& table, int value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

void send(const encoder_context& ctx, const quaver_message& m) {
    if (ctx.notes_buffer.fn != nullptr) ctx.notes_buffer.fn(ctx.notes_buffer.user, &m);
}

// Ends the encoder with `code`; a fatal fault's text goes to the message function.
int end_with(encoder_context& ctx, int code, const char* text, bool to_stderr, int status,
             bool abort_process) {
    ctx.notes_buffer.deliver();
    ctx.ended = true;
    ctx.error_text = text;
    if (code == QUAVER_ERROR_INTERNAL) {
        quaver_message m{};
        m.kind = QUAVER_MESSAGE_FATAL;
        m.frame = ctx.frames_begun;
        m.text = ctx.error_text.c_str();
        m.to_stderr = to_stderr ? 1 : 0;
        m.exit_status = status;
        m.abort_process = abort_process ? 1 : 0;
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
        return end_with(ctx, QUAVER_ERROR_INTERNAL, e.what(), e.where == console_stream::err,
                        e.status, e.abort_process);
    } catch (const output_write_error&) {
        return end_with(ctx, QUAVER_ERROR_WRITE, quaver_error_string(QUAVER_ERROR_WRITE), true, 0,
                        false);
    } catch (const std::bad_alloc&) {
        return end_with(ctx, QUAVER_ERROR_OUT_OF_MEMORY,
                        quaver_error_string(QUAVER_ERROR_OUT_OF_MEMORY), true, 0, false);
    }
}

// The state checks every encode and finish call begins with.
int usable(const quaver_encoder* encoder, quaver_write_fn write) {
    if (encoder == nullptr || write == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    if (encoder->ctx->ended) return QUAVER_ERROR_ENDED;
    if (encoder->ctx->finished) return QUAVER_ERROR_FINISHED;
    return QUAVER_OK;
}

void begin_frame(encoder_context& ctx) {
    ++ctx.frames_begun;
    ctx.notes_buffer.frame = ctx.frames_begun;
    quaver_message m{};
    m.kind = QUAVER_MESSAGE_FRAME;
    m.frame = ctx.frames_begun;
    m.text = "";
    send(ctx, m);
}

// Copies samples into the frame being collected and encodes each frame completed.
void take_samples(encoder_context& ctx, const std::int16_t* interleaved, std::size_t count) {
    const int channels = ctx.stream.channels;
    while (count > 0) {
        const std::size_t room = static_cast<std::size_t>(frame_samples_count - ctx.filled);
        const std::size_t n = std::min(room, count);
        const auto at = static_cast<std::size_t>(ctx.filled);
        if (channels == 2) {
            for (std::size_t i = 0; i < n; ++i) {
                ctx.frame_samples[0][at + i] = interleaved[2 * i];
                ctx.frame_samples[1][at + i] = interleaved[2 * i + 1];
            }
        } else {
            std::copy_n(interleaved, n, ctx.frame_samples[0].begin() + static_cast<long>(at));
        }
        interleaved += n * static_cast<std::size_t>(channels);
        count -= n;
        ctx.filled += static_cast<int>(n);
        ctx.samples_in += static_cast<std::int64_t>(n);
        if (ctx.filled == frame_samples_count) {
            if (!ctx.started) start_encoder(ctx);
            begin_frame(ctx);
            encode_frame(ctx);
            ctx.filled = 0;
        }
    }
}

// The last frames: the samples still waiting completed with silence, then
// frames of silence until every sample has passed the encoder's delay into the
// stream, then the frames held back.
void finish_frames(encoder_context& ctx) {
    const std::int64_t frames = frames_for_samples(ctx.samples_in);
    if (frames > ctx.frames_begun && !ctx.started) start_encoder(ctx);
    while (ctx.frames_begun < frames) {
        const auto from = static_cast<std::size_t>(ctx.filled);
        for (auto& channel : ctx.frame_samples) {
            std::fill(channel.begin() + static_cast<long>(from), channel.end(), 0);
        }
        ctx.filled = 0;
        begin_frame(ctx);
        encode_frame(ctx);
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
    if (count > b.capacity - b.used) return 1;
    std::memcpy(b.data + b.used, bytes, count);
    b.used += count;
    return 0;
}

// The code of a *_to_buffer call: the refused write of a full buffer is the
// buffer's fault, and the ended encoder's message says so.
int buffer_code(quaver_encoder* encoder, int code) {
    if (code != QUAVER_ERROR_WRITE) return code;
    encoder->ctx->error_text = quaver_error_string(QUAVER_ERROR_BUFFER_TOO_SMALL);
    return QUAVER_ERROR_BUFFER_TOO_SMALL;
}

}  // namespace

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
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n') deliver();
    return c;
}

std::streamsize note_buffer::xsputn(const char* s, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
}

}  // namespace quaver

using quaver::encoder_context;

extern "C" {

quaver_config quaver_config_default(void) {
    quaver_config c{};
    c.sample_rate_hz = 44100;
    c.channels = 2;
    c.bitrate_kbps = 128;
    c.quality = 0;
    c.copyright = 0;
    c.original = 0;
    c.baseline_vectors = 0;
    c.joint_stereo = 0;
    return c;
}

int quaver_config_check(const quaver_config* config) {
    if (config == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    if (!quaver::in_table(quaver::sampling_table_hz, config->sample_rate_hz)) {
        return QUAVER_ERROR_SAMPLE_RATE;
    }
    if (config->channels != 1 && config->channels != 2) return QUAVER_ERROR_CHANNELS;
    // Index 0 of the table is the free format, which this encoder does not write.
    if (config->bitrate_kbps == 0 ||
        !quaver::in_table(quaver::bitrate_table_kbps, config->bitrate_kbps)) {
        return QUAVER_ERROR_BITRATE;
    }
    if (config->quality < 0 || config->quality > 100) return QUAVER_ERROR_QUALITY;
    if ((config->copyright != 0 && config->copyright != 1) ||
        (config->original != 0 && config->original != 1) ||
        (config->baseline_vectors != 0 && config->baseline_vectors != 1) ||
        (config->joint_stereo != 0 && config->joint_stereo != 1)) {
        return QUAVER_ERROR_FLAG;
    }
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
        encoder->ctx->config = *config;
        quaver::derive_stream_params(*config, encoder->ctx->stream);
        *out = encoder.release();
    } catch (const std::bad_alloc&) {
        return QUAVER_ERROR_OUT_OF_MEMORY;
    }
    return QUAVER_OK;
}

void quaver_encoder_destroy(quaver_encoder* encoder) { delete encoder; }

int quaver_encode(quaver_encoder* encoder, const int16_t* interleaved, size_t samples_per_channel,
                  quaver_write_fn write, void* user) {
    if (const int state = quaver::usable(encoder, write); state != QUAVER_OK) return state;
    if (interleaved == nullptr && samples_per_channel != 0) return QUAVER_ERROR_NULL_ARGUMENT;
    encoder_context& ctx = *encoder->ctx;
    ctx.output.sink = {write, user};
    return quaver::guarded(ctx,
                           [&] { quaver::take_samples(ctx, interleaved, samples_per_channel); });
}

int quaver_encoder_finish(quaver_encoder* encoder, quaver_write_fn write, void* user) {
    if (const int state = quaver::usable(encoder, write); state != QUAVER_OK) return state;
    encoder_context& ctx = *encoder->ctx;
    ctx.output.sink = {write, user};
    ctx.finished = true;
    return quaver::guarded(ctx, [&] { quaver::finish_frames(ctx); });
}

size_t quaver_encode_bound(const quaver_encoder* encoder, size_t samples_per_channel) {
    if (encoder == nullptr) return 0;
    // Frames the call can complete, those the formatter may still hold back
    // (their main data lies within main_data_begin's 511 bytes) and the bit
    // writer's buffer of 4096 bytes. A count no caller can hold saturates
    // rather than wrapping round to a small bound.
    constexpr size_t slack = 8 * QUAVER_MAX_FRAME_BYTES + 8192;
    const size_t frames = samples_per_channel / quaver::frame_samples_count;
    constexpr size_t most = std::numeric_limits<size_t>::max();
    if (frames > (most - slack) / QUAVER_MAX_FRAME_BYTES) return most;
    return frames * QUAVER_MAX_FRAME_BYTES + slack;
}

int quaver_encode_to_buffer(quaver_encoder* encoder, const int16_t* interleaved,
                            size_t samples_per_channel, unsigned char* buffer, size_t capacity,
                            size_t* written) {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr || written == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    quaver::buffer_target target{buffer, capacity};
    const int code =
        quaver_encode(encoder, interleaved, samples_per_channel, quaver::write_to_buffer, &target);
    *written = target.used;
    return quaver::buffer_code(encoder, code);
}

int quaver_finish_to_buffer(quaver_encoder* encoder, unsigned char* buffer, size_t capacity,
                            size_t* written) {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr || written == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    quaver::buffer_target target{buffer, capacity};
    const int code = quaver_encoder_finish(encoder, quaver::write_to_buffer, &target);
    *written = target.used;
    return quaver::buffer_code(encoder, code);
}

int quaver_encoder_set_messages(quaver_encoder* encoder, quaver_message_fn fn, void* user) {
    if (encoder == nullptr) return QUAVER_ERROR_NULL_ARGUMENT;
    encoder->ctx->notes_buffer.fn = fn;
    encoder->ctx->notes_buffer.user = user;
    return QUAVER_OK;
}

const char* quaver_encoder_message(const quaver_encoder* encoder) {
    if (encoder == nullptr) return "";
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
        default:
            return "unknown error code";
    }
}

const char* quaver_version_string(void) { return QUAVER_VERSION_STRING; }

int quaver_version_number(void) {
    return QUAVER_VERSION_MAJOR * 10000 + QUAVER_VERSION_MINOR * 100 + QUAVER_VERSION_PATCH;
}

}  // extern "C"
