// A byte sink for the bit writer that collects the stream in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/bit_stream.h"

namespace quaver::support {

inline int append_bytes(void* user, const unsigned char* bytes, std::size_t count) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(user);
    out.insert(out.end(), bytes, bytes + count);
    return 0;
}

inline byte_sink memory_sink(std::vector<std::uint8_t>& out) { return {append_bytes, &out}; }

}  // namespace quaver::support
