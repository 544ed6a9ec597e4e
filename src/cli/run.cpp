// The entry sequence of the quaver command: banner, settings, input and its
// description, stream summary, the encode through the library, elapsed time.
#include "cli/run.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cli/cli.h"
#include "cli/input.h"
#include "cli/output.h"
#include "common/error.h"
#include "encoder/encoder.h"
#include "encoder/stage_profile.h"
#include "quaver/quaver.h"

namespace quaver {

namespace {

// Closes the input however run() is left, so that a fatal error in one call
// leaves no open stream behind in the calling process.
struct input_closer {
    input_state& input;
    ~input_closer() { close_input(input); }
};

struct encoder_deleter {
    void operator()(quaver_encoder* e) const { quaver_encoder_destroy(e); }
};

// Creating the output truncates it: when it is the input file itself, every
// sample not read yet would be lost.
bool output_is_input(const input_state& input, const std::string& output_name) {
    struct stat in {};
    struct stat out {};
    return ::fstat(::fileno(input.input_file), &in) == 0 && S_ISREG(in.st_mode) &&
           ::stat(output_name.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// The console side of the encoder's messages: progress before each frame, the
// stages' notes as they come, and the fault that ends the encode kept for run().
struct console {
    const cli_settings* settings = nullptr;
    std::int64_t frames = 0;
    bool fatal = false;
    std::string fatal_text;
};

void on_message(void* user, const quaver_message* m) {
    auto& c = *static_cast<console*>(user);
    switch (m->kind) {
        case QUAVER_MESSAGE_FRAME:
            c.frames = m->frame;
            show_progress(*c.settings, m->frame);
            break;
        case QUAVER_MESSAGE_NOTE:
            *c.settings->out << m->text;
            break;
        default:
            c.fatal = true;
            c.fatal_text = m->text;
            break;
    }
}

// Turns an encoder call's error into the command's message, status and stream:
// the fault's console stream and status come from the encoder's context.
void check(int code, const console& c, const encoder_context& ctx, output_file& output) {
    if (code == QUAVER_OK) return;
    if (code == QUAVER_ERROR_WRITE) fail_output(output);
    if (c.fatal) {
        fatal_error e(c.fatal_text, ctx.fault.where, ctx.fault.status);
        e.abort_process = ctx.fault.abort_process;
        throw e;
    }
    fail(quaver_error_string(code));
}

// Two threads when the process may run on more than one processor;
// QUAVER_THREADS=1 or 2 says how many instead. Speed only: the same bytes.
int encoder_threads() {
    const char* asked = std::getenv("QUAVER_THREADS");
    if (asked != nullptr && std::string_view(asked) == "1") return 1;
    if (asked != nullptr && std::string_view(asked) == "2") return 2;
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // The processors this process may run on (taskset), not all the machine's.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
    return CPU_COUNT(&usable) > 1 ? 2 : 1;
#else
    return std::thread::hardware_concurrency() > 1 ? 2 : 1;
#endif
}

// With the stream on the process's standard output, every console line goes
// to standard error. The output's name is known only once the arguments are
// parsed, and parsing may already print (the quality error): so a silent parse
// first.
void keep_console_off_the_stream(cli_settings& settings,
                                 const std::vector<std::string_view>& args) {
    cli_settings probe;
    std::ostringstream silent;
    probe.out = &silent;
    probe.err = &silent;
    try {
        set_defaults(probe);
        parse_args(probe, args);
    } catch (const fatal_error&) {
    }
    if (!probe.output_name.empty() && is_standard_output(probe.output_name)) {
        settings.out = settings.err;
    }
}

// When the input's data ends before the length its header (or the file's
// size) declared, one line says so; the stream and the status stay as they are.
void warn_if_cut_short(const cli_settings& settings, std::int64_t samples_read) {
    if (settings.total_samples <= 0 || samples_read >= settings.total_samples) return;
    *settings.err << "[WARNING] input data ends early: " << samples_read << " of "
                  << settings.total_samples << " declared samples per channel read\n";
}

int run_steps(cli_settings& settings, const std::vector<std::string_view>& args,
              stage_profile* profile) {
    std::ostream& out = *settings.out;
    auto input = std::make_unique<input_state>();

    settings.start_time = static_cast<std::int64_t>(std::time(nullptr));
    print_banner(settings);
    set_defaults(settings);
    if (!parse_args(settings, args)) {
        print_usage(settings);
        return -1;
    }

    const input_closer closer{*input};
    if (!open_input(settings, *input)) {
        fail("Unable to open input file...");
    }
    if (settings.channels == 1) {
        settings.mode = 3;
    }
    print_summary(settings);
    if (settings.use_stdin != 0) {
        out << "Encoding stdin to \"" << settings.output_name << "\"\n";
    } else {
        out << "Encoding \"" << settings.input_name << "\" to \"" << settings.output_name << "\"\n";
    }
    if (settings.layer != 2) {
        fail("Layer not supported");
    }

    if (output_is_input(*input, settings.output_name)) {
        fail("input and output are the same file");
    }
    output_file output;
    open_output(output, settings.output_name);

    quaver_config config = quaver_config_default();
    config.sample_rate_hz = settings.sample_rate;
    config.channels = settings.channels;
    config.bitrate_kbps = settings.bitrate_kbps;
    config.quality = settings.quality;
    config.copyright = settings.copyright;
    config.original = settings.original;
    config.joint_stereo = settings.mode == 1 ? 1 : 0;
    // QUAVER_VECTORS=sse2 keeps the baseline loops: speed only, the same bytes.
    const char* vectors = std::getenv("QUAVER_VECTORS");
    config.baseline_vectors = vectors != nullptr && std::string_view(vectors) == "sse2" ? 1 : 0;
    config.threads = encoder_threads();
    quaver_encoder* made = nullptr;
    const int created = quaver_encoder_create(&config, &made);
    if (created != QUAVER_OK) fail(quaver_error_string(created));
    const std::unique_ptr<quaver_encoder, encoder_deleter> encoder(made);
    encoder_context& ctx = context_of(*encoder);
    ctx.profile = profile;

    console c;
    c.settings = &settings;
    settings.total_frames = frames_for_samples(settings.total_samples);
    quaver_encoder_set_messages(encoder.get(), on_message, &c);

    for (;;) {
        std::size_t samples = 0;
        {
            const stage_timer t(profile, stage::input);
            samples = read_frame(settings, *input);
        }
        if (samples == 0) break;
        check(
            quaver_encode(encoder.get(), input->read_buffer.data(), samples, write_output, &output),
            c, ctx, output);
    }
    warn_if_cut_short(settings, ctx.samples_in);
    // An input without a single frame has nothing to flush.
    if (ctx.samples_in == 0) fail("Not properly initialised !!");
    check(quaver_encoder_finish(encoder.get(), write_output, &output), c, ctx, output);
    close_output(output);
    close_input(*input);

    const auto elapsed = static_cast<std::int64_t>(std::time(nullptr)) - settings.start_time;
    out << format_elapsed(elapsed);
    return 0;
}

}  // namespace

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, nullptr);
}

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err,
        stage_profile* profile) {
    cli_settings settings;
    settings.out = &out;
    settings.err = &err;
    keep_console_off_the_stream(settings, args);
    try {
        return run_steps(settings, args, profile);
    } catch (fatal_error& e) {
        if (settings.out == settings.err) e.where = console_stream::err;
        throw;
    }
}

}  // namespace quaver
