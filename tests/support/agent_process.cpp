#include "support/agent_process.hpp"

#include "support/spawn.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrix::test {

AgentProcess::AgentProcess(AgentOptions options) {
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", path_with(doubles_dir())},
#ifdef TAVRIX_USBIP_WIRE
      // The usbip stand-in runs it for an attach over the wire.
      {"TAVRIX_USBIP_WIRE", TAVRIX_USBIP_WIRE},
#endif
      {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
  };
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> words = {binary_path(), "agent"};
  words.insert(words.end(), options.args.begin(), options.args.end());
  // A group of its own, so that the destructor can end whatever it left.
  pid_ = start_background(std::move(words), env, (dir_.path() / "stdout").string(), (dir_.path() / "stderr").string(),
                          true);
}

AgentProcess::~AgentProcess() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> AgentProcess::wait_exit(int timeout_ms) {
  if (!status_) {
    if (auto ending = wait_for_end(pid_, timeout_ms)) {
      status_ = ending->status;
      signal_ = ending->signal;
    }
  }
  return status_;
}

std::string AgentProcess::out() const { return read_file(dir_.path() / "stdout"); }
std::string AgentProcess::err() const { return read_file(dir_.path() / "stderr"); }

namespace {

bool wait_for(const std::filesystem::path& file, const std::string& text, int timeout_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool AgentProcess::wait_for_out(const std::string& text, int timeout_ms) const {
  return wait_for(dir_.path() / "stdout", text, timeout_ms);
}

bool AgentProcess::wait_for_err(const std::string& text, int timeout_ms) const {
  return wait_for(dir_.path() / "stderr", text, timeout_ms);
}

}  // namespace tavrix::test
