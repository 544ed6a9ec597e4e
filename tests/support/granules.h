// Test support: decodes the Huffman data of every granule of an MPEG-1 Layer III
// stream as a decoder does (ISO/IEC 11172-3, 2.4.2.7 and 2.4.3.4), with the
// standard's code tables read from tests/data/, and reports every granule whose
// code words do not end exactly where its part2_3_length ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quaver::support {

struct granule_check {
    int frames = 0;
    int granules = 0;  // granule and channel pairs decoded
    // One line per fault: the frame, granule and channel, and what went wrong
    // (a code word running past part2_3_length, bits left over after line 576,
    // values past line 576, main_data_begin before the stream's start).
    std::vector<std::string> problems;
};

// Walks the frames (support/frames.h), gathers their main data as main_data_begin
// places it, skips each granule's scalefactors and decodes its big_values pairs
// and then count1 quadruples until part2_3_length is used up or line 576 is
// reached, as a decoder does.
granule_check check_granules(const std::vector<std::uint8_t>& stream);

}  // namespace quaver::support
