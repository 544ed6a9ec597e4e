// Settings and command line in-process: option parsing, decimal values, the
// header index searches, the progress and elapsed-time lines and the byte-order
// probe.
#include <bit>
#include <climits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/fixtures.h"
#include "common/error.h"

namespace quaver {
namespace {

// The outcome expected from one command line. The initial values are what plain "in.wav out.mp3"
// must give, so a case states only the fields its options change, and altering a default here
// alters the expectation of every case that leaves that field alone.
struct parsed_options {
    int bitrate_kbps = 128;
    int copyright = 0;
    int original = 0;
    int use_stdin = 0;
    int raw_pcm = 0;
    int raw_sample_rate = 0;
    int raw_big_endian = 0;
    int quality = 0;
    int mode = 0;  // 0 left/right, 1 joint stereo
    std::string input_name = "in.wav";
    std::string output_name = "out.mp3";
};

struct parse_case {
    std::vector<std::string_view> args;  // after the program name
    parsed_options expected;
};

// Puts the program name in front of args, since parse_args gets the list as main would, and resets
// settings first so nothing carries over from an earlier case. The result is false when the usage
// text is wanted; a quality out of range leaves as a fatal_error instead.
bool parse(const std::vector<std::string_view>& args, cli_settings& settings) {
    set_defaults(settings);
    std::vector<std::string_view> all = {"quaver"};
    all.insert(all.end(), args.begin(), args.end());
    return parse_args(settings, all);
}

TEST(ParseArgs, OptionsSetTheirFields) {
    // Builds an expectation by applying change to a fresh parsed_options. The parameter is generic
    // so that each case can pass its own short lambda.
    const auto opts = [](auto change) {
        parsed_options p;
        change(p);
        return p;
    };
    // The value of -b is always the next argument: "-b128 160" gives 160, and in "-b -h" the -h is
    // swallowed as a value that reads as 0. A value of 0 keeps the default 128, while -5 is stored
    // as it is. Longer spellings such as -copy and -mode still count, yet -hqx must not be taken
    // for -h. With several plain names the first is the input and the last the output, and a
    // repeated -m lets the last one win.
    const std::vector<parse_case> cases = {
        {{"in.wav", "out.mp3"}, {}},
        {{"-b", "0", "in.wav", "out.mp3"}, {}},
        {{"-b", "abc", "in.wav", "out.mp3"}, {}},
        {{"-b", "-h", "in.wav", "out.mp3"}, {}},
        {{"-b", "  64kbit", "in.wav", "out.mp3"}, opts([](auto& p) { p.bitrate_kbps = 64; })},
        {{"-b", "-5", "in.wav", "out.mp3"}, opts([](auto& p) { p.bitrate_kbps = -5; })},
        {{"-b128", "160", "in.wav", "out.mp3"}, opts([](auto& p) { p.bitrate_kbps = 160; })},
        {{"-br", "0", "in.wav", "out.mp3"}, opts([](auto& p) {
             // The value of -br is in bits per second and loses its remainder when divided by
             // 1000: 128000 gives 128, 192999 gives 192, and both 0 and 999 give 0, for which 112
             // is used. The option also sets original.
             p.bitrate_kbps = 112;
             p.original = 1;
         })},
        {{"-br", "999", "in.wav", "out.mp3"}, opts([](auto& p) {
             p.bitrate_kbps = 112;
             p.original = 1;
         })},
        {{"-br", "128000", "in.wav", "out.mp3"}, opts([](auto& p) { p.original = 1; })},
        {{"-brx", "192999", "in.wav", "out.mp3"}, opts([](auto& p) {
             p.bitrate_kbps = 192;
             p.original = 1;
         })},
        {{"-br", "-c", "in.wav", "out.mp3"}, opts([](auto& p) {
             p.bitrate_kbps = 112;
             p.original = 1;
             p.copyright = 1;
         })},
        {{"-br", "-", "out.mp3"}, opts([](auto& p) {
             // A lone dash after -br likewise keeps its own meaning, standard input, which leaves
             // the input name empty.
             p.bitrate_kbps = 112;
             p.original = 1;
             p.use_stdin = 1;
             p.input_name = "";
         })},
        {{"-copy", "-ox", "in.wav", "out.mp3"}, opts([](auto& p) {
             p.copyright = 1;
             p.original = 1;
         })},
        {{"-cr", "in.wav", "out.mp3"}, opts([](auto& p) { p.copyright = 1; })},
        {{"-crc", "-dm", "-hqx", "in.wav", "out.mp3"}, {}},
        {{"-r", "-x", "-f", "32000", "in.wav", "out.mp3"}, opts([](auto& p) {
             p.raw_pcm = 1;
             p.raw_big_endian = 1;
             p.raw_sample_rate = 32000;
         })},
        {{"-q", "100", "in.wav", "out.mp3"}, opts([](auto& p) { p.quality = 100; })},
        {{"-", "out.mp3"}, opts([](auto& p) {
             // The name is empty because the dash stands in the input's place. When a dash follows
             // "in.wav", as in the next case, the name already stored stays.
             p.use_stdin = 1;
             p.input_name = "";
         })},
        {{"in.wav", "-", "out.mp3"}, opts([](auto& p) { p.use_stdin = 1; })},
        {{"in.wav", "first.mp3", "out.mp3"}, {}},
        {{"-m", "j", "in.wav", "out.mp3"}, opts([](auto& p) { p.mode = 1; })},
        {{"-m", "j", "-m", "s", "in.wav", "out.mp3"}, {}},
        {{"-mode", "j", "in.wav", "out.mp3"}, opts([](auto& p) { p.mode = 1; })},
    };
    for (const parse_case& c : cases) {
        std::string joined;
        for (const std::string_view a : c.args) {
            joined += std::string(a) + " ";
        }
        SCOPED_TRACE(joined);
        cli_settings s;
        // An ASSERT, so a refused command line ends the whole test here, as the fields of a parse
        // that stopped early are not worth comparing.
        ASSERT_TRUE(parse(c.args, s));
        EXPECT_EQ(s.bitrate_kbps, c.expected.bitrate_kbps);
        EXPECT_EQ(s.copyright, c.expected.copyright);
        EXPECT_EQ(s.original, c.expected.original);
        EXPECT_EQ(s.use_stdin, c.expected.use_stdin);
        EXPECT_EQ(s.raw_pcm, c.expected.raw_pcm);
        EXPECT_EQ(s.raw_sample_rate, c.expected.raw_sample_rate);
        EXPECT_EQ(s.raw_big_endian, c.expected.raw_big_endian);
        EXPECT_EQ(s.quality, c.expected.quality);
        EXPECT_EQ(s.mode, c.expected.mode);
        EXPECT_EQ(s.input_name, c.expected.input_name);
        EXPECT_EQ(s.output_name, c.expected.output_name);
    }
}

// Each of these must return false without throwing. They cover a missing file name, -h at either
// end, an unknown option, an option whose value is missing, and modes other than exactly "j" or
// "s". In "out.mp3 -" the dash supplies the input, which leaves no output.
TEST(ParseArgs, UnusableCommandLinesAskForTheUsageText) {
    const std::vector<std::vector<std::string_view>> cases = {
        {},
        {"in.wav"},
        {"-h", "in.wav", "out.mp3"},
        {"in.wav", "out.mp3", "-h"},
        {"-z", "-q", "500", "in.wav", "out.mp3"},  // the parse stops at -z, before -q
        {"in.wav", "out.mp3", "-b"},
        {"in.wav", "out.mp3", "-f"},
        {"in.wav", "out.mp3", "-q"},
        {"in.wav", "out.mp3", "-br"},
        {"in.wav", "-c"},
        {"out.mp3", "-"},
        {"in.wav", "out.mp3", "-m"},
        {"-m", "x", "in.wav", "out.mp3"},
        {"-m", "J", "in.wav", "out.mp3"},
        {"-m", "js", "in.wav", "out.mp3"},
        {"-m", "", "in.wav", "out.mp3"},
        {"-m", "-c", "in.wav", "out.mp3"},
    };
    for (const auto& args : cases) {
        // The first case is empty, and front() on an empty vector is undefined, hence the test
        // before it.
        SCOPED_TRACE(args.empty() ? "(none)" : std::string(args.front()));
        cli_settings s;
        EXPECT_FALSE(parse(args, s));
    }
}

// The values lie just outside the accepted range at either end; 100 is accepted in
// OptionsSetTheirFields.
TEST(ParseArgs, QualityOutOfRangeThrowsToStandardOutputWithStatusOne) {
    for (const auto& [value, text] : std::vector<std::pair<std::string_view, std::string>>{
             {"101", "Quality error: 101\n"}, {"-1", "Quality error: -1\n"}}) {
        cli_settings s;
        try {
            parse({"-q", value, "in.wav", "out.mp3"}, s);
            // Reached only when parse returns normally. Without it a missing exception would let
            // the test pass.
            ADD_FAILURE() << "no quality error for " << value;
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
            EXPECT_EQ(e.where, console_stream::out);
            EXPECT_EQ(e.status, 1);
        }
    }
}

// Reading skips leading white space, takes one sign and stops at the first character that is not a
// digit, so "0x10" gives 0 and "- 5" gives 0 because a blank follows the sign. No digits at all
// gives 0, and values too large for an int are held at INT_MAX or INT_MIN rather than wrapping.
TEST(ReadDecimal, TakesBlanksSignAndLeadingDigits) {
    const std::vector<std::pair<std::string_view, int>> cases = {
        {"", 0},
        {"42", 42},
        {"  42", 42},
        {"\t\n-7x", -7},
        {"+12", 12},
        {"abc", 0},
        {"12abc", 12},
        {"- 5", 0},
        {"0x10", 0},
        {"007", 7},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"-2147483648", INT_MIN},
        {"2147483647", INT_MAX},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(read_decimal(text), value) << '"' << text << '"';
    }
}

TEST(HeaderIndices, StandardRatesMapToTheirIndices) {
    EXPECT_EQ(find_sampling_frequency(44100), 0);
    EXPECT_EQ(find_sampling_frequency(48000), 1);
    EXPECT_EQ(find_sampling_frequency(32000), 2);
    const std::vector<int> kbps = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (std::size_t i = 0; i < kbps.size(); ++i) {
        // Bitrate indices start at 1, since index 0 means free format in an MPEG header: 32 maps
        // to 1, 128 to 9 and 320 to 14.
        EXPECT_EQ(find_bitrate_index(kbps[i]), static_cast<int>(i) + 1) << kbps[i];
    }
}

// The inner try checks the text of the error, then rethrows it, because EXPECT_THROW needs the
// exception to leave the block.
TEST(HeaderIndices, OtherRatesFail) {
    for (const int hz : {16000, 22050, 24000, 11025, 0, -44100, 96000}) {
        EXPECT_THROW(
            {
                try {
                    find_sampling_frequency(hz);
                } catch (const fatal_error& e) {
                    EXPECT_EQ(std::string(e.what()), "[ERROR] Invalid samplerate\n");
                    EXPECT_EQ(e.status, -1);
                    throw;
                }
            },
            fatal_error)
            << hz;
    }
    // 31 and 321 sit just outside the table and 100 falls between two entries, so neither clamping
    // nor rounding to the nearest rate would pass.
    for (const int kbps : {100, 31, 321, 384, -128}) {
        EXPECT_THROW(
            {
                try {
                    find_bitrate_index(kbps);
                } catch (const fatal_error& e) {
                    EXPECT_EQ(std::string(e.what()), "[ERROR] Invalid bitrate\n");
                    throw;
                }
            },
            fatal_error)
            << kbps;
    }
}

// Counts the flushes that reach the stream buffer.
struct flush_counter : std::stringbuf {
    int flushes = 0;
    // Flushing an ostream calls sync() on its buffer, which makes this the place to count. The
    // base result is passed on because -1 would mark the stream as bad.
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

TEST(Progress, LineForFileAndStandardInputFlushedEachTime) {
    flush_counter buffer;
    std::ostream out(&buffer);
    cli_settings s;
    s.out = &out;
    s.total_frames = 100;
    show_progress(s, 5);
    // The line starts with a carriage return and has no newline, so on a terminal each one
    // overwrites the last. Both numbers are padded to six columns.
    EXPECT_EQ(buffer.str(), "\r[Frame      5 of    100] (5.00%)");
    EXPECT_EQ(buffer.flushes, 1);
    show_progress(s, 100);
    EXPECT_EQ(buffer.str(),
              "\r[Frame      5 of    100] (5.00%)\r[Frame    100 of    100] (100.00%)");
    EXPECT_EQ(buffer.flushes, 2);
    // This empties the text only; the flush count runs on, which is why 3 is expected below.
    buffer.str("");
    // The total is still 100 here, so it is the use of standard input alone that drops it from the
    // line.
    s.use_stdin = 1;
    show_progress(s, 5);
    EXPECT_EQ(buffer.str(), "\r[Frame      5]");
    EXPECT_EQ(buffer.flushes, 3);
    // An input of unknown length (read until it ends) has no total to show.
    buffer.str("");
    // Back to a named file, so that the zero total alone is what hides the total and the
    // percentage, which would otherwise divide by zero.
    s.use_stdin = 0;
    s.total_frames = 0;
    show_progress(s, 7);
    EXPECT_EQ(buffer.str(), "\r[Frame      7]");
}

// Fields are padded with blanks, not zeros: 3725 s is 1 h, 2 min and 5 s. Hours do not wrap into
// days, and widen past two columns when they must.
TEST(ElapsedTime, HoursMinutesSecondsInTwoColumns) {
    EXPECT_EQ(format_elapsed(0), " Finished in  0: 0: 0\n");
    EXPECT_EQ(format_elapsed(3725), " Finished in  1: 2: 5\n");
    EXPECT_EQ(format_elapsed(59 * 60 + 59), " Finished in  0:59:59\n");
    EXPECT_EQ(format_elapsed(100 * 3600 + 61), " Finished in 100: 1: 1\n");
}

TEST(ByteOrder, ProbeMatchesTheHost) {
    // The probe answers 1 for a big-endian host and 2 otherwise.
    EXPECT_EQ(probe_byte_order(), std::endian::native == std::endian::big ? 1 : 2);
    cli_settings s;
    set_defaults(s);
    EXPECT_EQ(s.native_byte_order, probe_byte_order());
}

// The second run uses the same arguments in the same process, so any state the first left behind
// would show as a difference in the console text.
TEST(Run, TwoRunsInOneProcessPrintTheSame) {
    const testing_support::scratch_dir dir;
    const std::string in = dir.write(
        "in.wav", testing_support::wave_file(1, 32000, testing_support::test_samples(3000)));
    const std::string out = (dir.path() / "out.mp3").string();
    testing_support::console_result first =
        testing_support::run_in_process({"-b", "56", "-c", in, out});
    testing_support::console_result second =
        testing_support::run_in_process({"-b", "56", "-c", in, out});
    EXPECT_EQ(first.status, 0);
    // The elapsed time can differ between runs, so its line has to go before the texts are
    // compared.
    EXPECT_TRUE(testing_support::strip_elapsed_line(first.out));
    EXPECT_TRUE(testing_support::strip_elapsed_line(second.out));
    // 3000 samples at 32000 Hz last about 0.09 s, hence a length of zero.
    EXPECT_EQ(first.out,
              "Microsoft RIFF, WAVE audio, PCM, mono 32000Hz 16bit, Length:  0: 0: 0\n"
              "MPEG-I layer III, mono  Psychoacoustic Model: AT&T\n"
              "Bitrate=56 kbps  De-emphasis: none  CRC: off  (C)\n"
              "Encoding \"" +
                  in + "\" to \"" + out + "\"\n" + testing_support::progress_lines(3000));
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, first.err);
}

}  // namespace
}  // namespace quaver
