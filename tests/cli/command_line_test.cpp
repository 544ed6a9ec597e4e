// The quaver executable end to end: exact standard output, standard error and
// exit status for the command line, the input description, the summary and
// every refusal of the input.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fixtures.h"
#include "cli/process_runner.h"

namespace quaver {
namespace {

using testing_support::chunk;
using testing_support::chunk_with_size;
using testing_support::fmt_payload;
using testing_support::le32;
using testing_support::pcm_big_endian;
using testing_support::pcm_little_endian;
using testing_support::riff;
using testing_support::test_samples;
using testing_support::wave_file;

// Expected at the start of standard error in each run made by expect_run, refused command lines
// included, so the cases give just the text that follows it.
const std::string banner =
    "quaver 1.0.0, an MPEG-1 Layer III audio encoder, 2026\n"
    "quaver command-line build for POSIX systems, 2026\n";

// This follows the banner on standard error, not standard output, and goes with status 255 even
// when -h asked for it. The comparison is exact, so a changed space or option line in the program
// has to be changed here too.
const std::string usage =
    "USAGE   :  quaver [options] <infile> <outfile>\n"
    "OPTIONS : -h            this help message\n"
    "          -b <bitrate>  set the bitrate, default 128kbit\n"
    "          -c            set copyright flag, default off\n"
    "          -o            set original flag, default off\n"
    "          -r            force raw PCM reading instead of wav\n"
    "          -f <Hz>       set frequency for PCM reading. Default: 44100\n"
    "          -x            pcm is bigEndian byte order (default: littleEndian)\n"
    "          -q <int>      Quality switch. (Default : 0. highest quality)\n"
    "                        [Normal range is 0.. 30]\n"
    "          ==== Tarvix.exe compatible parameters for Win32 ====\n"
    "          -br <bitrate> set the bitrate, default 112kbit\n"
    "          -dm           set downmix for mono, default off(cannot use)\n"
    "          -crc          set CRC flag, default off(cannot use)\n"
    "          -hq           set High quality output, default off(cannot use)\n"
    "\n"
    "Use - as infile to read from stdin\n"
    "\n";

// Two frames of stereo input at 44.1 kHz: 2304 sample pairs.
const std::string two_frames = wave_file(2, 44100, test_samples(2 * 2304));
// Kept apart from the rest of the line because the program prints its description piece by piece.
// An input refused after the WAVE mark but before its format is accepted leaves exactly this
// prefix, with no line end.
const std::string wave_prefix = "Microsoft RIFF, WAVE audio, ";
// The length is in whole seconds: 2304 pairs at 44100 Hz last about 0.05 s and show as 0: 0: 0.
// The long-input test replaces the last nine characters of this string, so the line must keep
// ending in the length field and a line end.
const std::string stereo_44k = wave_prefix + "PCM, stereo 44100Hz 16bit, Length:  0: 0: 0\n";
// The two spaces before the line end matter. After "off " come an optional "Original", one space,
// and an optional "(C)". With neither flag both spaces remain; with -c alone the text is "off
// (C)", with both flags "off Original (C)".
const std::string stereo_summary =
    "MPEG-I layer III, stereo  Psychoacoustic Model: AT&T\n"
    "Bitrate=128 kbps  De-emphasis: none  CRC: off  \n";
// The names appear as typed on the command line, without a directory, which works because the
// program is started inside the scratch directory.
const std::string encoding = "Encoding \"in.wav\" to \"out.mp3\"\n";
// The argument counts samples per channel, not values: stereo input of 4608 values and mono input
// of 2304 values share these lines.
const std::string progress_two = testing_support::progress_lines(2304);
// The arguments are format tag, channels, rate and bits per sample. This is the valid chunk that
// the refusal cases place next to a broken one, so that one fault decides the result.
const std::string fmt_stereo = chunk("fmt ", fmt_payload(1, 2, 44100, 16));

// One run and everything it must print. The cases fill this by position, so a new or moved field
// means changing each initializer, and swapping out with err would still compile.
struct command_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;    // written to both in.wav and in.pcm
    bool input_on_stdin;  // the same bytes also go to the standard input
    std::string out;      // standard output without the elapsed-time line
    std::string err;      // standard error after the banner
    int status;           // 255 is the status -1
};

// Runs one case inside a scratch directory and compares status and both streams in full. The
// checks are EXPECTs, so a failing case does not stop the cases after it.
void expect_run(const command_case& c) {
    // The tests loop over tables, so a failure's line number alone would not tell which case
    // broke; the trace adds its name.
    SCOPED_TRACE(c.name);
    const testing_support::scratch_dir dir;
    dir.write("in.wav", c.input);
    dir.write("in.pcm", c.input);
    // Cases that read a file get an empty standard input, so a program that wrongly read from
    // there would find no samples and fail the comparison.
    testing_support::process_result result =
        testing_support::run_quaver(c.args, dir.path().string(), c.input_on_stdin ? c.input : "");
    EXPECT_EQ(result.status, c.status);
    // The elapsed time differs from run to run, so its line is cut out of result.out before the
    // comparison below. A successful run must have that line. For a failed run nothing is cut, so
    // an elapsed-time line printed there shows up as a difference.
    if (c.status == 0) {
        EXPECT_TRUE(testing_support::strip_elapsed_line(result.out)) << result.out;
    }
    // Compared whole, so output printed before an error counts as well: a refused input must stop
    // at exactly the expected point of its description.
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, banner + c.err);
}

