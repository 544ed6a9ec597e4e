// Tests of the embedded psychoacoustic table text and its reader.
#include "psy/psy_tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "psy/psy_data.h"

namespace quaver {
namespace {

// Checks the embedded table text first as raw lines, against a list of headers, row counts and
// quoted rows, and then through read_psy_tables, whose result must keep the relations between
// partitions, bands and weights at the three full rates. The fault tests damage a copy of the text
// and compare the exact message the reader throws. Line numbers are indices into psy_data_lines
// counted from 0, so a change that moves rows has to be followed in the layout, the quoted rows
// and the corruptions alike.
struct block_layout {
    int header_line;
    const char* header;
    int rows;
    int lines_covered;  // 0 for band blocks
};

// clang-format off
const block_layout expected_blocks[] = {
    {0,   "freq = 48000.0 partition = 61 ", 62, 481},
    {63,  "freq = 44100.0 partition = 62 ", 63, 465},
    {127, "freq = 32000.0 partition = 58 ", 59, 488},
    {187, "freq = 24000 partition = 59",    60, 491},
    {248, "freq = 22050 partition = 59",    60, 489},
    {309, "freq = 16000 partition = 55",    56, 509},
    {366, "freq = 48000.0 partition = 37 ", 38, 107},
    {405, "freq = 44100.0 partition = 38 ", 39, 109},
    {445, "freq = 32000.0 partition = 41 ", 42, 110},
    {488, "freq= 24000 partition = 44",     45, 127},
    {534, "freq= 22050 partition = 44",     45, 121},
    {580, "freq= 16000 partition = 45",     46, 121},
    {627, "freq=48000.0 sb=20", 21, 0}, {649, "freq=44100.0 sb=20", 21, 0},
    {671, "freq=32000 sb=20",   21, 0}, {693, "freq= 24000 sb=20",  21, 0},
    {715, "freq= 22050 sb=20",  21, 0}, {737, "freq= 16000 sb=20",  21, 0},
    {759, "freq=48000.0 sb=11", 12, 0}, {772, "freq=44100.0 sb=11", 12, 0},
    {785, "freq=32000 sb=11",   12, 0}, {798, "freq= 24000 sb=11",  12, 0},
    {811, "freq= 22050 sb=11",  12, 0}, {824, "freq= 16000 sb=11",  12, 0},
};
// clang-format on

std::unique_ptr<psy_tables> read_tables(int rate, std::span<const char* const> lines) {
    // On the heap because the two 63 x 63 tables of doubles alone take over 63,000 bytes. A
    // fatal_error is not caught here and fails the calling test.
    auto t = std::make_unique<psy_tables>();
    read_psy_tables(*t, rate, lines);
    return t;
}

// A modifiable copy of the embedded text.
struct text_copy {
    std::vector<std::string> text{psy_data_lines.begin(), psy_data_lines.end()};
    // The pointers lead into the strings of this copy. They go stale when a line is replaced or
    // the vector is resized, so take them after the edits and keep the copy alive while the reader
    // runs.
    std::vector<const char*> pointers() const {
        std::vector<const char*> p;
        for (const std::string& s : text) {
            p.push_back(s.c_str());
        }
        return p;
    }
};

// Runs the reader and returns the fault it reports ("" for none).
std::string reader_fault(int rate, const text_copy& copy) {
    const std::vector<const char*> lines = copy.pointers();
    auto t = std::make_unique<psy_tables>();
    try {
        read_psy_tables(*t, rate, lines);
    } catch (const fatal_error& e) {
        // Stream and status are the same for each fault tested through this helper, so they are
        // checked once here. EXPECT does not leave the function, so the message is still returned
        // when one of them is wrong.
        EXPECT_EQ(e.where, console_stream::out);
        EXPECT_EQ(e.status, -1);
        return e.what();
    }
    return "";
}

TEST(PsyData, HeadersRowCountsAndCoverageMatchTheLayout) {
    ASSERT_EQ(psy_data_lines.size(), 837u);
    for (std::size_t b = 0; b < std::size(expected_blocks); ++b) {
        const block_layout& e = expected_blocks[b];
        SCOPED_TRACE(e.header);
        EXPECT_STREQ(psy_data_lines[e.header_line], e.header);
        // A block ends at the next header or at the end of the text. The header is not a row: the
        // first block has 63 - 0 - 1 = 62 rows, the last 837 - 824 - 1 = 12.
        const int next = b + 1 < std::size(expected_blocks)
                             ? expected_blocks[b + 1].header_line
                             : static_cast<int>(psy_data_lines.size());
        EXPECT_EQ(next - e.header_line - 1, e.rows);
        if (e.lines_covered > 0) {
            int covered = 0;
            for (int i = e.header_line + 1; i < next; ++i) {
                int number = -1;
                int lines = 0;
                // %d skips leading blanks, so "No= 0" and "No=62" both parse. A row that does not
                // parse ends the test, since its number and width would mean nothing in the sums.
                ASSERT_EQ(std::sscanf(psy_data_lines[i], "No=%d #lines=%d", &number, &lines), 2);
                EXPECT_EQ(number, i - e.header_line - 1);
                EXPECT_GE(lines, 1);
                covered += lines;
            }
            EXPECT_EQ(covered, e.lines_covered);
        }
    }
}

TEST(PsyData, QuotedRowsAppearExactly) {
    struct quoted {
        int line;
        const char* text;
    };
    // First and last rows of three 44100 and 48000 Hz blocks and the last row of the 44100 Hz
    // short bands. The padding is compared too, so one blank more or less fails.
    const quoted rows[] = {
        {64, "No= 0 #lines= 1 minval=24.5 qthr=   4.532 norm=0.951 bval=   0.000"},
        {126, "No=62 #lines=18 minval= 0.0 qthr= 162.770 norm=0.515 bval=  24.442"},
        {367, "No= 0 #lines= 1 qthr=   4.532 norm=1.000 SNR=-8.240 bval=   0.000"},
        {404, "No=37 #lines=17 qthr= 153.727 norm=0.479 SNR=-5.229 bval=  24.313"},
        {650, "sb= 0 cbw=3 bu= 0 bo= 4 w1=1.000 w2=0.056"},
        {670, "sb=20 cbw=2 bu=59 bo=61 w1=0.278 w2=0.960"},
        {784, "sb=11 cbw=2 bu=36 bo=38 w1=0.833 w2=1.000"},
    };
    for (const quoted& q : rows) {
        EXPECT_STREQ(psy_data_lines[q.line], q.text) << "line " << q.line;
    }
    // Band 0 of the long tables breaks bo = bu + cbw as the standard's rows do.
    EXPECT_EQ(std::string(psy_data_lines[628]).rfind("sb= 0 cbw=3 bu= 0 bo= 4 ", 0), 0u);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
    // weights behind the prefix are not compared. In this row bu + cbw is 0 + 1 = 1, yet bo is 2.
    EXPECT_EQ(std::string(psy_data_lines[672]).rfind("sb= 0 cbw=1 bu= 0 bo= 2 ", 0), 0u);
}

// The partition fields count rows, which is one more than the number in the header: at 44100 Hz
// the header says 62 and the rows run from 0 to 62, so 63 is expected. The line fields are the
// sums of #lines over a block.
struct rate_case {
    int rate;
    int long_partitions;
    int long_lines;
    int short_partitions;
    int short_lines;
};

class PsyTablesRate : public testing::TestWithParam<rate_case> {};

TEST_P(PsyTablesRate, ReaderFillsPartitionMapsAndBands) {
    const rate_case c = GetParam();
    const auto t = read_tables(c.rate, psy_data_lines);
    EXPECT_EQ(t->partition_count_l, c.long_partitions);
    EXPECT_EQ(t->partition_count_s, c.short_partitions);
    EXPECT_EQ(t->line_count_s, c.short_lines);

    // Lines run upward through the partitions; entries past the block stay 0.
    int line = 0;
    // Rebuilds the line map from the widths: line runs on from one partition to the next, so a gap
    // or an overlap shows at the first line that has the wrong partition. ASSERT stops there and
    // spares hundreds of follow-up failures.
    for (int p = 0; p < c.long_partitions; ++p) {
        for (int k = 0; k < t->numlines_l[p]; ++k, ++line) {
            ASSERT_EQ(t->partition_l[line], p) << "long line " << line;
        }
    }
    EXPECT_EQ(line, c.long_lines);
    // At 44100 Hz this loop does not run, as the block fills the table; at 48000 Hz it looks at
    // entry 62 alone.
    for (int p = c.long_partitions; p < psy_long_partitions; ++p) {
        EXPECT_EQ(t->numlines_l[p], 0);
        EXPECT_EQ(t->norm_l[p], 0.0);
    }
    line = 0;
    for (int p = 0; p < c.short_partitions; ++p) {
        for (int k = 0; k < t->numlines_s[p]; ++k, ++line) {
            ASSERT_EQ(t->partition_s[line], p) << "short line " << line;
        }
    }
    EXPECT_EQ(line, c.short_lines);

    // Bands run upward and stay inside the partitions of the block.
    for (int sb = 0; sb < psy_long_bands; ++sb) {
        EXPECT_LT(t->bu_l[sb], t->bo_l[sb]);
        // bo is the index of a band's last partition, not one past it, so it has to be below the
        // count: the last long band at 44100 Hz has bo = 61 with partitions 0 to 62.
        EXPECT_LT(t->bo_l[sb], c.long_partitions);
        if (sb > 0) {
            // Equal is allowed: neighbouring bands may share the partition at their border, which
            // the weights w2 of the lower and w1 of the upper band then divide.
            EXPECT_LE(t->bo_l[sb - 1], t->bu_l[sb]);
        }
    }
    for (int sb = 0; sb < psy_short_bands; ++sb) {
        EXPECT_LT(t->bu_s[sb], t->bo_s[sb]);
        EXPECT_LT(t->bo_s[sb], c.short_partitions);
    }
    // Bark values rise, and a partition masks itself fully.
    for (int p = 0; p < c.long_partitions; ++p) {
        EXPECT_NEAR(t->s3_l[p][p], 1.0, 1e-3);
        // The last long partition is not compared with the one before it; the short loop below
        // does include its last partition.
        if (p > 0 && p < c.long_partitions - 1) {
            EXPECT_GT(t->bval_l[p], t->bval_l[p - 1]);
        }
    }
    for (int p = 1; p < c.short_partitions; ++p) {
        EXPECT_GT(t->bval_s[p], t->bval_s[p - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(FullRates, PsyTablesRate,
                         testing::Values(rate_case{48000, 62, 481, 38, 107},
                                         rate_case{44100, 63, 465, 39, 109},
                                         rate_case{32000, 59, 488, 42, 110}));

TEST(PsyTables, NormIsTheReciprocalOfTheSpreadSum) {
    for (const int rate : {48000, 44100, 32000}) {
        SCOPED_TRACE(rate);
        const auto t = read_tables(rate, psy_data_lines);
        // The quoted rows (first and last of 44.1 kHz long and 48 kHz short)
        // keep their own values.
        auto check = [](const array2<double, 63, 63>& s3, const double* norm, int count,
                        bool quoted) {
            // count limits the rows as well as the sum, so entries beyond the partitions of this
            // rate play no part.
            for (int b = 0; b < count; ++b) {
                if (quoted && (b == 0 || b == count - 1)) {
                    continue;
                }
                double sum = 0.0;
                for (int j = 0; j < count; ++j) {
                    sum += s3[b][j];
                }
                // The text gives norm with three decimals, so rounding alone can put it off by
                // 0.0005. The tolerance leaves a little on top of that.
                EXPECT_NEAR(norm[b], 1.0 / sum, 0.0006) << "partition " << b;
            }
        };
        check(t->s3_l, t->norm_l.data(), t->partition_count_l, rate == 44100);
        check(t->s3_s, t->norm_s.data(), t->partition_count_s, rate == 48000);
    }
    // The first quoted rows (0.951 long at 44.1 kHz, 1.000 short at 48 kHz)
    // are close to what the spreading function gives for single-line partitions.
    const auto t44 = read_tables(44100, psy_data_lines);
    double sum = 0.0;
    for (int j = 0; j < t44->partition_count_l; ++j) {
        sum += t44->s3_l[0][j];
    }
    // The first rows skipped above are checked here with limits of their own: 0.951 may be off by
    // 0.005, ten times the rounding error, while 1.000 at 48000 Hz gets the rounding error only.
    EXPECT_NEAR(1.0 / sum, t44->norm_l[0], 0.005);
    const auto t48 = read_tables(48000, psy_data_lines);
    sum = 0.0;
    for (int j = 0; j < t48->partition_count_s; ++j) {
        sum += t48->s3_s[0][j];
    }
    EXPECT_NEAR(1.0 / sum, t48->norm_s[0], 0.0005);
}

TEST(PsyTables, BandZeroOfTheShortTableAt48kHzEndsBeforeBandOneStarts) {
    const auto t = read_tables(48000, psy_data_lines);
    EXPECT_EQ(t->bo_s[0], 2);
    EXPECT_EQ(t->bu_s[1], 3);
    // The two bands do not share a partition here, yet their weights still add up to 1. A check of
    // the weights must therefore not demand that bo equals the next bu.
    EXPECT_NEAR(t->w2_s[0] + t->w1_s[1], 1.0, 0.01);
}

struct corruption {
    const char* name;
    int rate;
    int line;
    const char* replacement;
    const char* message;
};

class PsyTablesCorrupted : public testing::TestWithParam<corruption> {};

TEST_P(PsyTablesCorrupted, ReaderStopsWithTheExactMessage) {
    const corruption c = GetParam();
    text_copy copy;
    copy.text[c.line] = c.replacement;
    // Compared as whole strings, because the messages differ only in details: a dot after
    // psy_data, a newline at the end, or a leading 30: or 31:.
    EXPECT_EQ(reader_fault(c.rate, copy), c.message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, PsyTablesCorrupted, testing::Values(
    // Row 5 of the 44.1 kHz long block numbered 6.
    corruption{"SelectedLongRow", 44100, 69,
               "No= 6 #lines= 1 minval=20.4 qthr=   4.816 norm=0.642 bval=   2.112",
               "please check \"psy_data\""},
    // Row 2 of the 48 kHz short block numbered 3.
    corruption{"SelectedShortRow", 48000, 369,
               "No= 3 #lines= 1 qthr=   5.029 norm=0.985 SNR=-7.792 bval=   3.618",
               "please check \"psy_data\""},
    // The same 44.1 kHz long row, read for a 48 kHz stream: a skipped block.
    corruption{"SkippedLongRow", 48000, 69,
               "No= 6 #lines= 1 minval=20.4 qthr=   4.816 norm=0.642 bval=   2.112",
               "please check \"psy_data.\"\n"},
    // A half-rate block, never selected, still has its numbering checked.
    corruption{"SkippedHalfRateRow", 44100, 190, "No= 7 #lines= 2", "please check \"psy_data.\"\n"},
    corruption{"SkippedBandRow", 44100, 672, "sb= 1 cbw=1 bu= 0 bo= 2 w1=1.000 w2=0.528",
               "please check \"psy_data.\"\n"},
    corruption{"SelectedBandNumber", 44100, 655, "sb= 6 cbw=2 bu=17 bo=19 w1=0.361 w2=0.417",
               "30:please check \"psy_data\"\n"},
    corruption{"SelectedShortBandNumber", 44100, 780, "sb= 9 cbw=2 bu=28 bo=30 w1=0.875 w2=0.700",
               "30:please check \"psy_data\"\n"},
    // bo is not bu + cbw.
    corruption{"BandWidthRelation", 44100, 655, "sb= 5 cbw=3 bu=17 bo=19 w1=0.361 w2=0.417",
               "31:please check \"psy_data.\"\n"},
    // w1 of band 5 and w2 of band 4 (0.639) no longer add up to 1.
    corruption{"BandWeightRelation", 44100, 655, "sb= 5 cbw=2 bu=17 bo=19 w1=0.500 w2=0.417",
               "31:please check \"psy_data.\"\n"},
    // A row that no longer parses counts as out of sequence.
    corruption{"UnreadableRow", 44100, 80, "garbage", "please check \"psy_data\""}),
    [](const testing::TestParamInfo<corruption>& param) { return std::string(param.param.name); });
// clang-format on

TEST(PsyTables, BandZeroIsExemptFromTheWidthRelation) {
    // The embedded band 0 rows break bo = bu + cbw and are read all the same.
    text_copy copy;
    // The unedited text must pass although band 0 at 44100 Hz has bu + cbw = 0 + 3 = 3 and bo = 4.
    EXPECT_EQ(reader_fault(44100, copy), "");
    EXPECT_EQ(reader_fault(32000, copy), "");
}

TEST(PsyTables, BlockLargerThanTheTablesIsRefused) {
    // 64 long partitions do not fit the 63 entries of the tables.
    std::vector<std::string> text{"freq = 44100.0 partition = 63 "};
    // The rows number 0 to 63 in sequence and agree with the header, so the size is the one thing
    // left to refuse.
    for (int i = 0; i < 64; ++i) {
        char row[96];
        std::snprintf(row, sizeof row,
                      "No=%2d #lines= 1 minval= 0.0 qthr=   1.000 norm=1.000 bval=%8.3f", i,
                      i * 0.3);
        text.push_back(row);
    }
    // Taken only when all rows are in: push_back may move the strings, and a pointer from an
    // earlier c_str() could then dangle.
    std::vector<const char*> lines;
    for (const std::string& s : text) {
        lines.push_back(s.c_str());
    }
    auto t = std::make_unique<psy_tables>();
    try {
        read_psy_tables(*t, 44100, lines);
        ADD_FAILURE() << "oversized block accepted";
    } catch (const fatal_error& e) {
        EXPECT_STREQ(e.what(), "please check \"psy_data\"");
        EXPECT_EQ(e.where, console_stream::out);
    }
    // The table outlives the exception and can still be inspected. Each row has a width of 1, so a
    // 0 in the last entry shows that the reader stopped before it stored row 62.
    EXPECT_EQ(t->numlines_l[62], 0);
}

TEST(PsyTables, TextEndingEarlyIsRefused) {
    text_copy copy;
    copy.text.resize(700);  // inside the long band blocks
    EXPECT_EQ(reader_fault(44100, copy), "please check \"psy_data.\"\n");
}

TEST(PsyData, GeneratorReproducesTheEmbeddedText) {
    // Checked first, so that a machine without the interpreter is told so and does not appear to
    // have a text that differs from the generator's.
    ASSERT_EQ(std::system("python3 --version > /dev/null 2>&1"), 0) << "python3 is needed";
    // The quotes keep a path with blanks in one piece, and && turns a failed cd into a nonzero
    // status, which fails the test.
    const std::string command =
        std::string("cd \"") + QUAVER_SOURCE_DIR + "\" && python3 tools/gen_psy_data.py --check";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace quaver
