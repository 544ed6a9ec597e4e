// quaver_bench: encodes generated inputs and prints, per input, the realtime
// factor (seconds of audio per second of CPU time), the share of each stage,
// the peak resident memory and the heap allocations made after the first
// frame. With --callgrind it runs the quaver executable under
// valgrind --tool=callgrind instead and prints instructions per second of audio,
// a figure that does not depend on the machine's load, and each stage's
// instructions per second of audio (the inclusive counts of the stage's entry
// function: l3_psy, filter_subbands, mdct_transform_channel, quantize_frame, and the
// frame encoder's and the output's).
//
// With --write-inputs DIR it only writes the inputs that bench/identity.sh
// encodes: the benchmark's four signals at their own rates and lengths, and
// short ones of every signal at 32, 44.1 and 48 kHz, mono and stereo.
//
// --executable runs another build of quaver under callgrind, for comparisons.
// --threads 1|2 sets QUAVER_THREADS for the encodes (unset: the command's own
// choice); the wall and CPU seconds columns show what the second thread buys.
// --repeat N encodes each case N times and keeps the run of least wall time,
// for a machine that others load.
//
//   quaver_bench [--seconds N] [--case NAME] [--threads 1|2] [--repeat N]
//                [--callgrind [--top N] [--executable PATH]]
//   quaver_bench --write-inputs DIR [--seconds N]
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <new>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/run.h"
#include "common/error.h"
#include "encoder/stage_profile.h"

namespace {

// Heap allocations of this process, counted by the replaced operator new.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct bench_case {
    const char* name;
    int channels;
    int rate;
    const char* quality;
};

// 128 kbit/s throughout; each input with q 0 and q 100.
const std::vector<bench_case> cases = {
    {"music-44k-stereo-q0", 2, 44100, "0"},   {"music-44k-stereo-q100", 2, 44100, "100"},
    {"noise-44k-stereo-q0", 2, 44100, "0"},   {"noise-44k-stereo-q100", 2, 44100, "100"},
    {"clicks-44k-stereo-q0", 2, 44100, "0"},  {"clicks-44k-stereo-q100", 2, 44100, "100"},
    {"speech-32k-mono-q0", 1, 32000, "0"},    {"speech-32k-mono-q100", 1, 32000, "100"},
};

std::int16_t clip(double v) {
    return static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

// Deterministic inputs: the same bytes on every run and machine.
std::vector<std::int16_t> make_input(std::string_view name, int channels, int rate, double seconds) {
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int16_t> out(n * static_cast<std::size_t>(channels));
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto noise = [&seed] {  // uniform in [-1, 1)
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
    };
    const double pi = 3.14159265358979;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            double v = 0;
            if (name.substr(0, 5) == "music") {
                // A chord that changes every two seconds, with a beat and a little noise.
                static constexpr std::array<std::array<double, 4>, 4> chords = {
                    {{220, 277.18, 329.63, 440}, {196, 246.94, 293.66, 392},
                     {174.61, 220, 261.63, 349.23}, {164.81, 207.65, 246.94, 329.63}}};
                const auto& chord = chords[static_cast<std::size_t>(t / 2) % 4];
                for (std::size_t k = 0; k < chord.size(); ++k)
                    v += 0.12 * std::sin(2 * pi * chord[k] * (ch == 0 ? 1.0 : 1.002) * t);
                const double beat = std::fmod(t, 0.5);
                v += 0.3 * std::exp(-30 * beat) * noise();
                v += 0.01 * noise();
            } else if (name.substr(0, 5) == "noise") {
                v = 0.3 * noise();
            } else if (name.substr(0, 6) == "clicks") {
                v = (i % static_cast<std::size_t>(rate / 4) == 0) ? 0.9 : 0.0;
                v += 0.001 * noise();
            } else {
                // Speech-like: a pitch pulse train through two formant resonances,
                // syllables of 200 ms with pauses.
                const double syllable = std::fmod(t, 0.25);
                const double env = syllable < 0.2 ? std::sin(pi * syllable / 0.2) : 0.0;
                const double f0 = 110 + 30 * std::sin(2 * pi * 0.7 * t);
                double phase = std::fmod(t * f0, 1.0);
                v = env * (0.25 * std::sin(2 * pi * 700 * t) * std::exp(-8 * phase) +
                           0.15 * std::sin(2 * pi * 1200 * t) * std::exp(-12 * phase));
                v += 0.002 * noise();
            }
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = clip(v * 32767);
        }
    }
    return out;
}

