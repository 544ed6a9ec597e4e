/*
 * Both entry points end in one call of run() on a command line built here, with string streams as
 * the console; encode_pcm first writes its samples to a temporary WAVE file, which stays in scope
 * until encode_file has returned.
 */
#include "e2e/encode_support.h"

#include <sstream>
#include <string_view>

#include "cli/run.h"
#include "common/error.h"
#include "support/signals.h"

namespace quaver::e2e {

encode_result encode_file(const std::string& input_path, const std::vector<std::string>& options) {
    support::temp_file output(".mp3");
    std::vector<std::string> words = {"quaver"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(input_path);
    words.push_back(output.path());
    // The views point into the strings of words, so they are taken only after the last push_back,
    // which could move them.
    const std::vector<std::string_view> args(words.begin(), words.end());

    std::ostringstream out;
    std::ostringstream err;
    encode_result result;
    // A fatal error becomes an ordinary result: its text follows whatever run() had already
    // written to the stream it names.
    try {
        result.status = run(args, out, err);
    } catch (const fatal_error& e) {
        (e.where == console_stream::out ? out : err) << e.what();
        result.status = e.status;
    }
    result.out = out.str();
    result.err = err.str();
    result.stream = support::read_file(output.path());
    return result;
}

encode_result encode_pcm(const std::vector<std::int16_t>& samples, int channels, int sample_rate_hz,
                         const std::vector<std::string>& options) {
    support::temp_file input(".wav");
    support::write_file(input.path(), support::wave_file_bytes(samples, channels, sample_rate_hz));
    return encode_file(input.path(), options);
}

}  // namespace quaver::e2e
