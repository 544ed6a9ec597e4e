// The command's output file (see output.h).
#include "cli/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/interrupt.h"
#include "common/error.h"

namespace quaver {

namespace {

[[noreturn]] void fail_create(const std::string& path) {
    throw fatal_error("Could not create \"" + path + "\".\n", console_stream::out, 1);
}

// Whether the output goes through a temporary file: a regular file this user
// may write, or a name not taken yet. A symbolic link is written through, as
// the direct write would; a file the user may not write is left to the direct
// open, which refuses it (renaming over it would need only the directory).
bool renamed_into_place(const std::string& path, struct stat& existing, bool& exists) {
    exists = false;
    if (path.empty() || path.back() == '/') return false;
    if (::lstat(path.c_str(), &existing) == 0) {
        exists = true;
        return S_ISREG(existing.st_mode) && ::access(path.c_str(), W_OK) == 0;
    }
    return errno == ENOENT;
}

// Creates the temporary file beside `path`, with the mode the output would
// have had: an existing file's own, else what the umask leaves of 0666.
// nullptr when it cannot be made (a directory without write permission).
std::FILE* create_temporary(const std::string& path, const struct stat* existing,
                            std::string& temp_path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name = dir + "." + base + ".quaver-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return nullptr;
    mode_t mode = 0;
    if (existing != nullptr) {
        mode = existing->st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(name.c_str());
        return nullptr;
    }
    temp_path = name;
    return file;
}

}  // namespace

// When a fatal error unwinds run(), complete is still false and the partial file goes; after a
// successful close_output this does nothing.
output_file::~output_file() {
    if (!complete) discard_output(*this);
}

bool is_standard_output(const std::string& path) {
    struct stat out {};
    struct stat named {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &named) == 0 &&
           out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

void open_output(output_file& output, const std::string& path) {
    output.path = path;
    output.temp_path.clear();
    output.regular_file = false;
    output.complete = false;
    struct stat existing {};
    bool exists = false;
    const bool standard_output = is_standard_output(path);
    if (!standard_output && renamed_into_place(path, existing, exists)) {
        output.file = create_temporary(path, exists ? &existing : nullptr, output.temp_path);
    }
    if (output.file == nullptr) output.file = std::fopen(path.c_str(), "wb");
    if (output.file == nullptr && standard_output) {
        // A socket on descriptor 1 cannot be opened again by its name: write
        // to the descriptor itself.
        const int fd = ::dup(STDOUT_FILENO);
        if (fd >= 0) output.file = ::fdopen(fd, "wb");
        if (fd >= 0 && output.file == nullptr) ::close(fd);
    }
    if (output.file == nullptr) fail_create(path);
    // What a failed run may remove: the temporary file, or a regular file
    // written directly under its own name (never through a symbolic link such
    // as /dev/stdout, whose removal would take the link).
    struct stat named {};
    const bool removable =
        !output.temp_path.empty() ||
        (!standard_output && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode));
    struct stat info {};
    if (removable && ::fstat(::fileno(output.file), &info) == 0 && S_ISREG(info.st_mode)) {
        output.regular_file = true;
        output.device = static_cast<std::uint64_t>(info.st_dev);
        output.inode = static_cast<std::uint64_t>(info.st_ino);
        watch_output(output.temp_path.empty() ? path : output.temp_path, output.device,
                     output.inode);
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
    const int closed = std::fclose(output.file);
    output.write_errno = errno;
    output.file = nullptr;
    if (closed != 0) fail_output(output);
    if (!output.temp_path.empty()) {
        if (std::rename(output.temp_path.c_str(), output.path.c_str()) != 0) {
            output.write_errno = errno;
            fail_output(output);
        }
        output.temp_path.clear();
    }
    // The whole stream is under its name: a signal from here on leaves it.
    unwatch_output();
    output.complete = true;
}

void discard_output(output_file& output) {
    if (output.file != nullptr) std::fclose(output.file);
    output.file = nullptr;
    if (!output.regular_file) return;
    output.regular_file = false;
    const std::string& written = output.temp_path.empty() ? output.path : output.temp_path;
    // Only the file this run created: not one that has since taken its name.
    struct stat info {};
    if (::lstat(written.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_dev) == output.device &&
        static_cast<std::uint64_t>(info.st_ino) == output.inode) {
        std::remove(written.c_str());
    }
    output.temp_path.clear();
    unwatch_output();
}

}  // namespace quaver
