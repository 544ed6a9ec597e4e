// Test support: the Layer III Huffman code tables of ISO/IEC 11172-3, Annex B,
// Table B.7, as tests/data/huffman.txt keeps them: code words as strings of
// '0' and '1', first transmitted bit first.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace quaver::support {

// One set of pair code words and the table_select values that share it.
struct standard_code_set {
    std::vector<int> tables;   // table_select values
    std::vector<int> linbits;  // per table, in the same order
    int xlen = 0;
    int ylen = 0;
    std::vector<std::string> codes;  // [x * ylen + y]
};

struct standard_codes {
    std::map<int, standard_code_set> pair_sets;      // by code set number
    std::array<std::vector<std::string>, 2> quads{};  // count1 tables A, B: [8v + 4w + 2x + y]
};

// Reads the file once; throws when it is missing.
const standard_codes& read_standard_codes();

}  // namespace quaver::support
