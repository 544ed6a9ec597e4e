// Test support: a decoder's reading of every granule's Huffman data, with the
// code tables of ISO/IEC 11172-3, Annex B, Table B.7 (support/standard_codes.h)
// and the long scalefactor bands of Table B.8 from tests/data/sfb.txt.
#include "support/granules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/frames.h"
#include "support/standard_codes.h"

namespace quaver::support {
namespace {

// A binary tree of code words; a leaf holds the index of the value it codes.
struct code_tree {
    // A child of -1 means no code word goes that way, and a value of -1 marks an inner node, where
    // reading must go on.
    struct node {
        std::array<int, 2> child{-1, -1};
        int value = -1;  // x * ylen + y for a pair, the quadruple's index for count1
    };
    std::vector<node> nodes = std::vector<node>(1);  // the root

    // Walks from the root along the code's characters, creating missing nodes on the way. Nodes
    // are addressed by index and not by pointer, because emplace_back may move the whole vector.
    void add(const std::string& code, int value) {
        int at = 0;
        for (const char c : code) {
            const int bit = c == '1' ? 1 : 0;
            if (nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit)] < 0) {
                nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit)] =
                    static_cast<int>(nodes.size());
                nodes.emplace_back();
            }
            at = nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit)];
        }
        nodes[static_cast<std::size_t>(at)].value = value;
    }
};

// What one table_select value means. Several tables can share a tree and differ only in linbits,
// the count of extra bits that follow a value of 15.
struct pair_table {
    const code_tree* tree = nullptr;  // null: table 0 (nothing coded) or an unused one
    int ylen = 0;
    int linbits = 0;
    // Tells table 0, which is legal without a tree, from a number that has no table at all; both
    // have a null tree.
    bool used = false;
};

// The tree pointers in pairs lead into code_sets of the same object. Map elements stay in place
// when others are added or the map is moved, but a copy of this struct would still point into its
// source.
struct standard_tables {
    std::map<int, code_tree> code_sets;             // by code set number
    std::array<pair_table, 32> pairs{};             // by table_select
    std::array<code_tree, 2> quads{};               // count1 tables A and B
    std::map<int, std::array<int, 23>> long_bands;  // by sampling rate in Hz
};

standard_tables load_tables() {
    standard_tables t;
    const standard_codes& codes = read_standard_codes();
    for (const auto& [number, set] : codes.pair_sets) {
        code_tree& tree = t.code_sets[number];
        // The position in the list becomes the leaf's value, so the order of the codes carries the
        // meaning: with ylen 16, entry 35 is the pair (2, 3).
        for (std::size_t i = 0; i < set.codes.size(); ++i) tree.add(set.codes[i], static_cast<int>(i));
        for (std::size_t i = 0; i < set.tables.size(); ++i) {
            pair_table& p = t.pairs[static_cast<std::size_t>(set.tables[i])];
            p.tree = &tree;
            p.ylen = set.ylen;
            p.linbits = set.linbits.at(i);
            p.used = true;
        }
    }
    t.pairs[0].used = true;  // every pair of a table 0 region is (0, 0), nothing coded
    for (std::size_t q = 0; q < 2; ++q) {
        for (std::size_t i = 0; i < codes.quads[q].size(); ++i) {
            t.quads[q].add(codes.quads[q][i], static_cast<int>(i));
        }
    }

    std::ifstream sfb(QUAVER_TEST_DATA_DIR "/sfb.txt");
    if (!sfb) throw std::runtime_error("missing test data sfb.txt");
    std::string line;
    while (std::getline(sfb, line)) {
        std::istringstream in(line);
        std::string kind;
        int rate = 0;
        // Lines of another kind, blank lines and lines without a rate are passed over.
        if (!(in >> kind >> rate) || kind != "LONG") continue;
        std::array<int, 23>& bands = t.long_bands[rate];
        // The 23 numbers are band edges, the first line of each band and then the end of the last,
        // so bands[i] is where band i starts.
        for (int& b : bands) in >> b;
    }
    return t;
}

