// Buffered bit writer of the output stream. Fields are written most significant
// bit first, as every syntax element of ISO/IEC 11172-3 (2.4.1) is transmitted.
#include "bitstream/bit_stream.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "common/error.h"

namespace quaver {
namespace {

// 4: the kept tail, the four newest complete bytes that stay in memory at a hand-over.
constexpr int kept_tail_bytes = 4;
constexpr int max_field_bits = 32;

// A sink that refuses bytes ends the stream: a stream with a gap would pass for
// a whole one.
[[noreturn]] void fail_output(bit_stream& stream) {
    stream.buffer = std::vector<unsigned char>();
    throw output_write_error{};
}

// A field of `count` bits (up to 32) that fills the byte being filled: that
// byte, then whole bytes, then the start of the next.
[[gnu::noinline]] void put_across_bytes(bit_stream& stream, std::uint64_t bits, int count) {
    int bit_index = stream.bit_index;
    unsigned char* byte = stream.buffer.data() + stream.byte_index;
    while (count >= bit_index) {
        count -= bit_index;
        *byte = static_cast<unsigned char>(*byte | (bits >> count));
        bits &= (std::uint64_t{1} << count) - 1u;
        bit_index = 8;
        if (--stream.byte_index < 0) {
            stream.bit_index = 8;
            flush_buffer(stream, kept_tail_bytes);
        }
        byte = stream.buffer.data() + stream.byte_index;
        *byte = 0;
    }
    if (count > 0) {
        bit_index -= count;
        *byte = static_cast<unsigned char>(*byte | (bits << bit_index));
    }
    stream.bit_index = bit_index;
}

// A field of more than 32 bits: the diagnostic, then count - 32 zero bits and
// the 32 bits of value.
[[gnu::noinline]] void put_long_field(bit_stream& stream, std::uint32_t value, int count) {
    if (stream.out) {
        *stream.out << "Cannot read or write more than " << max_field_bits << " bits at a time.\n";
    }
    stream.total_bits += count;
    // Widened so that a count above 32 shifts in zero bits instead of being undefined:
    // such a call writes count - 32 zero bits and then the 32 bits of value.
    const std::uint64_t bits = value;
    while (count > 0) {
        const int k = count < stream.bit_index ? count : stream.bit_index;
        count -= k;
        const std::uint64_t part = count >= 64 ? 0 : (bits >> count) & ((1u << k) - 1u);
        unsigned char& byte = stream.buffer[static_cast<std::size_t>(stream.byte_index)];
        byte = static_cast<unsigned char>(byte | (part << (stream.bit_index - k)));
        stream.bit_index -= k;
        if (stream.bit_index == 0) {
            stream.bit_index = 8;
            --stream.byte_index;
            if (stream.byte_index < 0) flush_buffer(stream, kept_tail_bytes);
            stream.buffer[static_cast<std::size_t>(stream.byte_index)] = 0;
        }
    }
}

}  // namespace

void open_output_stream(bit_stream& stream, byte_sink sink, int size) {
    // The kept tail needs a buffer longer than its 4 bytes.
    if (size <= kept_tail_bytes) {
        fail("output buffer of " + std::to_string(size) + " bytes is too small");
    }
    stream.sink = sink;
    stream.buffer.assign(static_cast<std::size_t>(size), 0);
    stream.buffer_size = size;
    stream.total_bits = 0;
    stream.byte_index = size - 1;
    stream.bit_index = 8;
    stream.buffer[static_cast<std::size_t>(stream.byte_index)] = 0;
}

void put_bits_at_buffer_end(bit_stream& stream, std::uint32_t value, int count) {
    if (count > max_field_bits) {
        put_long_field(stream, value, count);
        return;
    }
    if (count <= 0) return;
    stream.total_bits += count;
    const std::uint64_t bits = value & (~std::uint64_t{0} >> (64 - count));
    if (count < stream.bit_index) {
        // The field ends inside the byte being filled.
        stream.bit_index -= count;
        unsigned char& byte = stream.buffer[static_cast<std::size_t>(stream.byte_index)];
        byte = static_cast<unsigned char>(byte | (bits << stream.bit_index));
        return;
    }
    put_across_bytes(stream, bits, count);
}

std::int64_t stream_tell(const bit_stream& stream) { return stream.total_bits; }

void flush_buffer(bit_stream& stream, int keep) {
    // Bytes buffer_size - 1 down to keep, in stream order: reversed in place (they are
    // not needed afterwards) and handed over in one write.
    const auto first = stream.buffer.begin() + keep;
    std::reverse(first, stream.buffer.end());
    const auto count = static_cast<std::size_t>(stream.buffer_size - keep);
    if (count > 0 && stream.sink.write(stream.sink.user, stream.buffer.data() + keep, count) != 0) {
        fail_output(stream);
    }
    // Descending, so the move is safe even where source and destination overlap.
    for (int i = keep - 1; i >= 0; --i) {
        stream.buffer[static_cast<std::size_t>(stream.buffer_size - keep + i)] =
            stream.buffer[static_cast<std::size_t>(i)];
    }
    stream.byte_index = stream.buffer_size - keep - 1;
    stream.bit_index = 8;
}

void hand_over(bit_stream& stream, std::int64_t end) {
    if (!output_stream_open(stream)) return;
    const int held = stream.buffer_size - 1 - stream.byte_index;  // complete bytes
    const std::int64_t handed = stream.total_bits / 8 - held;
    const std::int64_t wanted = end - handed;
    if (wanted <= 0) return;
    if (wanted > held) fail("hand-over of bytes the stream does not hold");
    const int n = static_cast<int>(wanted);
    const auto first = stream.buffer.end() - n;
    std::reverse(first, stream.buffer.end());
    if (stream.sink.write(stream.sink.user, &*first, static_cast<std::size_t>(n)) != 0) {
        fail_output(stream);
    }
    // The bytes still held, the one being filled included, move to the top.
    for (int i = stream.buffer_size - n - 1; i >= stream.byte_index; --i) {
        stream.buffer[static_cast<std::size_t>(i + n)] = stream.buffer[static_cast<std::size_t>(i)];
    }
    stream.byte_index += n;
}

void close_output_stream(bit_stream& stream) {
    if (!output_stream_open(stream)) return;
    if (stream.bit_index < 8) {
        flush_buffer(stream, stream.byte_index);
    } else {
        flush_buffer(stream, stream.byte_index + 1);
    }
    stream.buffer = std::vector<unsigned char>();
}

}  // namespace quaver