// Standard output must stay empty here: the command line is judged before the input is described.
// Most cases supply a good two-frame WAVE, so the refusal can come from the arguments alone.
TEST(CommandLine, BadCommandLinesShowTheUsageText) {
    // Two file names are needed, and options do not count as names: "in.wav -c" has one. A lone
    // "-" is a name, standing for the standard input, so "- -o" also lacks its output. An option
    // that takes a value fails when it is the last argument.
    const std::vector<command_case> cases = {
        {"no arguments", {}, "", false, "", usage, 255},
        {"input alone", {"in.wav"}, two_frames, false, "", usage, 255},
        {"help", {"-h", "in.wav", "out.mp3"}, two_frames, false, "", usage, 255},
        {"unknown letter", {"in.wav", "out.mp3", "-z"}, two_frames, false, "", usage, 255},
        {"bitrate value missing", {"in.wav", "out.mp3", "-b"}, two_frames, false, "", usage, 255},
        {"rate value missing", {"in.wav", "out.mp3", "-f"}, two_frames, false, "", usage, 255},
        {"quality value missing", {"in.wav", "out.mp3", "-q"}, two_frames, false, "", usage, 255},
        {"long bitrate last", {"in.wav", "out.mp3", "-br"}, two_frames, false, "", usage, 255},
        {"no output name", {"in.wav", "-c"}, two_frames, false, "", usage, 255},
        {"stdin without output", {"-", "-o"}, two_frames, true, "", usage, 255},
        {"stereo mode missing", {"in.wav", "out.mp3", "-m"}, two_frames, false, "", usage, 255},
        {"stereo mode unknown",
         {"-m", "d", "in.wav", "out.mp3"},
         two_frames,
         false,
         "",
         usage,
         255},
    };
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

// Unlike the usage faults, this message goes to standard output and the status is 1, with just the
// banner on standard error. Both limits are about the accepted range, 0 to 100, which is wider
// than the normal range in the usage text.
TEST(CommandLine, QualityOutsideZeroToHundredEndsWithStatusOne) {
    // The value after -q is taken as a number even with a leading minus, so -1 is a bad quality
    // and not an unknown option. In "-q 200 -h" the quality error wins over the help text, which
    // shows that arguments are checked from left to right as they are read. 100 itself still
    // encodes.
    const std::vector<command_case> cases = {
        {"101",
         {"-q", "101", "in.wav", "out.mp3"},
         two_frames,
         false,
         "Quality error: 101\n",
         "",
         1},
        {"-1", {"-q", "-1", "in.wav", "out.mp3"}, two_frames, false, "Quality error: -1\n", "", 1},
        {"before a later usage fault",
         {"-q", "200", "-h"},
         "",
         false,
         "Quality error: 200\n",
         "",
         1},
        {"100 is accepted",
         {"-q", "100", "in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k + stereo_summary + encoding + progress_two,
         "",
         0},
    };
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

// Each accepted option is checked through the summary text it changes, or leaves unchanged in the
// case of the ignored ones.
TEST(CommandLine, OptionsShowInTheSummary) {
    // Stops before the bitrate line, so that cases changing the bitrate or flags can spell out
    // that line themselves. Joint stereo changes the line before it and therefore cannot use this
    // string.
    const std::string head = stereo_44k + "MPEG-I layer III, stereo  Psychoacoustic Model: AT&T\n";
    const std::string tail = encoding + progress_two;
    // The -br form takes bit/s (128000 shows as 128 kbps) and also turns on the original flag.
    // Followed by another option it falls back to 112 and leaves that option to be read, so "-br
    // -c" shows both "Original" and "(C)". A bitrate of 100 is refused after the input has been
    // described, hence the WAVE line alone on standard output.
    const std::vector<command_case> cases = {
        {"defaults",
         {"in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k + stereo_summary + tail,
         "",
         0},
        {"bitrate and flags",
         {"-b", "320", "-c", "-o", "in.wav", "out.mp3"},
         two_frames,
         false,
         head + "Bitrate=320 kbps  De-emphasis: none  CRC: off Original (C)\n" + tail,
         "",
         0},
        {"long bitrate in bit/s",
         {"-br", "128000", "in.wav", "out.mp3"},
         two_frames,
         false,
         head + "Bitrate=128 kbps  De-emphasis: none  CRC: off Original \n" + tail,
         "",
         0},
        {"long bitrate before an option",
         {"-br", "-c", "in.wav", "out.mp3"},
         two_frames,
         false,
         head + "Bitrate=112 kbps  De-emphasis: none  CRC: off Original (C)\n" + tail,
         "",
         0},
        {"ignored compatibility options",
         {"-crc", "-dm", "-hq", "in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k + stereo_summary + tail,
         "",
         0},
        {"-copy acts as -c",
         {"-copy", "in.wav", "out.mp3"},
         two_frames,
         false,
         head + "Bitrate=128 kbps  De-emphasis: none  CRC: off  (C)\n" + tail,
         "",
         0},
        {"third name replaces the output",
         {"in.wav", "first.mp3", "out.mp3"},
         two_frames,
         false,
         stereo_44k + stereo_summary + tail,
         "",
         0},
        {"joint stereo",
         {"-m", "j", "in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k + "MPEG-I layer III, j-stereo  Psychoacoustic Model: AT&T\n" +
             "Bitrate=128 kbps  De-emphasis: none  CRC: off  \n" + tail,
         "",
         0},
        {"left/right stereo named",
         {"-m", "s", "in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k + stereo_summary + tail,
         "",
         0},
        {"bitrate not in the table",
         {"-b", "100", "in.wav", "out.mp3"},
         two_frames,
         false,
         stereo_44k,
         "[ERROR] Invalid bitrate\n",
         255},
    };
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

// Inputs the WAVE reader accepts, plus one whose header is fine but whose rate the encoder
// refuses.
TEST(CommandLine, DescribesWaveInputs) {
    // Interleaved left and right values, so this makes 2304 pairs, the same length as two_frames.
    const auto samples = test_samples(2 * 2304);
    const std::string list = chunk("LIST", "INFOISFT\x05\0\0\0test\0");
    // Extra bytes in fmt and chunks between fmt and data have to be skipped, and reading must stop
    // at the end of data: 2000 values are 1000 pairs, and the 100 bytes of the LIST chunk behind
    // them do not count. At 22050 Hz the full description line appears before the error, because
    // the header itself is readable.
    const std::vector<command_case> cases = {
        {"mono",
         {"in.wav", "out.mp3"},
         wave_file(1, 44100, test_samples(2304)),
         false,
         wave_prefix + "PCM, mono 44100Hz 16bit, Length:  0: 0: 0\n" +
             "MPEG-I layer III, mono  Psychoacoustic Model: AT&T\n" +
             "Bitrate=128 kbps  De-emphasis: none  CRC: off  \n" + encoding + progress_two,
         "",
         0},
        {"mono ignores joint stereo",
         {"-m", "j", "in.wav", "out.mp3"},
         wave_file(1, 44100, test_samples(2304)),
         false,
         wave_prefix + "PCM, mono 44100Hz 16bit, Length:  0: 0: 0\n" +
             "MPEG-I layer III, mono  Psychoacoustic Model: AT&T\n" +
             "Bitrate=128 kbps  De-emphasis: none  CRC: off  \n" + encoding + progress_two,
         "",
         0},
        {"48 kHz",
         {"in.wav", "out.mp3"},
         wave_file(2, 48000, samples),
         false,
         wave_prefix + "PCM, stereo 48000Hz 16bit, Length:  0: 0: 0\n" + stereo_summary + encoding +
             progress_two,
         "",
         0},
        {"LIST between fmt and data",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + list + chunk("data", pcm_little_endian(samples))),
         false,
         stereo_44k + stereo_summary + encoding + progress_two,
         "",
         0},
        {"fmt of 18 bytes",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16, std::string(2, '\0'))) +
              chunk("data", pcm_little_endian(samples))),
         false,
         stereo_44k + stereo_summary + encoding + progress_two,
         "",
         0},
        {"data followed by a chunk",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk("data", pcm_little_endian(test_samples(2000))) +
              chunk("LIST", std::string(100, 'x'))),
         false,
         stereo_44k + stereo_summary + encoding + testing_support::progress_lines(1000),
         "",
         0},
        {"22050 Hz",
         {"in.wav", "out.mp3"},
         wave_file(2, 22050, samples),
         false,
         wave_prefix + "PCM, stereo 22050Hz 16bit, Length:  0: 0: 0\n",
         "[ERROR] Invalid samplerate\n",
         255},
    };
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

// Standard output shows how far the reader got before it gave up, so these cases also fix the
// order of its checks. Moving a check in the reader changes the expected prefix even when the
// error text stays the same.
TEST(CommandLine, RefusesBrokenOrUnsupportedWaveInputs) {
    // What is printed once fmt has been accepted. The length needs the size of the data chunk, so
    // when that chunk cannot be found the line ends here, without "Length:".
    const std::string to_16bit = wave_prefix + "PCM, stereo 44100Hz 16bit, ";
    // A small valid data chunk: 8 values, or 16 bytes of samples. It is there so that the fault
    // placed before it is the reason for the refusal.
    const std::string data = chunk("data", pcm_little_endian(test_samples(8)));
    // Shared by a name that does not exist and by ".", the scratch directory itself. In both cases
    // nothing may be described first.
    const std::string unable = "[ERROR] Unable to open file\n";
    // A single message for a data chunk that is absent, of size 0, or out of reach behind a chunk
    // whose stated size runs past the end of the file.
    const std::string no_data = "[ERROR] Can't find data chunk\n";
    // The fmt chunk must come first after WAVE, so a LIST before it is refused although one after
    // it is skipped. The channel count is read as signed: -2 gives "Invalid channel count", while
    // an unsigned 65534 would be "More than 2 channels". The sample size is checked after channels
    // and rate are printed. In the huge-size cases a signed reading would turn 0xFFFFFFFF into -1
    // and 0xFFFFFFF0 into -16, and the skip would go backwards.
    const std::vector<command_case> cases = {
        {"missing file", {"missing.wav", "out.mp3"}, "", false, "", unable, 255},
        {"directory", {".", "out.mp3"}, "", false, "", unable, 255},
        {"empty file",
         {"in.wav", "out.mp3"},
         std::string(),
         false,
         "",
         "[ERROR] Premature EOF in input !?!\n",
         255},
        {"not RIFF",
         {"in.wav", "out.mp3"},
         "RIFX" + le32(36) + "WAVE",
         false,
         "",
         "[ERROR] Input not a MS-RIFF file\n",
         255},
        {"not WAVE",
         {"in.wav", "out.mp3"},
         "RIFF" + le32(36) + "AVI " + fmt_stereo,
         false,
         "Microsoft RIFF, ",
         "[ERROR] Input not WAVE audio\n",
         255},
        {"ends after WAVE",
         {"in.wav", "out.mp3"},
         "RIFF" + le32(4) + "WAVE",
         false,
         wave_prefix,
         "[ERROR] Premature EOF in input !?!\n",
         255},
        {"LIST before fmt",
         {"in.wav", "out.mp3"},
         riff(chunk("LIST", "abcd") + fmt_stereo + data),
         false,
         wave_prefix,
         "[ERROR] Can't find format chunk\n",
         255},
        {"float format",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(3, 2, 44100, 16)) + data),
         false,
         wave_prefix,
         "[ERROR] Unknown WAVE format\n",
         255},
        {"three channels",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 3, 44100, 16)) + data),
         false,
         wave_prefix,
         "[ERROR] More than 2 channels\n\n",
         255},
        {"8 bit",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 2, 44100, 8)) + data),
         false,
         wave_prefix + "PCM, stereo 44100Hz ",
         "[ERROR] NOT 16 Bit !!!\n\n",
         255},
        {"24 bit mono",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 1, 44100, 24)) + data),
         false,
         wave_prefix + "PCM, mono 44100Hz ",
         "[ERROR] NOT 16 Bit !!!\n\n",
         255},
        {"no channels",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 0, 44100, 16)) + data),
         false,
         wave_prefix,
         "[ERROR] Invalid channel count\n",
         255},
        {"negative channels",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, -2, 44100, 16)) + data),
         false,
         wave_prefix,
         "[ERROR] Invalid channel count\n",
         255},
        {"rate 0",
         {"in.wav", "out.mp3"},
         riff(chunk("fmt ", fmt_payload(1, 2, 0, 16)) + data),
         false,
         wave_prefix,
         "[ERROR] Invalid samplerate\n",
         255},
        {"fmt ends early",
         {"in.wav", "out.mp3"},
         riff(chunk_with_size("fmt ", 40, fmt_payload(1, 2, 44100, 16))),
         false,
         to_16bit,
         no_data,
         255},
        {"no data chunk",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk("LIST", "abcd")),
         false,
         to_16bit,
         no_data,
         255},
        {"data of size 0",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk("data", "")),
         false,
         to_16bit,
         no_data,
         255},
        {"chunk longer than the file",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk_with_size("LIST", 1000, "abcd") + data),
         false,
         to_16bit,
         no_data,
         255},
        // Chunk sizes are unsigned 32-bit: 2^31 and more reach past the file.
        {"chunk of 2^31 bytes",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk_with_size("LIST", 0x80000000, "abcd") + data),
         false,
         to_16bit,
         no_data,
         255},
        {"chunk of 2^32 - 1 bytes",
         {"in.wav", "out.mp3"},
         riff(fmt_stereo + chunk_with_size("LIST", 0xFFFFFFFF, "abcd") + data),
         false,
         to_16bit,
         no_data,
         255},
        {"fmt of 2^32 - 16 bytes",
         {"in.wav", "out.mp3"},
         riff(chunk_with_size("fmt ", 0xFFFFFFF0, fmt_payload(1, 2, 44100, 16)) + data),
         false,
         to_16bit,
         no_data,
         255},
    };
    // The cases are independent runs, so they may be reordered or extended freely; what each one
    // expects is complete in its own entry.
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