void write_u32(std::ofstream& f, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    f.write(b, 4);
}
void write_u16(std::ofstream& f, std::uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    f.write(b, 2);
}

void write_wave(const std::string& path, const std::vector<std::int16_t>& samples, int channels,
                int rate) {
    std::ofstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(2);
    }
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    write_u32(f, 36 + data);
    f.write("WAVEfmt ", 8);
    write_u32(f, 16);
    write_u16(f, 1);
    write_u16(f, static_cast<std::uint16_t>(channels));
    write_u32(f, static_cast<std::uint32_t>(rate));
    write_u32(f, static_cast<std::uint32_t>(rate * channels * 2));
    write_u16(f, static_cast<std::uint16_t>(channels * 2));
    write_u16(f, 16);
    f.write("data", 4);
    write_u32(f, data);
    for (std::int16_t s : samples) write_u16(f, static_cast<std::uint16_t>(s));
}

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct null_buffer : std::streambuf {
    int overflow(int c) override { return c; }
};

struct case_result {
    double wall = 0;
    double cpu = 0;
    double audio = 0;
    std::array<double, static_cast<int>(quaver::stage::count)> stage_seconds{};
    long peak_rss_kib = 0;
    std::uint64_t allocations_after_first_frame = 0;
    std::int64_t frames = 0;
    int status = 0;
};

// The child inherits the parent's pages, and with them its peak: the heap the
// parent freed is given back and, where Linux allows it, the peak is reset to
// the resident size at the start of the case.
void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

long peak_rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs one case in a child process, so that its peak memory is its own.
case_result run_case(const bench_case& c, const std::string& wave, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reset_peak_rss();
        case_result r;
        r.audio = seconds;
        quaver::stage_profile profile;
        // Allocations of frames 2..n: counted between the end of the first
        // frame and the end of the last, so the set-up and the closing
        // messages stay out of the figure.
        std::uint64_t after_first = 0;
        std::uint64_t after_last = 0;
        profile.after_frame = [&after_first, &after_last](std::int64_t frame) {
            after_last = allocations.load();
            if (frame == 1) after_first = after_last;
        };
        null_buffer sink;
        std::ostream null_out(&sink);
        const std::string output = wave + ".mp3";
        const std::vector<std::string_view> args = {"quaver", "-q", c.quality, wave, output};
        const double start = cpu_seconds();
        const double wall_start = wall_seconds();
        try {
            r.status = quaver::run(args, null_out, null_out, &profile);
        } catch (const quaver::fatal_error& e) {
            std::fprintf(stderr, "%s: %s", c.name, e.what());
            r.status = e.status;
        }
        r.cpu = cpu_seconds() - start;
        r.wall = wall_seconds() - wall_start;
        r.allocations_after_first_frame = after_last - after_first;
        for (std::size_t i = 0; i < r.stage_seconds.size(); ++i) {
            r.stage_seconds[i] = profile.seconds[i] + profile.front_seconds[i];
        }
        r.frames = profile.frames;
        r.peak_rss_kib = peak_rss_kib();
        std::remove(output.c_str());
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    case_result r;
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.status = -99;
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return r;
}

