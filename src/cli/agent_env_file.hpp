#pragma once
// One file per agent, ~/.config/tavrix-usb/agent-{host}.env: what `join`
// writes and what the agent's user unit reads, one NAME=value a line.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli {

struct AgentEnv {
  std::string token;   // TAVRIX_USB_AGENT_TOKEN: the host's own token
  std::string server;  // TAVRIX_USB_SERVER: the dashboard's address
  std::string pin;     // TAVRIX_USB_SERVER_PIN: empty without TLS
  bool execute = false;  // TAVRIX_USB_EXECUTE=true

  bool operator==(const AgentEnv&) const = default;
};

// "$HOME/.config/tavrix-usb" (the user unit reads %h/.config, so
// XDG_CONFIG_HOME is not asked); nothing without a home.
std::optional<std::filesystem::path> agent_env_directory();

// The file of `host_id` in `directory`.
std::filesystem::path agent_env_path(const std::filesystem::path& directory, std::string_view host_id);

// The file's text: one line per variable, TAVRIX_USB_EXECUTE only when set.
std::string agent_env_text(const AgentEnv& env);

// Reads the variables back; unknown names and blank or # lines are passed over.
AgentEnv parse_agent_env(std::string_view text);

// Writes the file of `host_id` whole (0600, then renamed over the old one)
// and makes its folder 0700. Fails with "write {path}: {reason}".
std::expected<std::filesystem::path, std::string> write_agent_env(std::string_view host_id, const AgentEnv& env);

// The env file of `host_id`, nothing when it does not exist; "read {path}: {reason}" when it cannot be read.
std::expected<std::optional<AgentEnv>, std::string> read_agent_env(std::string_view host_id);

// The hosts whose env files exist, in name order.
std::vector<std::string> agent_env_hosts();

}  // namespace tavrix::cli