// Headerless input is described from the options alone, as there is nothing in the data to check
// them against: byte order and rate are printed as given, and the summary shows stereo.
TEST(CommandLine, ReadsHeaderlessPcmAndTheStandardInput) {
    const auto samples = test_samples(2 * 2304);
    // The bare sample bytes, used both as a raw file and as the payload of the streamed WAVE, so
    // the two kinds of input carry the same 2304 pairs.
    const std::string le = pcm_little_endian(samples);
    // The standard input has its own form of progress lines. It is expected even for a WAVE on
    // stdin whose header does state its size.
    const std::string stdin_progress = testing_support::stdin_progress_lines(2304);
    // Both the RIFF and the data size are 0xFFFFFFFF, while fmt keeps its true size. That value is
    // accepted for data as "length unknown", whereas for a LIST chunk in the refusal test the same
    // size makes the data chunk unreachable.
    const std::string streamed_wave =
        "RIFF" + le32(0xFFFFFFFF) + "WAVE" + fmt_stereo + chunk_with_size("data", 0xFFFFFFFF, le);
    // The last streamed case reads from a file and still expects the stdin form of progress, so an
    // unknown length is enough to select it. The raw cases read in.pcm, and the big-endian one
    // holds the same values with their bytes the other way round. A broken WAVE gives the same
    // error from stdin as from a file.
    const std::vector<command_case> cases = {
        {"raw little-endian",
         {"-r", "in.pcm", "out.mp3"},
         le,
         false,
         "Raw PCM, littleEndian, 44100Hz 16bit, Length:  0: 0: 0\n" + stereo_summary +
             "Encoding \"in.pcm\" to \"out.mp3\"\n" + progress_two,
         "",
         0},
        {"raw big-endian at 32 kHz",
         {"-r", "-x", "-f", "32000", "in.pcm", "out.mp3"},
         pcm_big_endian(samples),
         false,
         "Raw PCM, bigEndian, 32000Hz 16bit, Length:  0: 0: 0\n" + stereo_summary +
             "Encoding \"in.pcm\" to \"out.mp3\"\n" + progress_two,
         "",
         0},
        {"raw at 22050 Hz",
         {"-r", "-f", "22050", "in.pcm", "out.mp3"},
         le,
         false,
         "Raw PCM, littleEndian, 22050Hz 16bit, Length:  0: 0: 0\n",
         "[ERROR] Invalid samplerate\n",
         255},
        {"WAVE on stdin",
         {"-", "out.mp3"},
         two_frames,
         true,
         stereo_44k + stereo_summary + "Encoding stdin to \"out.mp3\"\n" + stdin_progress,
         "",
         0},
        {"raw on stdin reads to the end",
         {"-r", "-", "out.mp3"},
         le,
         true,
         "Raw PCM, littleEndian, 44100Hz 16bit, Length:  0: 0: 0\n" + stereo_summary +
             "Encoding stdin to \"out.mp3\"\n" + stdin_progress,
         "",
         0},
        // A WAVE written to a pipe cannot fill in its sizes: 0xFFFFFFFF, read to the end.
        {"WAVE of unknown length on stdin",
         {"-", "out.mp3"},
         streamed_wave,
         true,
         stereo_44k + stereo_summary + "Encoding stdin to \"out.mp3\"\n" + stdin_progress,
         "",
         0},
        {"WAVE of unknown length in a file",
         {"in.wav", "out.mp3"},
         streamed_wave,
         false,
         stereo_44k + stereo_summary + encoding + stdin_progress,
         "",
         0},
        {"broken WAVE on stdin",
         {"-", "out.mp3"},
         "RIFF" + le32(4) + "WAVE",
         true,
         wave_prefix,
         "[ERROR] Premature EOF in input !?!\n",
         255},
    };
    for (const command_case& c : cases) {
        expect_run(c);
    }
}

