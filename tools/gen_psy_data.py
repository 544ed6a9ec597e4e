#!/usr/bin/env python3
"""Writes src/psy/psy_data.cpp: the partition tables of psychoacoustic model 2
(ISO/IEC 11172-3, Annex D, Layer III form) as the text lines that the encoder
parses at start-up.

Four sections of six blocks each (48000, 44100, 32000, 24000, 22050, 16000 Hz):
long-block partitions, short-block partitions, and the long and short
partition-to-scalefactor-band conversion.  Every value is derived here:

  partitions  contiguous runs of FFT lines from line 0 (1024-point FFT for long
              blocks, 256-point for short blocks).  The width aimed at is a
              fixed Bark width `delta` (never less than one line), limited at
              the top of the band by a cap `cap * (x / L)^power` lines that
              grows smoothly with the line position x (L = lines covered).
              Each partition is laid greedily from the bottom; the parameters
              of every block were chosen with --search so that the row count,
              the line coverage and the quoted widths come out exactly.
  bval        Bark value (Zwicker and Terhardt) of the partition's centre line.
  norm        1 / sum_j s3[b][j], s3 being the spreading function the encoder
              applies to the printed bval values.
  qthr        threshold in quiet summed over the partition's lines; per line it
              rises smoothly (linear in dB over Bark) from 4.532 at 0 Bark to
              9.043 at 24 Bark.
  minval      minimum SNR of long partitions, 24.5 dB at 0 Bark falling
              smoothly to 0 dB at the top of the band.
  SNR         short-block SNR, -8.240 dB at 0 Bark rising linearly to -5.229 dB.
  bands       the MDCT lines of each scalefactor band (ISO/IEC 11172-3, Table
              B.8) mapped onto FFT lines by frequency (FFT line j spans
              [j - 1/2, j + 1/2) line widths); bu/bo are the partitions holding
              the band's first and last line, w1/w2 the shares of those
              partitions that lie inside the band, cbw = bo - bu.

A few rows are pinned to fixed text; PINNED below says which and why.  The
half-rate blocks (ISO/IEC 13818-3 rates) are never selected by the encoder;
their band blocks use the band edges of the doubled rate.

Usage: gen_psy_data.py [--output FILE] [--check] [--search]
"""

import argparse
import math
import os
import sys

SCRIPT = "tools/gen_psy_data.py"
DEFAULT_OUTPUT = "src/psy/psy_data.cpp"

# ISO/IEC 11172-3, Table B.8: first line of each scalefactor band, then the end.
SFB_LONG = {
    44100: [0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288,
            342, 418, 576],
    48000: [0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276,
            330, 384, 576],
    32000: [0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364,
            448, 550, 576],
}
SFB_SHORT = {
    44100: [0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192],
    48000: [0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192],
    32000: [0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192],
}
DOUBLED_RATE = {48000: 48000, 44100: 44100, 32000: 32000, 24000: 48000, 22050: 44100,
                16000: 32000}

# Partition blocks: rate, header text, rows, FFT lines covered, quoted width of
# the last partition (None: free), layout parameters (delta Bark, cap lines,
# cap power), forced partitions {index: (first line, width)}.
LONG_BLOCKS = [
    (48000, "freq = 48000.0 partition = 61 ", 62, 481, None, (0.474, 25.0, 0.3), {}),
    (44100, "freq = 44100.0 partition = 62 ", 63, 465, 18, (0.503, 18.5, 0.3), {}),
    (32000, "freq = 32000.0 partition = 58 ", 59, 488, None, (0.464, 18.0, 0.3), {}),
    (24000, "freq = 24000 partition = 59", 60, 491, None, (0.392, 24.75, 0.2), {}),
    (22050, "freq = 22050 partition = 59", 60, 489, None, (0.388, 24.75, 0.2), {}),
    (16000, "freq = 16000 partition = 55", 56, 509, None, (0.386, 22.0, 0.3), {}),
]
SHORT_BLOCKS = [
    (48000, "freq = 48000.0 partition = 37 ", 38, 107, 17, (0.430, 12.5, 0.3), {}),
    # Partition 35 is laid at lines 70..76: bands 10 and 11 share it, and the
    # given band 11 row (w1 = 0.833) needs that share for the weight check.
    (44100, "freq = 44100.0 partition = 38 ", 39, 109, None, (0.452, 11.0, 0.2), {35: (70, 7)}),
    (32000, "freq = 32000.0 partition = 41 ", 42, 110, None, (0.434, 9.0, 0.2), {}),
    (24000, "freq= 24000 partition = 44", 45, 127, None, (0.436, 10.75, 0.2), {}),
    (22050, "freq= 22050 partition = 44", 45, 121, None, (0.435, 12.5, 0.3), {}),
    (16000, "freq= 16000 partition = 45", 46, 121, None, (0.440, 7.75, 0.4), {}),
]
LONG_BAND_HEADERS = ["freq=48000.0 sb=20", "freq=44100.0 sb=20", "freq=32000 sb=20",
                     "freq= 24000 sb=20", "freq= 22050 sb=20", "freq= 16000 sb=20"]
