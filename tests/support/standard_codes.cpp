// Test support: reads tests/data/huffman.txt (see standard_codes.h and the
// file's own header for its layout).
#include "support/standard_codes.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quaver::support {
namespace {

// Parses the code tables from text, line by line, and hands them out as one shared constant. A
// BEGIN line selects the pair set or quadruple table that the following lines fill, and END
// deselects it. Within a pair set the xlen and ylen lines must precede the code rows, which are
// placed by ylen. read_standard_codes runs the parse on its first call; if that throws, the next
// call tries again.
standard_codes load() {
    std::ifstream file(QUAVER_TEST_DATA_DIR "/huffman.txt");
    if (!file) throw std::runtime_error("missing test data huffman.txt");
    standard_codes c;
    std::string line;
    standard_code_set* set = nullptr;
    std::vector<std::string>* quad = nullptr;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "BEGIN") {
            std::string kind, name;
            in >> kind >> name;
            // The pointer stays valid while further sets are added, because std::map does not move
            // its elements.
            if (kind == "PAIRTABLE") set = &c.pair_sets[std::stoi(name)];
            if (kind == "QUADTABLE") quad = &c.quads[name == "A" ? 0 : 1];
        } else if (word == "END") {
            set = nullptr;
            quad = nullptr;
        } else if (set != nullptr && (word == "tables" || word == "linbits")) {
            std::vector<int>& into = word == "tables" ? set->tables : set->linbits;
            for (int v = 0; in >> v;) into.push_back(v);
        } else if (set != nullptr && (word == "xlen" || word == "ylen")) {
            in >> (word == "xlen" ? set->xlen : set->ylen);
            // The lengths arrive on separate lines, so the product is 0 after the first and the
            // real size after the second.
            set->codes.resize(static_cast<std::size_t>(set->xlen * set->ylen));
        } else if (std::isdigit(static_cast<unsigned char>(word[0])) != 0) {
            // Pairs: x y hlen hcod. Quadruples: index v w x y hlen hcod.
            std::vector<std::string> f{word};
            while (in >> word) f.push_back(word);
            if (set != nullptr && f.size() == 4) {
                // With ylen 16, the pair x = 2, y = 3 goes to 2 * 16 + 3 = 35; at() throws if the
                // index exceeds the declared size.
                const int index = std::stoi(f[0]) * set->ylen + std::stoi(f[1]);
                set->codes.at(static_cast<std::size_t>(index)) = f[3];
            } else if (quad != nullptr && f.size() == 7) {
                quad->resize(16);
                quad->at(static_cast<std::size_t>(std::stoi(f[0]))) = f[6];
            }
        }
    }
    return c;
}

}  // namespace

const standard_codes& read_standard_codes() {
    static const standard_codes codes = load();  // constant data, read once
    return codes;
}

}  // namespace quaver::support