// The first call loads the tables and later ones reuse them. If loading throws, nothing is kept
// and the next call tries again.
const standard_tables& tables() {
    static const standard_tables t = load_tables();  // constant data, read once
    return t;
}

// slen1 and slen2 by scalefac_compress (ISO/IEC 11172-3, 2.4.2.7).
constexpr std::array<int, 16> slen1 = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
constexpr std::array<int, 16> slen2 = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Reads bits from the highest of each byte down, starting at any bit position, over memory it does
// not own; the bytes must outlive the reader and stay where they are.
class bit_reader {
public:
    bit_reader(const std::uint8_t* bytes, std::size_t size, std::size_t bit)
        : bytes_(bytes), size_(size), bit_(bit) {}
    int bit() {
        const std::size_t byte = bit_ / 8;
        // Past the end of the bytes the reader supplies zeros, yet the position still advances, so
        // a caller can detect an overrun by comparing position() with its limit.
        const int b = byte < size_ ? (bytes_[byte] >> (7 - bit_ % 8)) & 1 : 0;
        ++bit_;
        return b;
    }
    int bits(int count) {
        int v = 0;
        for (int i = 0; i < count; ++i) v = 2 * v + bit();
        return v;
    }
    // Follows one code word bit by bit to its leaf and returns the leaf's value, or -1 where the
    // bits match no code. The bits read stay consumed in both cases.
    int tree(const code_tree& t) {
        int at = 0;
        while (t.nodes[static_cast<std::size_t>(at)].value < 0) {
            at = t.nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit())];
            if (at < 0) return -1;  // a complete code never gets here
        }
        return t.nodes[static_cast<std::size_t>(at)].value;
    }
    std::size_t position() const { return bit_; }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t bit_;
};

// One channel's share of a granule's side information. A window-switched granule sends two
// table_select values and no region counts, so the third table and both counts stay 0.
struct side_fields {
    int part2_3_length = 0, big_values = 0, scalefac_compress = 0;
    int window_switching_flag = 0, block_type = 0, mixed_block_flag = 0;
    std::array<int, 3> table_select{};
    int region0_count = 0, region1_count = 0, count1table_select = 0;
};

// Counts the scalefactor bits that precede the Huffman data. With scalefac_compress 9 both lengths
// are 2: a long block takes 11 * 2 + 10 * 2 = 42 bits, a short one 72 and a mixed one 70.
int part2_bits(const side_fields& g, int gr, const std::array<int, 4>& scfsi) {
    const int s1 = slen1[static_cast<std::size_t>(g.scalefac_compress)];
    const int s2 = slen2[static_cast<std::size_t>(g.scalefac_compress)];
    if (g.window_switching_flag != 0 && g.block_type == 2) {
        return g.mixed_block_flag != 0 ? 17 * s1 + 18 * s2 : 18 * s1 + 18 * s2;
    }
    constexpr std::array<int, 4> group_bands = {6, 5, 5, 5};
    int bits = 0;
    for (std::size_t group = 0; group < 4; ++group) {
        // In the second granule a set scfsi flag means the group's scalefactors are taken over
        // from the first and cost no bits. With both lengths 2, sharing group 0 saves 6 * 2 = 12
        // bits.
        if (gr == 1 && scfsi[group] != 0) continue;
        bits += group_bands[group] * (group < 2 ? s1 : s2);
    }
    return bits;
}