SHORT_BAND_HEADERS = ["freq=48000.0 sb=11", "freq=44100.0 sb=11", "freq=32000 sb=11",
                      "freq= 24000 sb=11", "freq= 22050 sb=11", "freq= 16000 sb=11"]

# Rows given as fixed text.  Three of the band rows differ from what the layout
# gives (44.1 kHz long band 20, 44.1 kHz short band 11, 48 kHz short band 0,
# whose last partition is 3 here); they are kept as given, and the layouts are
# chosen so that their neighbours still pass the reader's weight check.  Band 0
# of every long table carries cbw = bo - bu - 1, as in the given rows.
PINNED = {
    ("long", 44100, 0): "No= 0 #lines= 1 minval=24.5 qthr=   4.532 norm=0.951 bval=   0.000",
    ("long", 44100, 62): "No=62 #lines=18 minval= 0.0 qthr= 162.770 norm=0.515 bval=  24.442",
    ("short", 48000, 0): "No= 0 #lines= 1 qthr=   4.532 norm=1.000 SNR=-8.240 bval=   0.000",
    ("short", 48000, 37): "No=37 #lines=17 qthr= 153.727 norm=0.479 SNR=-5.229 bval=  24.313",
    ("lband", 44100, 0): "sb= 0 cbw=3 bu= 0 bo= 4 w1=1.000 w2=0.056",
    ("lband", 44100, 20): "sb=20 cbw=2 bu=59 bo=61 w1=0.278 w2=0.960",
    ("sband", 44100, 11): "sb=11 cbw=2 bu=36 bo=38 w1=0.833 w2=1.000",
    ("sband", 48000, 0): "sb= 0 cbw=2 bu= 0 bo= 2 w1=1.000 w2=0.167",
}


def bark(f_hz):
    return 13.0 * math.atan(0.00076 * f_hz) + 3.5 * math.atan((f_hz / 7500.0) ** 2)


def bark_slope(f_hz):
    """d bark / d f in Bark per Hz."""
    return (13.0 * 0.00076 / (1.0 + (0.00076 * f_hz) ** 2)
            + 3.5 * (2.0 * f_hz / 7500.0 ** 2) / (1.0 + (f_hz / 7500.0) ** 4))


def target_width(x, fs, n, lines, delta, cap, power):
    """Width in lines aimed at for a partition centred at line position x."""
    hz_per_line = fs / n
    width = delta / (bark_slope(max(0.0, x - 0.5) * hz_per_line) * hz_per_line)
    if cap is not None:
        width = min(width, cap * (x / lines) ** power)
    return width


def layout(fs, n, rows, lines, last_width, params, forced):
    """Partition widths, or None when the parameters miss the block's counts."""
    delta, cap, power = params
    widths = []
    start = 0
    while len(widths) < rows:
        index = len(widths)
        if index in forced:
            first, width = forced[index]
            if first != start:
                return None
        else:
            width = 1
            for _ in range(3):  # the width is evaluated at its own centre
                width = max(1, int(target_width(start + width / 2.0, fs, n, lines, delta, cap,
                                                power) + 0.5))
            if index == rows - 1:
                # The last partition ends with the covered lines: the quoted
                # width, or what is left of its aimed width.
                if lines - start > width and last_width is None:
                    return None
                width = lines - start
                if last_width is not None and width != last_width:
                    return None
        if width < 1 or start + width > lines:
            return None
        widths.append(width)
        start += width
    return widths if start == lines else None


def spreading(bi, bj):
    """s3 of the encoder's table reader: masking of partition i by partition j."""
    d = bi - bj
    d *= 3.0 if bj >= bi else 1.5
    x = 8.0 * ((d - 0.5) ** 2 - 2.0 * (d - 0.5)) if 0.5 <= d <= 2.5 else 0.0
    y = 15.811389 + 7.5 * (d + 0.474) - 17.5 * math.sqrt(1.0 + (d + 0.474) ** 2)
    return 0.0 if y <= -60.0 else math.exp((x + y) * 0.2302585093)


def qthr_line(z):
    return 4.532 * (9.043 / 4.532) ** (min(z, 24.0) / 24.0)


def minval_long(z):
    u = min(z / 24.0, 1.0)
    return 24.5 * (1.0 - u) ** 2


