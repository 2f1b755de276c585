#include "support/server.hpp"

#include "support/http_client.hpp"
#include "support/spawn.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrix::test {

Server::Server(ServerOptions options) {
  port_ = options.port != 0 ? options.port : free_port();
  const std::string listing = dir_.write("lsusb-listing", options.lsusb_listing).string();
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", path_with(doubles_dir())},
#ifdef TAVRIX_USBIP_WIRE
      // The usbip stand-in runs it for an attach over the wire.
      {"TAVRIX_USBIP_WIRE", TAVRIX_USBIP_WIRE},
#endif
      {"TAVRIX_FAKE_LSUSB", listing},
      {"TAVRIX_FAKE_CLI_LOG", (dir_.path() / "tavrix-cli.log").string()},
      {"TAVRIX_USB_DEMO", std::nullopt},
      {"TAVRIX_USB_DEV", std::nullopt},
      {"VSCODE_PROXY_URI", std::nullopt},
      // Routes a test makes stay with its own server, never in the user's home.
      {"XDG_STATE_HOME", (dir_.path() / "state").string()},
  };
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> words = options.program;
  if (words.empty()) words.push_back(binary_path());
  words.insert(words.end(), {"app", "--port", std::to_string(port_)});
  if (options.no_tab) words.push_back("--no-tab");
  words.insert(words.end(), options.args.begin(), options.args.end());
  pid_ = start_background(std::move(words), env, (dir_.path() / "stdout").string(),
                          (dir_.path() / "stderr").string());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.ready_timeout_ms);
  while (!ready_ && std::chrono::steady_clock::now() < give_up) {
    if (wait_exit(0)) return;  // it ended (a bind failure, say)
    // Answering, not just accepting: the tab is opened between the two.
    if (request(port_, "GET", "/favicon.svg").status == 200) {
      ready_ = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
}

std::optional<int> Server::wait_exit(int timeout_ms) {
  if (!status_) {
    if (auto ending = wait_for_end(pid_, timeout_ms)) {
      status_ = ending->status;
      signal_ = ending->signal;
    }
  }
  return status_;
}

Server::~Server() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Server::out() const { return read_file(dir_.path() / "stdout"); }
std::string Server::err() const { return read_file(dir_.path() / "stderr"); }

}  // namespace tavrix::test
