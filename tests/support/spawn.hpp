#pragma once
// Runs the built tavrix-usb (or any program) the way a user would, and
// collects what it printed and how it ended.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::test {

// The built binary under test.
std::string binary_path();
// The folder with the stand-in `lsusb` and `tavrix-cli`.
std::string doubles_dir();

struct RunOptions {
  std::vector<std::string> args;
  // Environment changes on top of the test's own: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  // When true the stream is a pseudo-terminal instead of a pipe.
  bool stdout_tty = false;
  bool stderr_tty = false;
  std::string cwd;  // empty: the test's own
  // What the program reads on standard input (at most a pipe's worth);
  // nothing: /dev/null.
  std::optional<std::string> input = std::nullopt;
  std::chrono::seconds timeout{20};
};

struct RunResult {
  int status = -1;  // exit status; -1 when killed by a signal or the timeout
  std::string out;
  std::string err;
};

// Runs `program` (a path, or a name looked up in PATH) to completion.
RunResult run(const std::string& program, const RunOptions& options);

// Runs the tavrix-usb binary under test.
RunResult run_tavrix(const RunOptions& options);

// A PATH value with `first` in front of the test's own PATH.
std::string path_with(const std::string& first);

// Starts `words` (the program looked up in PATH) in the background: standard
// input from /dev/null, standard output and error into the files `out` and
// `err`, `env` applied on top of the test's environment (nullopt unsets), in
// a process group of its own when `own_group`. Its pid.
int start_background(std::vector<std::string> words, const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& out, const std::string& err, bool own_group = false);

// How a child process ended: its exit status (-1 when a signal ended it) and
// that signal (0 when it exited).
struct Ending {
  int status = -1;
  int signal = 0;
};

// Waits up to `timeout_ms` for child `pid` to end and reaps it; nothing
// while it still runs.
std::optional<Ending> wait_for_end(int pid, int timeout_ms);

}  // namespace tavrix::test
