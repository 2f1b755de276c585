#pragma once
// An external program run on an Asio event loop: the loop never waits for it.
// It starts in a process group of its own with only descriptors 0, 1 and 2,
// its output is captured within limits, and it is reaped without blocking
// anything.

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
// thread and never from inside this call. A non-empty `input` is the
// program's standard input (at most 4 KiB, written whole before it starts and
// followed by end of file); else standard input is /dev/null. The run ends when the program
// exits: what it wrote by then is its output, and whatever it left running
// (a daemon, say) is neither waited for nor killed. A run that passes a
// limit ends at once: the whole process group is killed, and the program is
// reaped whenever it actually dies.
void start_child(boost::asio::io_context& io, const std::string& name, const std::vector<std::string>& args,
                 ChildDone done, Stderr stderr_mode = Stderr::capture, RunLimits limits = {},
                 const std::string& input = {});

// From now on no child gets the environment variable `name`, while this
// process keeps it: a secret the process was started with (a token) stays
// with the process that needs it. Called at start-up, before any child starts.
void withhold_from_children(std::string name);

// Kills the process group of every child whose program has not exited yet.
// Async-signal-safe: signal handlers and exit paths call it.
void stop_running_children();

// From now on SIGINT and SIGTERM first stop every running child's group and
// then end the process by that signal's default action. A signal the process
// was started with ignored stays ignored.
void stop_children_on_signals();

}  // namespace tavrix::platform
