// Buffered bit writer: bit fields of up to 32 bits, most significant bit first,
// collected in a memory buffer and handed to a byte sink a load at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <vector>

namespace quaver {

// Where the complete bytes go: a function that takes them in stream order and
// returns 0 when it took them all.
using byte_write_fn = int (*)(void* user, const unsigned char* bytes, std::size_t count);

struct byte_sink {
    byte_write_fn write = nullptr;
    void* user = nullptr;
};

// Thrown when the sink refuses bytes; the stream is closed by then.
struct output_write_error {};

// Closed until open_output_stream, open until close_output_stream.
struct bit_stream {
    byte_sink sink;  // set by open_output_stream; the caller may change it between frames
    // Filled from the last byte towards the first: the first byte of the stream
    // is buffer[buffer_size - 1]. The four newest complete bytes stay behind at
    // every hand-over to the sink (the kept tail).
    std::vector<unsigned char> buffer;
    int buffer_size = 0;          // bytes
    std::int64_t total_bits = 0;  // bits handed to put_bits since the open
    int byte_index = 0;           // index of the byte being filled
    int bit_index = 0;            // free bit positions left in it, 8 (empty) down to 1

    // Where the "more than 32 bits" diagnostic goes (not written when null).
    std::ostream* out = nullptr;
};

// Allocates a buffer of `size` bytes (the encoder passes 4096) whose complete
// loads go to `sink`.
void open_output_stream(bit_stream& stream, byte_sink sink, int size);
// Appends the `count` low-order bits of `value`, most significant first.
inline void put_bits(bit_stream& stream, std::uint32_t value, int count);
// put_bits for the fields the inline path leaves: a count outside 1..32, or a
// field that comes within 8 bytes of the buffer's first byte.
void put_bits_at_buffer_end(bit_stream& stream, std::uint32_t value, int count);
// Bits written so far: the sum of all counts passed to put_bits.
std::int64_t stream_tell(const bit_stream& stream);
// Hands every complete byte and a partly filled last byte to the sink and
// releases the buffer. Does nothing on a stream that is not open.
void close_output_stream(bit_stream& stream);
// Whether the stream is open.
inline bool output_stream_open(const bit_stream& stream) { return !stream.buffer.empty(); }

// Hands the stream's bytes before byte `end` (counted from the stream's first)
// that are still in the buffer to the sink: a frame as soon as it is whole.
// Every one of them must be complete.
void hand_over(bit_stream& stream, std::int64_t end);

// Hands buffer[buffer_size - 1] down to buffer[keep] to the sink and moves the
// `keep` bytes below them to the top of the buffer.
void flush_buffer(bit_stream& stream, int keep);

// put_bits for many fields in a row: the stream's position is kept in the
// writer and handed back by finish(), which must come before any other use of
// the stream.
class bit_run_writer {
public:
    explicit bit_run_writer(bit_stream& stream) : stream_(stream) { load(); }

    void put(std::uint32_t value, int count) {
        if constexpr (std::endian::native == std::endian::little) {
            // As put_bits does it.
            if (static_cast<unsigned>(count - 1) < 32u && byte_ >= low_) {
                total_bits_ += count;
                const std::uint64_t word = (std::uint64_t{*byte_} << 56) |
                                           ((std::uint64_t{value} << (64 - count)) >> used_);
                std::memcpy(byte_ - 7, &word, sizeof word);
                const int filled = used_ + count;
                byte_ -= filled >> 3;
                used_ = filled & 7;
                return;
            }
        }
        finish();
        put_bits_at_buffer_end(stream_, value, count);
        load();
    }

    void finish() {
        stream_.total_bits = total_bits_;
        stream_.byte_index = static_cast<int>(byte_ - stream_.buffer.data());
        stream_.bit_index = 8 - used_;
    }

private:
    void load() {
        unsigned char* data = stream_.buffer.data();
        byte_ = data + stream_.byte_index;
        low_ = data + 7;
        total_bits_ = stream_.total_bits;
        used_ = 8 - stream_.bit_index;
    }

    bit_stream& stream_;
    unsigned char* byte_ = nullptr;  // the byte being filled
    unsigned char* low_ = nullptr;   // the lowest byte_ that the single store allows
    std::int64_t total_bits_ = 0;
    int used_ = 0;  // bits already in *byte_, 0 to 7
};

inline void put_bits(bit_stream& stream, std::uint32_t value, int count) {
    if constexpr (std::endian::native == std::endian::little) {
        // The buffer runs from the last byte down, so the eight bytes below and at
        // the byte being filled, read as one little-endian word, are the stream's
        // next eight bytes most significant first: the bits already in that byte and
        // the new field go in with one store. Left-aligning the field drops its bits
        // above count. The bytes after the field's end get zeros, as every byte
        // does before it is filled.
        if (static_cast<unsigned>(count - 1) < 32u && stream.byte_index >= 7) {
            stream.total_bits += count;
            unsigned char* byte = stream.buffer.data() + stream.byte_index;
            const int used = 8 - stream.bit_index;  // bits already in the byte
            const std::uint64_t word = (std::uint64_t{*byte} << 56) |
                                       ((std::uint64_t{value} << (64 - count)) >> used);
            std::memcpy(byte - 7, &word, sizeof word);
            const int filled = used + count;  // at most 39: the store covers them
            stream.byte_index -= filled >> 3;
            stream.bit_index = 8 - (filled & 7);
            return;
        }
    }
    put_bits_at_buffer_end(stream, value, count);
}

}  // namespace quaver