// Reads one granule's Huffman data from `in` (at the start of part 3) and
// returns the fault, or an empty string when it ends exactly at `end`.
std::string decode_huffman(bit_reader& in, std::size_t end, const side_fields& g,
                           const std::array<int, 23>& bands) {
    const standard_tables& t = tables();
    const int big = 2 * g.big_values;
    // The 9-bit field can hold up to 511, or 1022 lines, while a granule has 576 and so at most
    // 288 pairs.
    if (big > 576) return "big_values " + std::to_string(g.big_values) + " past line 576";
    // These limits serve window-switched granules: the first table covers lines below 36, the
    // second all the rest, and the third is never chosen.
    int region1 = 36;
    int region2 = 576;
    if (g.window_switching_flag == 0) {
        region1 = bands[static_cast<std::size_t>(std::min(g.region0_count + 1, 22))];
        // The counts are stored one too low, hence + 1 and + 2: counts 5 and 3 end the regions at
        // bands[6] and bands[10]. Their sum can lead to index 24, so it is held at 22, the last
        // edge.
        region2 =
            bands[static_cast<std::size_t>(std::min(g.region0_count + g.region1_count + 2, 22))];
    }
    for (int i = 0; i < big; i += 2) {
        const int select = g.table_select[i < region1 ? 0 : i < region2 ? 1 : 2];
        const pair_table& p = t.pairs[static_cast<std::size_t>(select)];
        if (!p.used) return "table_select " + std::to_string(select) + " has no code";
        if (p.tree == nullptr) continue;
        const int value = in.tree(*p.tree);
        if (value < 0) return "no code word at line " + std::to_string(i);
        // The order is the stream's: x with its extra bits and sign, then y with its own. With
        // ylen 16 and linbits 4, value 245 is the pair (15, 5) and takes 4 + 1 + 1 further bits.
        // What they contain is dropped, since only the length matters here.
        for (const int v : {value / p.ylen, value % p.ylen}) {
            if (v == 15 && p.linbits > 0) in.bits(p.linbits);
            if (v != 0) in.bit();
        }
        // Checked after each coded pair, so the message names the first pair that crosses the
        // limit and not a later one.
        if (in.position() > end) {
            return "big_values pair at line " + std::to_string(i) + " runs " +
                   std::to_string(in.position() - end) + " bits past part2_3_length";
        }
    }
    const code_tree& quads = t.quads[static_cast<std::size_t>(g.count1table_select)];
    int i = big;
    while (in.position() < end && i < 576) {
        if (i + 4 > 576) return "count1 quadruple at line " + std::to_string(i) + " past 576";
        const int index = in.tree(quads);
        // Each 1 in the four-bit index is a nonzero value with a sign bit of its own; index 5
        // (0101) takes two.
        for (int k = 3; k >= 0; --k) {
            if ((index >> k) & 1) in.bit();
        }
        i += 4;
    }
    // The loop has already moved i past the quadruple that overran, so i - 4 is where it began.
    if (in.position() > end) {
        return "count1 code word at line " + std::to_string(i - 4) + " runs " +
               std::to_string(in.position() - end) + " bits past part2_3_length";
    }
    if (in.position() < end) {
        return std::to_string(end - in.position()) + " bits left after line 576";
    }
    return "";
}

}  // namespace