TEST(CommandLine, LongInputShowsItsLengthAndEveryFrame) {
    // 10 s of stereo at 44.1 kHz: 441000 pairs, 383 frames of input (382.8
    // rounded up) and those that carry its end through the encoder's delay.
    const testing_support::scratch_dir dir;
    // Two values per pair, each of them 3: the test is about length and frame counting, so the
    // sound does not matter.
    dir.write("in.wav", wave_file(2, 44100, std::vector<std::int16_t>(2 * 441000, 3)));
    testing_support::process_result result =
        testing_support::run_quaver({"in.wav", "out.mp3"}, dir.path().string());
    EXPECT_EQ(result.status, 0);
    // Has to run before the comparisons below, since it removes the line from result.out itself.
    EXPECT_TRUE(testing_support::strip_elapsed_line(result.out));
    // Cuts the nine characters " 0: 0: 0" plus line end from the short description and puts the
    // ten-second length in their place.
    const std::string head =
        stereo_44k.substr(0, stereo_44k.size() - 9) + " 0: 0:10\n" + stereo_summary + encoding;
    // An ASSERT, because the next line takes a substring starting at head.size(), which would
    // throw if the output were shorter than that.
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    const std::string progress = result.out.substr(head.size());
    EXPECT_EQ(progress, testing_support::progress_lines(441000));
    // A literal check beside the helper, so that a mistake shared by progress_lines and the
    // program would still be seen. The 34 characters cover the first update with both carriage
    // returns. 385 is the 383 input frames plus 2 for the delay, and 1 / 385 is 0.26 %.
    EXPECT_EQ(progress.substr(0, 34), "\r[Frame      1 of    385] (0.26%)\r");
}

