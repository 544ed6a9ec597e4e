// The command's output file: created before the first frame, written through
// the encoder's write function, and never left holding part of a stream that
// could pass for the whole. A regular file (or a name not taken yet) is
// written under a temporary name in the same directory and renamed over the
// name once the stream is complete, so that a run that fails or is
// interrupted leaves an earlier file of that name as it was. Anything else
// (a device, a FIFO, a symbolic link, the process's own standard output) is
// written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quaver {

struct output_file {
    std::FILE* file = nullptr;  // opened for writing in binary mode
    std::string path;           // the output file name, for the messages
    std::string temp_path;      // the name written under until the rename; empty: none
    // Set when the file written is a regular file: its device and inode, so that
    // discard_output removes that file and nothing else.
    bool regular_file = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int write_errno = 0;    // of the write that failed
    bool complete = false;  // closed after the whole stream; nothing to discard

    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();
};

// Opens the output named `path` (see above). Fails with
// "Could not create \"<path>\".\n" on standard output, status 1, when it
// cannot be created.
void open_output(output_file& output, const std::string& path);

// The encoder's write function (quaver_write_fn) for an output_file: writes and
// flushes the bytes; nonzero, with write_errno set, when that fails.
int write_output(void* user, const unsigned char* bytes, std::size_t count);

// Closes the file once the stream is whole and gives it its name; fails with
// "cannot write output file ..." when the close or the rename does.
void close_output(output_file& output);

// Fails with "cannot write output file \"<path>\": <reason>" for the failed write.
[[noreturn]] void fail_output(output_file& output);

// For a run that fails after the output was created: closes the file and, when
// it is a regular file this run created (the temporary one, or the output
// itself when written directly) still under its name, removes it. Other
// outputs (a device, a pipe) are only closed. Never throws; the destructor
// does it unless the output is complete.
void discard_output(output_file& output);

// Whether `path` names the file of the process's standard output (descriptor
// 1): "/dev/stdout", or the file or pipe the shell redirected it to.
bool is_standard_output(const std::string& path);

}  // namespace quaver
