#pragma once
// Runs an external program without a shell and captures what it prints,
// within a time limit and an output limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::platform {

// How long a run may take and how much it may print on each stream before
// it is stopped. A program that hangs or floods must not take its caller
// down with it.
struct RunLimits {
  std::chrono::milliseconds time{std::chrono::seconds(10)};
  std::size_t output = 16 * 1024 * 1024;  // bytes per stream
};

// Why a run was cut short.
enum class Stopped {
  no,
  time_limit,
  stdout_limit,
  stderr_limit,
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  std::string out;      // standard output, raw bytes (empty when stopped)
  std::string err;      // standard error, raw bytes (empty when stopped)
  Stopped stopped = Stopped::no;
  bool success() const { return exit_code == 0 && stopped == Stopped::no; }
};

// What happens to the child's standard error.
enum class Stderr {
  capture,  // read into ProcessResult::err
  discard,  // sent to /dev/null: one pipe less for callers that never read it
};

// Starts `name` (looked up through PATH) with `args` as separate words, stdin
// from /dev/null, in a process group of its own, and waits for it while
// draining stdout and stderr together so a chatty child cannot deadlock.
// Past a limit the whole group is killed and the result says so at once.
// Fails only when the program cannot be started, with "{description} (os error N)".
std::expected<ProcessResult, std::string> run_program(const std::string& name, const std::vector<std::string>& args,
                                                      Stderr stderr_mode = Stderr::capture, RunLimits limits = {});

// The file run_program would start for `name`: the first executable regular
// file of that name in the folders of PATH (or the default search path when
// PATH is unset); a name with a slash is that file. Nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Why a stopped run was stopped, for messages: "did not finish within 10 s",
// "printed more than 16 MiB on standard output"; empty for a run not stopped.
std::string stop_reason(const ProcessResult& result, const RunLimits& limits);

}  // namespace tavrix::platform
