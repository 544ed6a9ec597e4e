// The command's output file: created before the first frame, written through
// the encoder's write function, and removed again when the run fails, so that
// no part of a stream is left to pass for the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quaver {

struct output_file {
    std::FILE* file = nullptr;  // opened with mode "wb"
    std::string path;           // the output file name, for the messages
    // Set when the output is a regular file: its device and inode, so that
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

// Creates or truncates `path`. Fails with "Could not create \"<path>\".\n" on
// standard output, status 1, when the file cannot be created.
void open_output(output_file& output, const std::string& path);

// The encoder's write function (quaver_write_fn) for an output_file: writes and
// flushes the bytes; nonzero, with write_errno set, when that fails.
int write_output(void* user, const unsigned char* bytes, std::size_t count);

// Closes the file once the stream is whole; fails with "cannot write output
// file ..." when the close does.
void close_output(output_file& output);

// Fails with "cannot write output file \"<path>\": <reason>" for the failed write.
[[noreturn]] void fail_output(output_file& output);

// For a run that fails after the output was created: closes the file and, when
// it is a regular file still under its name, removes it. Other outputs (a
// device, a pipe) are only closed. Never throws; the destructor does it unless
// the output is complete.
void discard_output(output_file& output);

}  // namespace quaver
