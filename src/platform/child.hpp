#pragma once
// An external program run on an Asio event loop: the loop never waits for it.
// It starts in a process group of its own, its output is captured within
// limits, and it is reaped without blocking anything.

#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::platform {

using ChildDone = std::function<void(std::expected<ProcessResult, std::string>)>;

// Starts `name` as run_program does and later calls `done` once, on `io`'s
// thread and never from inside this call: when the child has exited and both
// streams reached end of file, or as soon as it passes a limit. A stopped
// child's whole process group is killed, its pipes are closed without waiting
// for end of file, and it is reaped whenever it actually ends.
void start_child(boost::asio::io_context& io, const std::string& name, const std::vector<std::string>& args,
                 ChildDone done, Stderr stderr_mode = Stderr::capture, RunLimits limits = {});

// Kills the process group of every child started here that has not been
// reaped yet: for a process that ends at once (on a signal, say) and must
// leave nothing it started running. Safe from any thread, not from a signal handler.
void stop_all_children();

}  // namespace tavrix::platform
