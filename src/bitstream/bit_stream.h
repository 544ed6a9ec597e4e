// Buffered bit writer: bit fields of up to 32 bits, most significant bit first,
// collected in a memory buffer and handed to the output file a load at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace quaver {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Closed until open_output_stream, open until close_output_stream. The file is
// closed by the destructor too, so a fatal error thrown mid-run leaks no handle.
struct bit_stream {
    std::unique_ptr<std::FILE, file_closer> file;  // opened with mode "wb"
    // Filled from the last byte towards the first: the first byte of the stream
    // is buffer[buffer_size - 1]. The four newest complete bytes stay behind at
    // every hand-over to the file (the kept tail).
    std::vector<unsigned char> buffer;
    int buffer_size = 0;          // bytes
    std::int64_t total_bits = 0;  // bits handed to put_bits since the open
    int byte_index = 0;           // index of the byte being filled
    int bit_index = 0;            // free bit positions left in it, 8 (empty) down to 1
    std::string path;             // the output file name, for the messages
    // Set by open_output_stream when the output is a regular file: its device and
    // inode, so that discard_output_stream removes that file and nothing else.
    bool regular_file = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // Set by the caller before open_output_stream: the console's standard output,
    // where the "more than 32 bits" diagnostic goes (not printed when null).
    std::ostream* out = nullptr;
};

// Creates or truncates `path` and allocates a buffer of `size` bytes (the driver
// passes 4096). Fails with "Could not create \"<path>\".\n" on standard output,
// status 1, when the file cannot be created.
void open_output_stream(bit_stream& stream, const std::string& path, int size);
// Appends the `count` low-order bits of `value`, most significant first.
void put_bits(bit_stream& stream, std::uint32_t value, int count);
// Bits written so far: the sum of all counts passed to put_bits.
std::int64_t stream_tell(const bit_stream& stream);
// Writes every complete byte and a partly filled last byte, closes the file and
// releases the buffer. Does nothing on a stream that is not open.
void close_output_stream(bit_stream& stream);

// For a run that fails after the output was created: closes the file without
// writing what is still buffered and, when it is a regular file still under its
// name, removes it, so that no part of a stream is left to pass for the whole.
// Other outputs (a device, a pipe) are only closed. Never throws.
void discard_output_stream(bit_stream& stream);

// Hands buffer[buffer_size - 1] down to buffer[keep] to the file and moves the
// `keep` bytes below them to the top of the buffer.
void flush_buffer(bit_stream& stream, int keep);

}  // namespace quaver