// Rebuilds the continuous main data from the pieces behind each side information, then checks each
// granule at the bit position that the lengths before it imply.
granule_check check_granules(const std::vector<std::uint8_t>& stream) {
    granule_check check;
    const frame_scan scan = scan_frames(stream);
    std::vector<std::uint8_t> main_data;  // of every frame so far, in stream order
    for (const frame_header& h : scan.frames) {
        const std::size_t side = h.offset + 4 + (h.protection != 0 ? 0 : 2);
        // A channel's granule takes 59 bits: mono has 9 + 5 + 4 + 2 * 59 = 136 bits, or 17 bytes,
        // and stereo 9 + 3 + 8 + 4 * 59 = 256, or 32.
        const std::size_t side_bytes = h.channels == 1 ? 17 : 32;
        bit_reader side_in(stream.data(), stream.size(), 8 * side);
        const int main_data_begin = side_in.bits(9);
        side_in.bits(h.channels == 1 ? 5 : 3);  // private_bits
        std::array<std::array<int, 4>, 2> scfsi{};
        for (int ch = 0; ch < h.channels; ++ch) {
            for (int& s : scfsi[static_cast<std::size_t>(ch)]) s = side_in.bit();
        }
        std::array<std::array<side_fields, 2>, 2> granules{};
        for (auto& granule : granules) {
            for (int ch = 0; ch < h.channels; ++ch) {
                side_fields& g = granule[static_cast<std::size_t>(ch)];
                g.part2_3_length = side_in.bits(12);
                g.big_values = side_in.bits(9);
                side_in.bits(8);  // global_gain
                g.scalefac_compress = side_in.bits(4);
                g.window_switching_flag = side_in.bit();
                if (g.window_switching_flag != 0) {
                    g.block_type = side_in.bits(2);
                    g.mixed_block_flag = side_in.bit();
                    for (int r = 0; r < 2; ++r)
                        g.table_select[static_cast<std::size_t>(r)] = side_in.bits(5);
                    side_in.bits(9);  // subblock_gain
                } else {
                    for (int& ts : g.table_select) ts = side_in.bits(5);
                    g.region0_count = side_in.bits(4);
                    g.region1_count = side_in.bits(3);
                }
                side_in.bits(2);  // preflag, scalefac_scale
                g.count1table_select = side_in.bit();
            }
        }

        const std::string at_frame = "frame " + std::to_string(check.frames);
        ++check.frames;
        const auto begin = static_cast<std::size_t>(main_data_begin);
        const bool reachable = begin <= main_data.size();
        // main_data_begin counts back from the frame's own main data, so this must be worked out
        // before that data is appended. With 1000 bytes gathered and a value of 100, the frame
        // starts at byte 900.
        const std::size_t start = reachable ? main_data.size() - begin : 0;
        const std::size_t own = side + side_bytes;  // the frame's main-data room
        // Appended even when the frame itself cannot be decoded, because later frames may reach
        // back into these bytes.
        main_data.insert(main_data.end(), stream.begin() + static_cast<std::ptrdiff_t>(own),
                         stream.begin() + static_cast<std::ptrdiff_t>(h.offset + h.frame_bytes));
        if (!reachable) {
            check.problems.push_back(at_frame + ": main_data_begin " +
                                     std::to_string(main_data_begin) + " before the stream");
            continue;
        }
        std::size_t bit = 8 * start;
        // Throws std::out_of_range when sfb.txt had no LONG line for this rate.
        const std::array<int, 23>& bands = tables().long_bands.at(h.sample_rate_hz);
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < h.channels; ++ch) {
                const side_fields& g =
                    granules[static_cast<std::size_t>(gr)][static_cast<std::size_t>(ch)];
                const std::size_t end = bit + static_cast<std::size_t>(g.part2_3_length);
                const int part2 = part2_bits(g, gr, scfsi[static_cast<std::size_t>(ch)]);
                std::string fault;
                // Without this test the Huffman data would start behind its own end.
                if (part2 > g.part2_3_length) {
                    fault = "part2_3_length below the scalefactors' bits";
                } else {
                    bit_reader in(main_data.data(), main_data.size(),
                                  bit + static_cast<std::size_t>(part2));
                    fault = decode_huffman(in, end, g, bands);
                }
                // Replaces whatever fault was found before: beyond the gathered bytes the reader
                // delivers zeros, so a complaint about code words there would mislead.
                if (end > 8 * main_data.size()) fault = "Huffman data past the frame's end";
                ++check.granules;
                if (!fault.empty()) {
                    check.problems.push_back(at_frame + " granule " + std::to_string(gr) +
                                             " channel " + std::to_string(ch) + ": " + fault);
                }
                // The next granule starts where this one's length says, not where decoding
                // stopped, so one fault does not shift those that follow.
                bit = end;
            }
        }
    }
    return check;
}

}  // namespace quaver::support
