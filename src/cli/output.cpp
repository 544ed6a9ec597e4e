// The command's output file (see output.h).
#include "cli/output.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "cli/interrupt.h"
#include "common/error.h"

namespace quaver {

// When a fatal error unwinds run(), complete is still false and the partial file goes; after a
// successful close_output this does nothing.
output_file::~output_file() {
    if (!complete) discard_output(*this);
}

void open_output(output_file& output, const std::string& path) {
    output.path = path;
    output.regular_file = false;
    output.complete = false;
    output.file = std::fopen(path.c_str(), "wb");
    if (output.file == nullptr) {
        throw fatal_error("Could not create \"" + path + "\".\n", console_stream::out, 1);
    }
    struct stat info {};
    // Asks the open descriptor, not the name, so the identity recorded is that of the file really
    // opened.
    if (::fstat(::fileno(output.file), &info) == 0 && S_ISREG(info.st_mode)) {
        output.regular_file = true;
        output.device = static_cast<std::uint64_t>(info.st_dev);
        output.inode = static_cast<std::uint64_t>(info.st_ino);
        watch_output(path, output.device, output.inode);
    }
}

int write_output(void* user, const unsigned char* bytes, std::size_t count) {
    auto& output = *static_cast<output_file*>(user);
    // Flushing each piece makes a failed write, such as a full disk, show up in this call, while
    // errno still describes it.
    if (std::fwrite(bytes, 1, count, output.file) != count || std::fflush(output.file) != 0) {
        output.write_errno = errno;
        return 1;
    }
    return 0;
}

void fail_output(output_file& output) {
    const std::string reason = std::strerror(output.write_errno);
    if (output.file != nullptr) std::fclose(output.file);
    // The throw below leads to discard_output through the destructor, which must not close the
    // stream a second time.
    output.file = nullptr;
    fail("cannot write output file \"" + output.path + "\": " + reason);
}

void close_output(output_file& output) {
    if (output.file == nullptr) return;
    // Every byte is written: a signal from here on leaves the whole stream.
    unwatch_output();
    const int closed = std::fclose(output.file);
    output.write_errno = errno;
    // fclose gives up the stream even when it fails, so the pointer is cleared before the result
    // is looked at.
    output.file = nullptr;
    // Throws, which leaves complete false, so the destructor still removes the file.
    if (closed != 0) fail_output(output);
    output.complete = true;
}

void discard_output(output_file& output) {
    if (output.file != nullptr) std::fclose(output.file);
    output.file = nullptr;
    if (!output.regular_file) return;
    // Makes a repeated call harmless: the next one returns above without touching the name.
    output.regular_file = false;
    // Only the file this run created: not one that has since taken its name.
    struct stat info {};
    if (::stat(output.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_dev) == output.device &&
        static_cast<std::uint64_t>(info.st_ino) == output.inode) {
        std::remove(output.path.c_str());
    }
    // Comes after the removal, so a signal arriving before it still finds the file watched.
    unwatch_output();
}

}  // namespace quaver
