// Proves the Huffman tables and band boundaries: complete prefix codes, the
// escape parameters, count1 table B, and agreement with the standard's tables
// kept as plain data beside the repository.
#include "common/huffman_tables.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/standard_codes.h"

namespace quaver {
namespace {

// Checks the code tables in two independent ways: by properties that a usable prefix code must
// have, and by comparison with reference data. Codes are turned into strings of 0 and 1, most
// significant bit first and with leading zeros kept, so that codes of different lengths can be
// compared as text. The band boundaries get the same double treatment, from fixed values and from
// a data file. The last test covers huffman_code_pair, which combines a table's code with sign and
// escape bits.
std::string code_string(std::uint32_t code, int length) {
    std::string s;
    for (int b = length - 1; b >= 0; --b) s += ((code >> b) & 1u) ? '1' : '0';
    return s;
}

// Codes are stored row by row: the pair (x, y) is at x * ylen + y, so xlen * ylen entries cover
// the table.
std::vector<std::string> all_codes(const huffman_table& t) {
    std::vector<std::string> codes;
    for (std::uint32_t i = 0; i < t.xlen * t.ylen; ++i)
        codes.push_back(code_string(t.codes[i], t.lengths[i]));
    return codes;
}

// Tries each ordered pair, since only the shorter code can be a prefix of the longer. Two equal
// codes at different positions also fail.
bool is_prefix_free(const std::vector<std::string>& codes) {
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = 0; j < codes.size(); ++j)
            if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0) return false;
    return true;
}

// Adds 2 to the power of minus the length for each code. A prefix-free set that sums to 1 leaves
// no bit pattern unused: lengths 1, 2, 3 and 3 give 0.5 + 0.25 + 0.125 + 0.125 = 1.
double kraft_sum(const huffman_table& t) {
    double sum = 0;
    for (std::uint32_t i = 0; i < t.xlen * t.ylen; ++i) sum += std::ldexp(1.0, -t.lengths[i]);
    return sum;
}

TEST(HuffmanTables, EveryCodeIsCompleteAndPrefixFree) {
    for (std::size_t n = 0; n < huffman_tables.size(); ++n) {
        const huffman_table& t = huffman_tables[n];
        SCOPED_TRACE(testing::Message() << "table " << n);
        // These three numbers have no code; their zero xlen marks them as empty.
        if (n == 0 || n == 4 || n == 14) {
            EXPECT_EQ(t.xlen, 0u);
            continue;
        }
        for (std::uint32_t i = 0; i < t.xlen * t.ylen; ++i) {
            EXPECT_GE(t.lengths[i], 1);
            // Without this check, code_string would silently drop the bits above the length and
            // the later checks would miss them.
            EXPECT_LT(t.codes[i] >> t.lengths[i], 1u);  // code fits its length
        }
        EXPECT_TRUE(is_prefix_free(all_codes(t)));
        // The terms are powers of two, which a double adds exactly at these sizes, so no rounding
        // blurs the result.
        EXPECT_DOUBLE_EQ(kraft_sum(t), 1.0);
    }
}

TEST(HuffmanTables, EscapeParameters) {
    const unsigned linbits[32] = {0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0,  0,
                                  1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int n = 0; n < 32; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(huffman_tables[n].linbits, linbits[n]);
        // linmax is the largest value that fits in linbits bits: 13 bits give 8191, and 0 bits
        // give 0.
        EXPECT_EQ(huffman_tables[n].linmax, (1u << linbits[n]) - 1u);
    }
    EXPECT_EQ(huffman_tables[15].xlen, 16u);
    EXPECT_EQ(huffman_tables[13].ylen, 16u);
}

TEST(HuffmanTables, Count1TableBIsFifteenMinusIndex) {
    const huffman_table& b = huffman_tables[count1_table_b];
    for (std::uint32_t i = 0; i < 16; ++i) {
        // The codes are the index with its four bits inverted: index 9, binary 1001, has code 6,
        // binary 0110.
        EXPECT_EQ(b.codes[i], 15 - i);
        EXPECT_EQ(b.lengths[i], 4);
    }
    const huffman_table& a = huffman_tables[count1_table_a];
    EXPECT_EQ(code_string(a.codes[9], a.lengths[9]), "00011");  // (1, 0, 0, 1)
    EXPECT_EQ(code_string(a.codes[0], a.lengths[0]), "1");
}

