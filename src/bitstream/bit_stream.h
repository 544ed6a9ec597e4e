// Buffered bit writer: bit fields of up to 32 bits, most significant bit first,
// collected in a memory buffer and handed to the output file a load at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quaver {

struct bit_stream {
    // Filled in by the bit stream stage.
};

void open_output_stream(bit_stream& stream, const std::string& path, int size);
void put_bits(bit_stream& stream, std::uint32_t value, int count);
std::int64_t stream_tell(const bit_stream& stream);
void close_output_stream(bit_stream& stream);

}  // namespace quaver
