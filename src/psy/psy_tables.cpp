// Reader of the psychoacoustic model 2 table text (ISO/IEC 11172-3, Annex D,
// Layer III tables): one forward pass over every line, keeping the blocks of
// the stream's sampling frequency and checking the numbering of all of them.
#include "psy/psy_tables.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/maths.h"

namespace quaver {
namespace {

// Messages of the table checks, printed as they are on standard output.
constexpr const char* selected_row_message = "please check \"psy_data\"";
constexpr const char* skipped_row_message = "please check \"psy_data.\"\n";
constexpr const char* selected_band_message = "30:please check \"psy_data\"\n";
constexpr const char* band_relation_message = "31:please check \"psy_data.\"\n";

[[noreturn]] void table_fault(const char* message) {
    throw fatal_error(message, console_stream::out, -1);
}

// One-way cursor over the text: every parsed line advances it by one. A text
// that ends early reads as empty lines, which convert nothing.
struct line_cursor {
    std::span<const char* const> lines;
    std::size_t next = 0;
    const char* take() {
        const char* line = next < lines.size() ? lines[next] : "";
        ++next;
        return line != nullptr ? line : "";
    }
};

// Block header "freq = %lf partition = %d" or "freq=%lf sb=%d": the block's
// frequency and the number of its last row.
struct block_header {
    double freq_hz = 0.0;
    int last_row = -1;
};

block_header read_header(line_cursor& cursor, const char* format) {
    block_header h;
    if (std::sscanf(cursor.take(), format, &h.freq_hz, &h.last_row) != 2 || h.last_row < 0) {
        table_fault(skipped_row_message);
    }
    return h;
}

// Rows of a block of another sampling frequency: only the numbering is read.
void skip_rows(line_cursor& cursor, const block_header& h, const char* format) {
    for (int i = 0; i <= h.last_row; ++i) {
        int number = -1;
        char word[64];
        if (std::sscanf(cursor.take(), format, &number, word) < 1 || number != i) {
            table_fault(skipped_row_message);
        }
    }
}

void fill_spreading(array2<double, psy_long_partitions, psy_long_partitions>& s3,
                    const std::array<double, psy_long_partitions>& bval, int count) {
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            s3[i][j] = psy_spreading(bval[i], bval[j]);
        }
    }
}

// Long-block partitions of the selected block: rows "No=.. #lines=.. minval=.."
void read_long_partitions(line_cursor& cursor, const block_header& h, psy_tables& t) {
    if (h.last_row >= psy_long_partitions) {
        table_fault(selected_row_message);  // more partitions than the tables hold
    }
    t.partition_count_l = h.last_row + 1;
    int line = 0;
    for (int i = 0; i <= h.last_row; ++i) {
        int number = -1;
        const int fields = std::sscanf(
            cursor.take(), "No=%d #lines=%d minval=%lf qthr=%lf norm=%lf bval=%lf\n", &number,
            &t.numlines_l[i], &t.minval_l[i], &t.qthr_l[i], &t.norm_l[i], &t.bval_l[i]);
        if (fields != 6 || number != i) {
            table_fault(selected_row_message);
        }
        if (t.numlines_l[i] < 0 || t.numlines_l[i] > psy_long_fft_lines - line) {
            table_fault(selected_row_message);  // lines beyond the 513 of the map
        }
        for (int k = 0; k < t.numlines_l[i]; ++k) {
            t.partition_l[line++] = i;
        }
    }
}

void read_short_partitions(line_cursor& cursor, const block_header& h, psy_tables& t) {
    if (h.last_row >= psy_short_partitions) {
        table_fault(selected_row_message);
    }
    t.partition_count_s = h.last_row + 1;
    int line = 0;
    for (int i = 0; i <= h.last_row; ++i) {
        int number = -1;
        const int fields = std::sscanf(
            cursor.take(), "No=%d #lines=%d qthr=%lf norm=%lf SNR=%lf bval=%lf\n", &number,
            &t.numlines_s[i], &t.qthr_s[i], &t.norm_s[i], &t.snr_s[i], &t.bval_s[i]);
        if (fields != 6 || number != i) {
            table_fault(selected_row_message);
        }
        if (t.numlines_s[i] < 0 || t.numlines_s[i] > psy_short_fft_lines - line) {
            table_fault(selected_row_message);
        }
        for (int k = 0; k < t.numlines_s[i]; ++k) {
            t.partition_s[line++] = i;
        }
    }
    t.line_count_s = line;
}