TEST(HuffmanTables, MatchStandardTablesKeptAsData) {
    const support::standard_codes& standard = support::read_standard_codes();
    int compared = 0;
    for (const auto& [set, codes] : standard.pair_sets) {
        // Several tables can share one set of codes and differ only in their escape bits, so a set
        // is compared once for each table that uses it.
        for (const int t : codes.tables) {
            const huffman_table& h = huffman_tables[static_cast<std::size_t>(t)];
            // A different xlen would shift the entries being compared, so the test stops here.
            ASSERT_EQ(static_cast<int>(h.xlen), codes.xlen) << "table " << t;
            for (std::size_t i = 0; i < codes.codes.size(); ++i) {
                EXPECT_EQ(code_string(h.codes[i], h.lengths[i]), codes.codes[i]) << "table " << t;
                ++compared;
            }
        }
    }
    // Relies on count1 table B following directly after table A.
    for (std::size_t q = 0; q < 2; ++q) {
        const huffman_table& h = huffman_tables[static_cast<std::size_t>(count1_table_a) + q];
        for (std::size_t i = 0; i < standard.quads[q].size(); ++i) {
            EXPECT_EQ(code_string(h.codes[i], h.lengths[i]), standard.quads[q][i]);
            ++compared;
        }
    }
    // Guards against reference data that is short or empty, which would otherwise pass without
    // comparing anything. The terms are table sizes, such as 16 tables of 256 codes for the escape
    // tables and 32 for the two count1 tables, 4994 in all.
    EXPECT_EQ(compared, 4 + 9 + 9 + 16 + 16 + 36 * 3 + 64 * 3 + 256 * 2 + 256 * 16 + 32);
}

TEST(ScalefactorBands, BoundariesOfTheStandard) {
    const std::array<int, 14> short_44k = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};
    EXPECT_EQ(sfb_bounds[0].s, short_44k);
    // Long blocks span 576 lines and each of the three short windows 192. Strictly rising bounds
    // mean that no band is empty.
    for (const sfb_table& t : sfb_bounds) {
        EXPECT_EQ(t.l.front(), 0);
        EXPECT_EQ(t.l.back(), 576);
        EXPECT_EQ(t.s.back(), 192);
        for (std::size_t i = 1; i < t.l.size(); ++i) EXPECT_LT(t.l[i - 1], t.l[i]);
        for (std::size_t i = 1; i < t.s.size(); ++i) EXPECT_LT(t.s[i - 1], t.s[i]);
    }
    EXPECT_EQ(sfb_bounds[0].l[8], 36);  // start of region 1 for window-switched long blocks
    EXPECT_EQ(sfb_bounds[1].l[21], 384);
    EXPECT_EQ(sfb_bounds[2].l[21], 550);
}

TEST(ScalefactorBands, MatchStandardTablesKeptAsData) {
    std::ifstream file(QUAVER_TEST_DATA_DIR "/sfb.txt");
    ASSERT_TRUE(file.good()) << "missing test data";
    const std::map<int, int> index = {{44100, 0}, {48000, 1}, {32000, 2}};
    std::string line;
    int rows = 0;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string kind;
        int hz = 0;
        in >> kind >> hz;
        // Lines of another kind, blank ones included, are skipped.
        if (kind != "LONG" && kind != "SHORT") continue;
        // An unlisted rate makes at() throw, which fails the test instead of picking a wrong
        // table.
        const sfb_table& t = sfb_bounds[static_cast<std::size_t>(index.at(hz))];
        std::vector<int> values;
        for (int v; in >> v;) values.push_back(v);
        if (kind == "LONG")
            EXPECT_EQ(values, std::vector<int>(t.l.begin(), t.l.end()));
        else
            EXPECT_EQ(values, std::vector<int>(t.s.begin(), t.s.end()));
        ++rows;
    }
    // Three rates with one long and one short row each; a missing row would otherwise go
    // unnoticed.
    EXPECT_EQ(rows, 6);
}

TEST(HuffmanCode, PairSignAndEscapeLayout) {
    // code and cl receive the code word and its length, ext and el the extra bits; the return
    // value is the two lengths added together.
    std::uint32_t code, ext;
    int cl, el;
    // (-1, 0) with table 1: code word 01, then the sign 1.
    EXPECT_EQ(huffman_code_pair(1, -1, 0, code, cl, ext, el), 3);
    EXPECT_EQ(code_string(code, cl), "011");
    EXPECT_EQ(el, 0);
    // (16, -1) with table 16: code of (15, 1), then 1 (escape), 0 (sign x), 1 (sign y).
    const huffman_table& t16 = huffman_tables[16];
    // With one escape bit, 16 is sent as 15 plus an escape of 1. The 3 extra bits are that escape
    // and two signs.
    EXPECT_EQ(huffman_code_pair(16, 16, -1, code, cl, ext, el), t16.lengths[15 * 16 + 1] + 3);
    EXPECT_EQ(code_string(ext, el), "101");
    // (15, 0) with table 24: code of (15, 0), then escape 0000 and the sign of x.
    EXPECT_EQ(huffman_code_pair(24, 15, 0, code, cl, ext, el), huffman_tables[24].lengths[240] + 5);
    EXPECT_EQ(code_string(ext, el), "00000");
    // Table 0 spends no bits at all.
    EXPECT_EQ(huffman_code_pair(0, 0, 0, code, cl, ext, el), 0);
}

}  // namespace
}  // namespace quaver