// QUAVER_THREADS=1 and 2 and the command's own choice: the same console
// streams, status and stream for every kind of run, the refused ones included.
TEST(CommandLine, OneOrTwoThreadsGiveTheSameRun) {
    // Holds no expected output: the run with one thread serves as the reference for the others.
    struct run_case {
        const char* name;
        // Pasted directly in front of "in.wav", so a non-empty value must end with a space.
        std::string options;  // before the file names
        std::string input;
    };
    // The lengths are chosen around the frame size of 1152 samples per channel: 30 frames and 20
    // pairs, 25 frames and one and a half pairs, 20 frames and one mono sample, less than one
    // frame (700 pairs), exactly 9 frames, and nothing.
    const std::vector<run_case> cases = {
        {"stereo 44.1 kHz, q 0", "", wave_file(2, 44100, test_samples(2 * 1152 * 30 + 40))},
        {"joint stereo 44.1 kHz, 96 kbit/s", "-m j -b 96 ",
         wave_file(2, 44100, test_samples(2 * 1152 * 25 + 3, 4))},
        {"mono 32 kHz, 32 kbit/s, q 100", "-b 32 -q 100 ",
         wave_file(1, 32000, test_samples(1152 * 20 + 1, 2))},
        {"stereo 48 kHz, 320 kbit/s, a few samples", "-b 320 -q 5 ",
         wave_file(2, 48000, test_samples(2 * 700, 3))},
        {"headerless big-endian", "-r -x -b 192 ", pcm_big_endian(test_samples(2 * 1152 * 9))},
        {"no sample at all", "", wave_file(2, 44100, {})},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testing_support::process_result> runs;
        std::vector<std::string> streams;
        // The text is a shell assignment placed before the command, with its trailing space; the
        // empty string sets no thread count.
        for (const char* threads : {"QUAVER_THREADS=1 ", "QUAVER_THREADS=2 ", ""}) {
            const testing_support::scratch_dir dir;
            dir.write("in.wav", c.input);
            // A shell is used so that the variable can be set for this run. The argument after the
            // -c text becomes $0, here the path of the encoder, and its quotes keep a path with
            // spaces in one piece. The options are pasted in unquoted, so the shell splits them
            // into separate arguments.
            testing_support::process_result r = testing_support::run_process(
                "/bin/sh",
                {"-c", std::string(threads) + "exec \"$0\" " + c.options + "in.wav out.mp3",
                 QUAVER_BINARY},
                "", dir.path().string());
            // The result is ignored on purpose: a refused run has no such line, and whether the
            // streams agree is checked below.
            testing_support::strip_elapsed_line(r.out);
            runs.push_back(r);
            // Opened in binary to compare the encoded bytes unchanged. If a run left no output
            // file, the stream fails to open and an empty string is stored, so refused runs can
            // still be compared.
            std::ifstream f(dir.path() / "out.mp3", std::ios::binary);
            streams.emplace_back(std::istreambuf_iterator<char>(f),
                                 std::istreambuf_iterator<char>());
        }
        // Entry i of runs and streams belongs to the same thread setting, and entry 0 is the
        // one-thread run. Agreement is all that is tested here, so an error common to the three
        // settings would pass.
        for (std::size_t i = 1; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].status, runs[0].status);
            EXPECT_EQ(runs[i].out, runs[0].out);
            EXPECT_EQ(runs[i].err, runs[0].err);
            EXPECT_EQ(streams[i], streams[0]);
        }
    }
}

}  // namespace
}  // namespace quaver
