// Normative tables of Layer III shared by the bit counting and the bit stream
// writer: Huffman code tables (ISO/IEC 11172-3 Annex B, Table B.7), scalefactor
// band boundaries (Table B.8), scalefac_compress lengths (2.4.2.7), pretab
// (Table B.6) and the header's bitrate and sampling-frequency tables (2.4.2.3).
#pragma once

#include <array>
#include <cstdint>

namespace quaver {

struct huffman_table {
    std::uint32_t xlen;           // x values coded (first value of a pair)
    std::uint32_t ylen;           // y values coded
    std::uint32_t linbits;        // escape extension length, 0 without escape
    std::uint32_t linmax;         // 2^linbits - 1, 0 without escape
    const std::uint32_t* codes;   // right-aligned code words, index x * ylen + y
    const std::uint8_t* lengths;  // code word lengths in bits, same index
};

// 0..31 pair tables (0, 4 and 14 have no codes), 32 count1 table A, 33 count1 table B.
extern const std::array<huffman_table, 34> huffman_tables;
inline constexpr int count1_table_a = 32;
inline constexpr int count1_table_b = 33;

struct sfb_table {
    std::array<int, 23> l;  // first line of long bands 0..21, then 576
    std::array<int, 14> s;  // first line (within a window) of short bands 0..12, then 192
};

// Indexed by the header's sampling_frequency: 0 = 44.1 kHz, 1 = 48 kHz, 2 = 32 kHz.
// clang-format off
inline constexpr std::array<sfb_table, 3> sfb_bounds = {{
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
}};

// A short block (block_type 2, mixed_block_flag 0) has no region counts in its
// side information: its region 1 starts after the first 36 values coded, short
// bands 0..2 of all three windows (4 lines each at every MPEG-1 rate), and runs
// to the end of the big values (ISO/IEC 11172-3, 2.4.2.7 region0_count).
inline constexpr int short_region1_start = 36;

// scalefac_compress -> (slen1, slen2)
inline constexpr std::array<int, 16> slen1_table = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
inline constexpr std::array<int, 16> slen2_table = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Pre-emphasis added to the long scalefactors when preflag is set, per long band.
inline constexpr std::array<int, 22> pretab = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

// MPEG-1 Layer III bitrate_index -> kbit/s (index 0 is free format).
inline constexpr std::array<int, 15> bitrate_table_kbps = {0,   32,  40,  48,  56,  64,  80, 96,
                                                           112, 128, 160, 192, 224, 256, 320};
// MPEG-1 sampling_frequency -> Hz.
inline constexpr std::array<int, 3> sampling_table_hz = {44100, 48000, 32000};
// clang-format on

// Codes one big_values pair (x, y: signed quantized values) with pair table
// `table` (1..31). The code word carries the sign bits for tables 1..15; for
// 16..31 the escape and sign bits go into the extension. Returns the total
// bits (code word plus extension), 0 for table 0. Fails with "linbits error"
// or "cbits error" as the consistency checks require.
// A short block's 576 values in the order its Huffman data carries them
// (ISO/IEC 11172-3, 2.4.2.7 and 2.4.3.4): band by band, within a band window 0,
// 1 and 2, within a window line by line. The encoder stores them interleaved,
// line k of window w at 3k + w.
void short_block_order(const std::array<std::int32_t, 576>& stored, const sfb_table& bounds,
                       std::array<std::int32_t, 576>& coded);

int huffman_code_pair(int table, int x, int y, std::uint32_t& code, int& code_length,
                      std::uint32_t& extension, int& extension_length);

}  // namespace quaver
