// Joining a machine to the mesh: invite prints a host's token and the
// command to run there; join takes the token, proves it with one real report
// and keeps the agent's settings in a file of its own.
#include "agent/agent.hpp"
#include "app/http/tls_pair.hpp"
#include "app/mesh/agents.hpp"
#include "cli/agent_env_file.hpp"
#include "cli/handlers.hpp"
#include "devices/agent_tokens.hpp"
#include "devices/reports.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "platform/tls_pin.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace tavrix::cli {

namespace {

constexpr std::uint16_t kDashboardPort = 8896;

std::string this_host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
  return "localhost";
}

// The dashboard's secret: its variable, or the shared settings file the
// dashboard's own service reads it from.
std::expected<std::string, std::string> dashboard_secret() {
  auto secret = app::agent_token_from_environment();
  if (!secret) return std::unexpected(secret.error());
  if (*secret) return **secret;
  if (auto folder = agent_env_directory()) {
    auto text = platform::read_state_file(*folder / "environment", 64 * 1024);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      const std::string token = parse_agent_env(**text).token;
      if (!token.empty()) {
        if (auto fault = devices::agent_token_fault(token)) return std::unexpected(std::move(*fault));
        return token;
      }
    }
  }
  return std::unexpected(fmt::format("{} is not set: invite makes a host's token from the dashboard's secret, "
                                     "which that variable (or ~/.config/tavrix-usb/environment) holds",
                                     devices::kAgentTokenVariable));
}

// Restores the terminal's echo however the read ends.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// One line of standard input, without its line break; from a terminal, asked
// for and not shown.
std::expected<std::string, std::string> read_token(const std::string& host_id) {
  std::string line;
  if (::isatty(STDIN_FILENO) != 0) {
    std::fprintf(stderr, "Paste the token of %s (\"tavrix-usb invite %s\" printed it), then press Enter: ",
                 host_id.c_str(), host_id.c_str());
    std::fflush(stderr);
    EchoOff quiet;
    std::getline(std::cin, line);
    std::fputc('\n', stderr);
  } else {
    std::getline(std::cin, line);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) {
    return std::unexpected(fmt::format("no token on standard input: paste the token \"tavrix-usb invite {}\" printed "
                                       "on the dashboard's machine",
                                       host_id));
  }
  if (auto fault = devices::agent_token_fault(line)) {
    // The fault names the variable and how to make a secret: neither is
    // what a pasted token needs.
    std::string why = *fault;
    if (const std::size_t colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
    if (const std::size_t hint = why.find(" (make one"); hint != std::string::npos) why.erase(hint);
    return std::unexpected("the token: " + why);
  }
  return line;
}

}  // namespace

Outcome run_invite(const InviteArgs& args) {
  auto secret = dashboard_secret();
  if (!secret) return std::unexpected(secret.error());
  auto token = devices::host_token(*secret, args.host_id);
  if (!token) return std::unexpected(token.error());
  std::string url = args.server;
  std::string pin;
  if (url.empty() || url.starts_with("https://")) {
    // The pin of the dashboard's own key, made as its first start would make
    // it when there is none yet, so the pin given now is the one it shows.
    const auto folder = platform::state_directory("tavrix-usb");
    if (!folder) return std::unexpected("the dashboard's TLS pair: there is no home folder to keep it in");
    auto taken = app::dashboard_pair(*folder / "tls", {this_host_name()});
    if (!taken) {
      return std::unexpected(fmt::format("the dashboard's TLS pair: {}", platform::escape_controls(taken.error())));
    }
    for (const std::string& warning : taken->warnings) platform::print_warn(platform::escape_controls(warning));
    auto shown = platform::public_key_pin_of_pem(taken->pair.cert_pem);
    if (!shown) return std::unexpected("the dashboard's TLS pair: its certificate cannot be read");
    pin = *shown;
    if (url.empty()) url = fmt::format("https://{}:{}", this_host_name(), kDashboardPort);
  }
  platform::print_ok(fmt::format("the token of {}: {}", args.host_id, *token));
  platform::print_line(fmt::format("On {}, run this and paste the token when it asks:", args.host_id));
  platform::print_line(fmt::format("  tavrix-usb join {} {}{}", url, args.host_id, pin.empty() ? "" : " --pin " + pin));
  return {};
}

Outcome run_join(const JoinArgs& args) {
  auto token = read_token(args.host_id);
  if (!token) return std::unexpected(token.error());
  // One real report proves the address, the pin and the token together; the
  // host shows as reported on the dashboard from now on.
  agent::AgentArgs once;
  once.host_id = args.host_id;
  once.server = args.server;
  once.pin = args.pin;
  once.once = true;
  if (auto reported = agent::run_agent(once, *token); !reported) {
    return std::unexpected(fmt::format("{} did not join: {}", args.host_id, reported.error()));
  }
  auto written = write_agent_env(args.host_id, AgentEnv{.token = *token,
                                                        .server = args.server,
                                                        .pin = args.pin,
                                                        .execute = args.execute});
  if (!written) return std::unexpected(written.error());
  platform::print_ok(fmt::format("{} joined the dashboard at {}; its agent's settings are in {}", args.host_id,
                                 args.server, platform::escape_controls(written->string())));
  const std::vector<std::string> enable{"--user", "enable", "--now", "tavrix-usb-agent@" + args.host_id};
  const std::string command = "systemctl --user enable --now tavrix-usb-agent@" + args.host_id;
  if (!args.enable) {
    platform::print_line("Start its agent now and at every login with:");
    platform::print_line("  " + command);
    return {};
  }
  auto ran = platform::run_program("systemctl", enable);
  if (!ran) return std::unexpected(fmt::format("{}: {}", command, ran.error()));
  if (!ran->success()) {
    std::string said = platform::decode_utf8_lossy(ran->err);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    const std::string why = platform::escape_controls(said);
    return std::unexpected(fmt::format("{}: exit status {}{}", command, ran->exit_code, why.empty() ? "" : ": " + why));
  }
  platform::print_ok(fmt::format("the agent of {} runs, and starts at every login ({})", args.host_id, command));
  return {};
}

}  // namespace tavrix::cli
