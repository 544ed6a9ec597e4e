// The entry sequence of the quaver command: banner, settings, input and its
// description, stream summary, frame loop, elapsed time.
#include "cli/run.h"

#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>

#include "cli/cli.h"
#include "cli/input.h"
#include "common/error.h"
#include "encoder/encoder.h"

namespace quaver {

namespace {

// Closes the input however run() is left, so that a fatal error in one call
// leaves no open stream behind in the calling process.
struct input_closer {
    input_state& input;
    ~input_closer() { close_input(input); }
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

}  // namespace

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, nullptr);
}

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err,
        stage_profile* profile) {
    auto ctx = std::make_unique<encoder_context>();
    ctx->profile = profile;
    encoder_settings& settings = ctx->settings;
    settings.out = &out;
    settings.err = &err;

    settings.start_time = static_cast<std::int64_t>(std::time(nullptr));
    print_banner(settings);
    set_defaults(settings);
    if (!parse_args(settings, args)) {
        print_usage(settings);
        return -1;
    }

    const input_closer closer{ctx->input};
    if (!open_input(settings, ctx->input)) {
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

    if (output_is_input(ctx->input, settings.output_name)) {
        fail("input and output are the same file");
    }
    encode_frames(*ctx);
    close_input(ctx->input);

    const auto elapsed = static_cast<std::int64_t>(std::time(nullptr)) - settings.start_time;
    out << format_elapsed(elapsed);
    return 0;
}

}  // namespace quaver