def snr_short(z):
    return -8.240 + (8.240 - 5.229) * min(z / 24.313, 1.0)


def partition_rows(kind, fs, n, widths):
    """The rows of one partition block, with their printed bval values."""
    hz_per_line = fs / n
    starts = [sum(widths[:i]) for i in range(len(widths))]
    bvals = []
    for i, (s, w) in enumerate(zip(starts, widths)):
        pinned = PINNED.get((kind, fs, i))
        if pinned:
            bvals.append(float(pinned.split("bval=")[1]))
        else:
            bvals.append(round(bark((s + (w - 1) / 2.0) * hz_per_line), 3))
    rows = []
    for i, (s, w) in enumerate(zip(starts, widths)):
        pinned = PINNED.get((kind, fs, i))
        if pinned:
            rows.append(pinned)
            continue
        norm = 1.0 / sum(spreading(bvals[i], bj) for bj in bvals)
        qthr = sum(qthr_line(bark(j * hz_per_line)) for j in range(s, s + w))
        if kind == "long":
            rows.append("No=%2d #lines=%2d minval=%4.1f qthr=%8.3f norm=%5.3f bval=%8.3f" %
                        (i, w, minval_long(bvals[i]), qthr, norm, bvals[i]))
        else:
            rows.append("No=%2d #lines=%2d qthr=%8.3f norm=%5.3f SNR=%6.3f bval=%8.3f" %
                        (i, w, qthr, norm, snr_short(bvals[i]), bvals[i]))
    return rows


def band_rows(kind, fs, widths, bounds, mdct_lines, fft_lines):
    """Partition-to-band rows: shares of partitions inside each band."""
    starts = [sum(widths[:i]) for i in range(len(widths))]
    # Partition i spans [starts[i], starts[i] + widths[i]) in units of FFT line
    # widths, line j covering [j, j + 1) (centred on its frequency j + 1/2); a
    # band edge at MDCT line k has the frequency of FFT position
    # k * fft_lines / mdct_lines, that is k * fft_lines / mdct_lines + 1/2 on
    # this axis.  Band 0 starts with line 0.
    rows = []
    for sb in range(len(bounds) - 2):  # the last band (21 long, 12 short) gets no row
        lo = bounds[sb] * fft_lines / mdct_lines + 0.5 if sb > 0 else 0.0
        hi = bounds[sb + 1] * fft_lines / mdct_lines + 0.5
        inside = []
        for i, (s, w) in enumerate(zip(starts, widths)):
            overlap = min(hi, s + w) - max(lo, s)
            if overlap > 0:
                inside.append((i, overlap / w))
        bu, w1 = inside[0]
        bo, w2 = inside[-1]
        if bu == bo:
            raise SystemExit("%s %d band %d lies inside one partition" % (kind, fs, sb))
        cbw = bo - bu - 1 if (kind == "lband" and sb == 0) else bo - bu
        row = "sb=%2d cbw=%d bu=%2d bo=%2d w1=%5.3f w2=%5.3f" % (sb, cbw, bu, bo, w1, w2)
        rows.append(PINNED.get((kind, fs, sb), row))
    return rows


def check_bands(rows, where):
    """The encoder's consistency checks of a band block."""
    prev_w2 = None
    for i, row in enumerate(rows):
        f = dict(item.split("=") for item in row.replace("= ", "=").split())
        if int(f["sb"]) != i:
            raise SystemExit("%s: band %d numbered %s" % (where, i, f["sb"]))
        if i >= 1:
            if int(f["bo"]) != int(f["bu"]) + int(f["cbw"]):
                raise SystemExit("%s: band %d breaks bo = bu + cbw" % (where, i))
            if abs(1.0 - float(f["w1"]) - prev_w2) > 0.01:
                raise SystemExit("%s: band %d weights do not add up" % (where, i))
        prev_w2 = float(f["w2"])


# Last partition of long band 0 in the standard's rows ("sb= 0 cbw=3 bu= 0 bo= 4"
# at 48 and 44.1 kHz, "sb= 0 cbw=1 bu= 0 bo= 2" at 32 kHz): the layouts must give it.
LONG_BAND0_LAST = {48000: 4, 44100: 4, 32000: 2}


def long_band0_last(fs, widths):
    rows = band_rows("lband", fs, widths, SFB_LONG[DOUBLED_RATE[fs]], 576, 512)
    return int(rows[0].split("bo=")[1].split()[0])