// Band conversion rows "sb=.. cbw=.. bu=.. bo=.. w1=.. w2=..", with the checks
// of bo = bu + cbw and of the weights shared between neighbouring bands.
template <std::size_t bands>
void read_bands(line_cursor& cursor, const block_header& h, int partitions,
                std::array<std::int32_t, bands>& cbw, std::array<std::int32_t, bands>& bu,
                std::array<std::int32_t, bands>& bo, std::array<double, bands>& w1,
                std::array<double, bands>& w2) {
    if (h.last_row >= static_cast<int>(bands)) {
        table_fault(selected_band_message);
    }
    for (int i = 0; i <= h.last_row; ++i) {
        int number = -1;
        const int fields = std::sscanf(cursor.take(), "sb=%d cbw=%d bu=%d bo=%d w1=%lf w2=%lf\n",
                                       &number, &cbw[i], &bu[i], &bo[i], &w1[i], &w2[i]);
        if (fields != 6 || number != i) {
            table_fault(selected_band_message);
        }
        // The model adds up partitions bu..bo of its per-partition arrays.
        if (bu[i] < 0 || bo[i] < bu[i] || bo[i] >= partitions) {
            table_fault(band_relation_message);
        }
        if (i >= 1 && (bo[i] != bu[i] + cbw[i] || std::fabs(1.0 - w1[i] - w2[i - 1]) > 0.01)) {
            table_fault(band_relation_message);
        }
    }
}

constexpr int section_blocks = 6;  // 48000, 44100, 32000, 24000, 22050, 16000 Hz

}  // namespace

double psy_spreading(double bval_i, double bval_j) {
    double d = bval_i - bval_j;
    d *= bval_j >= bval_i ? 3.0 : 1.5;
    const double x = (d >= 0.5 && d <= 2.5) ? 8.0 * ((d - 0.5) * (d - 0.5) - 2.0 * (d - 0.5)) : 0.0;
    const double y =
        15.811389 + 7.5 * (d + 0.474) - 17.5 * std::sqrt(1.0 + (d + 0.474) * (d + 0.474));
    return y <= -60.0 ? 0.0 : math::exp((x + y) * 0.2302585093);  // 10^((x + y) / 10)
}

void read_psy_tables(psy_tables& tables, int sample_rate, std::span<const char* const> lines) {
    line_cursor cursor{lines};
    const double rate = sample_rate;

    for (int block = 0; block < section_blocks; ++block) {
        const block_header h = read_header(cursor, "freq = %lf partition = %d\n");
        if (h.freq_hz == rate) {
            read_long_partitions(cursor, h, tables);
        } else {
            skip_rows(cursor, h, "No=%d %63s\n");
        }
    }
    fill_spreading(tables.s3_l, tables.bval_l, tables.partition_count_l);

    for (int block = 0; block < section_blocks; ++block) {
        const block_header h = read_header(cursor, "freq = %lf partition = %d\n");
        if (h.freq_hz == rate) {
            read_short_partitions(cursor, h, tables);
        } else {
            skip_rows(cursor, h, "No=%d %63s\n");
        }
    }
    fill_spreading(tables.s3_s, tables.bval_s, tables.partition_count_s);

    for (int block = 0; block < section_blocks; ++block) {
        const block_header h = read_header(cursor, "freq=%lf sb=%d\n");
        if (h.freq_hz == rate) {
            read_bands(cursor, h, psy_long_partitions, tables.cbw_l, tables.bu_l, tables.bo_l,
                       tables.w1_l, tables.w2_l);
        } else {
            skip_rows(cursor, h, "sb=%d %63s\n");
        }
    }
    for (int block = 0; block < section_blocks; ++block) {
        const block_header h = read_header(cursor, "freq=%lf sb=%d\n");
        if (h.freq_hz == rate) {
            read_bands(cursor, h, psy_short_partitions, tables.cbw_s, tables.bu_s, tables.bo_s,
                       tables.w1_s, tables.w2_s);
        } else {
            skip_rows(cursor, h, "sb=%d %63s\n");
        }
    }
}

}  // namespace quaver