// What callgrind counted for one case: all instructions, and the inclusive
// instructions of each stage's entry functions.
struct callgrind_result {
    std::uint64_t total = 0;
    std::uint64_t psy = 0;
    std::uint64_t filterbank = 0;
    std::uint64_t mdct = 0;
    std::uint64_t quantize = 0;  // the whole quantization stage, bit counting included
    std::uint64_t bitstream = 0;
};

// Largest inclusive count of a function whose name contains `name` in the
// output of callgrind_annotate --inclusive=yes (several lines can name one
// function; the largest is the function as a whole).
std::uint64_t inclusive_of(const std::vector<std::string>& lines, const std::string& name) {
    std::uint64_t best = 0;
    for (const std::string& line : lines) {
        if (line.find(name) == std::string::npos) continue;
        std::string digits;
        for (char ch : line) {
            if (ch >= '0' && ch <= '9') {
                digits += ch;
            } else if (ch != ',' && ch != ' ') {
                break;
            }
        }
        if (!digits.empty()) {
            best = std::max<std::uint64_t>(best, std::strtoull(digits.c_str(), nullptr, 10));
        }
    }
    return best;
}

// Instructions of the whole quaver process on this input under callgrind.
callgrind_result callgrind_instructions(const bench_case& c, const std::string& wave, int top,
                                        const std::string& executable) {
    callgrind_result r;
    const std::string out_file = wave + ".callgrind";
    const std::string command = std::string("valgrind --tool=callgrind --callgrind-out-file=") +
                                out_file + " " + executable + " -q " + c.quality + " " + wave +
                                " " + wave + ".mp3 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return r;
    {
        std::ifstream f(out_file);
        for (std::string line; std::getline(f, line);) {
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
                r.total = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    const std::string listing = out_file + ".txt";
    const std::string annotate = "callgrind_annotate --inclusive=yes --threshold=100 " + out_file +
                                 " >" + listing + " 2>/dev/null";
    if (std::system(annotate.c_str()) == 0) {
        std::vector<std::string> lines;
        std::ifstream f(listing);
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        r.psy = inclusive_of(lines, "::l3_psy(");
        r.filterbank = inclusive_of(lines, "::filter_subbands(");
        r.mdct = inclusive_of(lines, "::mdct_transform_channel(");
        r.quantize = inclusive_of(lines, "::quantize_frame(");
        r.bitstream = inclusive_of(lines, "::encode_frame_bits(") +
                      inclusive_of(lines, "::flush_frames(") +
                      inclusive_of(lines, "::close_output_stream(");
    }
    std::remove(listing.c_str());
    if (top > 0) {
        const std::string self = "callgrind_annotate --inclusive=no " + out_file +
                                 " 2>/dev/null | grep -E '^ *[0-9,]+ +\\(' | head -n " +
                                 std::to_string(top + 1);
        std::fflush(stdout);
        if (std::system(self.c_str()) != 0) std::printf("  (callgrind_annotate failed)\n");
    }
    std::remove(out_file.c_str());
    std::remove((wave + ".mp3").c_str());
    return r;
}

// The inputs of the byte-identity check, named signal-rate-channels.wav.
int write_identity_inputs(const std::string& dir, double seconds) {
    int written = 0;
    for (const bench_case& c : cases) {
        const std::string_view name = c.name;
        if (name.substr(name.size() - 3) != "-q0") continue;
        const std::string signal(name.substr(0, name.find('-')));
        write_wave(dir + "/long-" + signal + ".wav",
                   make_input(signal, c.channels, c.rate, seconds), c.channels, c.rate);
        ++written;
    }
    for (const char* signal : {"music", "noise", "clicks", "speech"}) {
        for (int rate : {32000, 44100, 48000}) {
            for (int channels : {1, 2}) {
                const std::string path = dir + "/short-" + signal + "-" + std::to_string(rate) +
                                         "-" + std::to_string(channels) + ".wav";
                write_wave(path, make_input(signal, channels, rate, 2.0), channels, rate);
                ++written;
            }
        }
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    bool callgrind = false;
    int top = 0;
    std::string only;
    std::string inputs_dir;
    std::string executable = QUAVER_EXECUTABLE;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--case" && i + 1 < argc) only = argv[++i];
        else if (a == "--callgrind") callgrind = true;
        else if (a == "--top" && i + 1 < argc) top = std::atoi(argv[++i]);
        else if (a == "--write-inputs" && i + 1 < argc)
            inputs_dir = argv[++i];
        else if (a == "--executable" && i + 1 < argc)
            executable = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            setenv("QUAVER_THREADS", argv[++i], 1);
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: quaver_bench [--seconds N] [--case NAME] [--threads 1|2] [--repeat N]\n"
                         "                    [--callgrind [--top N] [--executable PATH]]\n"
                         "       quaver_bench --write-inputs DIR [--seconds N]\n");
            return 2;
        }
    }
    if (!inputs_dir.empty()) {
        std::printf("%d inputs written to %s\n", write_identity_inputs(inputs_dir, seconds),
                    inputs_dir.c_str());
        return 0;
    }
    const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (callgrind) {
        // Millions of instructions per second of audio, by stage.
        std::printf("%-24s %14s %12s %7s %7s %7s %7s %7s %7s\n", "case", "instructions",
                    "per audio s", "psy", "filter", "mdct", "quant", "output", "other");
    } else {
        std::printf("%-24s %8s %7s %7s %6s %6s %6s %6s %6s %6s %6s %9s %8s\n", "case", "realtime",
                    "wall s", "cpu s", "input", "psy", "filter", "mdct", "quant", "output", "other",
                    "peak KiB", "allocs");
    }
    for (const bench_case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        const std::string wave = dir + "/quaver-bench-" + std::to_string(getpid()) + ".wav";
        write_wave(wave, make_input(c.name, c.channels, c.rate, seconds), c.channels, c.rate);
        if (callgrind) {
            const callgrind_result g = callgrind_instructions(c, wave, top, executable);
            const auto per_second = [seconds](std::uint64_t n) {
                return static_cast<double>(n) / seconds / 1e6;
            };
            const std::uint64_t staged = g.psy + g.filterbank + g.mdct + g.quantize + g.bitstream;
            std::printf("%-24s %14llu %12.0f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f\n", c.name,
                        static_cast<unsigned long long>(g.total),
                        static_cast<double>(g.total) / seconds, per_second(g.psy),
                        per_second(g.filterbank), per_second(g.mdct), per_second(g.quantize),
                        per_second(g.bitstream), per_second(g.total - std::min(staged, g.total)));
        } else {
            case_result r = run_case(c, wave, seconds);
            for (int i = 1; i < repeat; ++i) {
                const case_result again = run_case(c, wave, seconds);
                if (again.wall < r.wall) r = again;
            }
            double staged = 0;
            for (double s : r.stage_seconds) staged += s;
            auto share = [&r](quaver::stage s) {
                return r.cpu > 0 ? 100.0 * r.stage_seconds[static_cast<std::size_t>(s)] / r.cpu : 0.0;
            };
            std::printf("%-24s %7.1fx %7.3f %7.3f %5.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %5.1f%% %9ld %8llu%s\n",
                        c.name, r.cpu > 0 ? r.audio / r.cpu : 0.0, r.wall, r.cpu,
                        share(quaver::stage::input),
                        share(quaver::stage::psy), share(quaver::stage::filterbank),
                        share(quaver::stage::mdct), share(quaver::stage::quantize),
                        share(quaver::stage::bitstream),
                        r.cpu > 0 ? 100.0 * (r.cpu - staged) / r.cpu : 0.0, r.peak_rss_kib,
                        static_cast<unsigned long long>(r.allocations_after_first_frame),
                        r.status == 0 ? "" : "  (failed)");
        }
        std::fflush(stdout);
        std::remove(wave.c_str());
    }
    return 0;
}
