#pragma once
// `tavrix-usb agent ...` started in the background for one test, with the
// stand-in tools first on PATH and a token set, and always killed afterwards
// (its whole process group) if it still runs.

#include "support/temp_dir.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::test {

// The token the agent tests share with the servers they start.
inline constexpr const char* kAgentToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";

struct AgentOptions {
  std::vector<std::string> args;  // after "agent"
  // On top of PATH (stand-ins first) and TAVRIX_USB_AGENT_TOKEN: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits (up to `timeout_ms`) until `text` is part of standard output (or
  // error); true once it is.
  bool wait_for_out(const std::string& text, int timeout_ms = 5000) const;
  bool wait_for_err(const std::string& text, int timeout_ms = 5000) const;
  // Waits (up to `timeout_ms`) for the process to end; its exit status (-1
  // when a signal ended it), or nullopt while it still runs.
  std::optional<int> wait_exit(int timeout_ms = 5000);
  // The signal that ended the process, or 0.
  int killed_by() const { return signal_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  std::optional<int> status_;
  int signal_ = 0;
};

}  // namespace tavrix::test
