// A run ended by SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ or SIGXCPU
// takes its output with it:
// the handler removes the output file this run created (only while its name
// still refers to that regular file, as for a fatal error) and then ends the
// process with the signal's usual status. The handler makes only
// async-signal-safe calls (lstat, unlink, raise).
#pragma once

#include <cstdint>
#include <string>

namespace quaver {

// Installs the handler for these signals, except a signal the process was
// started with ignored (nohup, a background job): that one stays ignored.
// Called once by main; without it the calls below do nothing, so runs inside
// another program (the tests) leave its signals alone.
void install_interrupt_handlers();

// The output file a signal removes from now on: its name and the device and
// inode it was created with. One output per process, the command's.
void watch_output(const std::string& path, std::uint64_t device, std::uint64_t inode);
// A signal removes nothing from now on: the output is complete or already gone.
void unwatch_output();

}  // namespace quaver
