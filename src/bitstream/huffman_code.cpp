// Huffman coding of one big_values pair (ISO/IEC 11172-3, 2.4.2.7 huffmancodebits):
// code word, then x's linbits and sign, then y's linbits and sign; and the order
// in which a short block's values are coded.
#include "common/error.h"
#include "common/huffman_tables.h"

namespace quaver {

void short_block_order(const std::array<std::int32_t, 576>& stored, const sfb_table& bounds,
                       std::array<std::int32_t, 576>& coded) {
    // A band of width n is n rows of three windows as stored and three rows of
    // n lines as coded: one pass over the stored rows fills the three coded rows,
    // two lines at a time (every band width is even).
    for (std::size_t b = 0; b < 13; ++b) {
        const auto start = static_cast<std::size_t>(bounds.s[b]);
        const auto width = static_cast<std::size_t>(bounds.s[b + 1]) - start;
        const std::int32_t* from = stored.data() + 3 * start;
        std::int32_t* to = coded.data() + 3 * start;
        for (std::size_t k = 0; k < width; k += 2, from += 6) {
            to[k] = from[0];
            to[k + 1] = from[3];
            to[width + k] = from[1];
            to[width + k + 1] = from[4];
            to[2 * width + k] = from[2];
            to[2 * width + k + 1] = from[5];
        }
    }
}

int huffman_code_pair(int table, int x, int y, std::uint32_t& code, int& code_length,
                      std::uint32_t& extension, int& extension_length) {
    code = 0;
    code_length = 0;
    extension = 0;
    extension_length = 0;
    if (table == 0) return 0;
    const huffman_table& h = huffman_tables[static_cast<std::size_t>(table)];
    // A positive value keeps sign bit 0; anything else is negated and gets sign bit 1
    // (the sign bit of a zero is never written).
    const std::uint32_t sign_x = x > 0 ? 0u : 1u;
    const std::uint32_t sign_y = y > 0 ? 0u : 1u;
    std::uint32_t ax = static_cast<std::uint32_t>(x > 0 ? x : -x);
    std::uint32_t ay = static_cast<std::uint32_t>(y > 0 ? y : -y);
    if (table > 15) {
        std::uint32_t ext_x = 0;
        std::uint32_t ext_y = 0;
        if (ax > 14) {
            ext_x = ax - 15;
            if (ext_x > h.linmax) fail("linbits error");
            ax = 15;
        }
        if (ay > 14) {
            ext_y = ay - 15;
            if (ext_y > h.linmax) fail("linbits error");
            ay = 15;
        }
        const std::size_t index = ax * h.ylen + ay;
        code = h.codes[index];
        code_length = h.lengths[index];
        const int lb = static_cast<int>(h.linbits);
        if (ax == 15) {
            extension = (extension << lb) | ext_x;
            extension_length += lb;
        }
        if (ax != 0) {
            extension = (extension << 1) | sign_x;
            extension_length += 1;
        }
        if (ay == 15) {
            extension = (extension << lb) | ext_y;
            extension_length += lb;
        }
        if (ay != 0) {
            extension = (extension << 1) | sign_y;
            extension_length += 1;
        }
    } else {
        const std::size_t index = ax * h.ylen + ay;
        code = h.codes[index];
        code_length = h.lengths[index];
        if (ax != 0) {
            code = (code << 1) | sign_x;
            code_length += 1;
        }
        if (ay != 0) {
            code = (code << 1) | sign_y;
            code_length += 1;
        }
    }
    if (code_length > 32 || extension_length > 32) fail("cbits error");
    return code_length + extension_length;
}

}  // namespace quaver