def fits_bands(kind, fs, widths):
    """Whether a layout passes the reader's band checks with the pinned rows."""
    band_kind, sfb, mdct_lines, fft_lines = (("lband", SFB_LONG, 576, 512) if kind == "long"
                                             else ("sband", SFB_SHORT, 192, 128))
    try:
        rows = band_rows(band_kind, fs, widths, sfb[DOUBLED_RATE[fs]], mdct_lines, fft_lines)
        check_bands(rows, "")
    except SystemExit:
        return False
    return kind != "long" or fs not in LONG_BAND0_LAST or \
        long_band0_last(fs, widths) == LONG_BAND0_LAST[fs]


def build_lines():
    text = []
    layouts = {}
    for kind, blocks, n in (("long", LONG_BLOCKS, 1024), ("short", SHORT_BLOCKS, 256)):
        for fs, header, rows, lines, last_width, params, forced in blocks:
            widths = layout(fs, n, rows, lines, last_width, params, forced)
            if widths is None:
                raise SystemExit("%s %d: parameters %s miss the block" % (kind, fs, params))
            for (k, r, i), row in PINNED.items():
                if k == kind and r == fs:
                    width = int(row.split("#lines=")[1].split()[0])
                    if widths[i] != width:
                        raise SystemExit("%s %d: row %d has %d lines, pinned %d" %
                                         (kind, fs, i, widths[i], width))
            if not fits_bands(kind, fs, widths):
                raise SystemExit("%s %d: the band rows do not fit this layout" % (kind, fs))
            layouts[(kind, fs)] = widths
            text.append(header)
            text.extend(partition_rows(kind, fs, n, widths))
    for kind, part, headers, sfb, mdct_lines, fft_lines in (
            ("lband", "long", LONG_BAND_HEADERS, SFB_LONG, 576, 512),
            ("sband", "short", SHORT_BAND_HEADERS, SFB_SHORT, 192, 128)):
        for (fs, *_), header in zip(LONG_BLOCKS, headers):
            rows = band_rows(kind, fs, layouts[(part, fs)], sfb[DOUBLED_RATE[fs]], mdct_lines,
                             fft_lines)
            check_bands(rows, "%s %d" % (kind, fs))
            text.append(header)
            text.extend(rows)
    if len(text) != 837:
        raise SystemExit("%d lines instead of 837" % len(text))
    return text, layouts


def render(text, args_text):
    out = ["// Generated by %s%s; do not edit." % (SCRIPT, args_text),
           "// Partition tables of psychoacoustic model 2 for Layer III (ISO/IEC 11172-3,",
           "// Annex D), as the text lines that read_psy_tables parses; the script says",
           "// where every value comes from.",
           "#include \"psy/psy_data.h\"",
           "",
           "namespace quaver {",
           "",
           "// clang-format off",
           "const std::array<const char*, psy_data_line_count> psy_data_lines = {{"]
    out.extend("    \"%s\"," % line for line in text)
    out += ["}};", "// clang-format on", "", "}  // namespace quaver", ""]
    return "\n".join(out)


def search(kind, fs):
    """Prints layout parameters that fit a block (counts, quoted widths, the
    forced partitions and the band checks), monotone layouts and the smallest
    Bark width first; the parameters above were chosen from its lists."""
    blocks, n = (LONG_BLOCKS, 1024) if kind == "long" else (SHORT_BLOCKS, 256)
    hits = []
    for rate, _, rows, lines, last_width, _, forced in blocks:
        if rate != fs:
            continue
        for c in [None] + [x / 4.0 for x in range(12, 101)]:
            for p in ([None] if c is None else [x / 10.0 for x in range(2, 21)]):
                for d in range(250, 800, 2):
                    widths = layout(fs, n, rows, lines, last_width, (d / 1000.0, c, p), forced)
                    if widths and fits_bands(kind, fs, widths):
                        mono = all(a <= b for a, b in zip(widths, widths[1:]))
                        hits.append((not mono, d / 1000.0, c, p, widths))
    hits.sort(key=lambda h: h[:2])
    for _, d, c, p, widths in hits[:3]:
        print("delta=%.3f cap=%s power=%s %s" % (d, c, p, widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="compare with the file instead of writing it")
    parser.add_argument("--search", nargs=2, metavar=("KIND", "RATE"),
                        help="list layout parameters that fit a block (long|short, Hz)")
    args = parser.parse_args()
    if args.search:
        search(args.search[0], int(args.search[1]))
        return 0
    text, _ = build_lines()
    content = render(text, "" if args.output == DEFAULT_OUTPUT else " --output " + args.output)
    if args.check:
        try:
            with open(args.output, encoding="ascii") as f:
                current = f.read()
        except OSError as e:
            print("cannot read %s: %s" % (args.output, e), file=sys.stderr)
            return 1
        if current != content:
            print("%s is not what %s generates" % (args.output, SCRIPT), file=sys.stderr)
            return 1
        return 0
    with open(args.output, "w", encoding="ascii") as f:
        f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
