/*
 * Keeps each agent's settings in a file named after its host in the user's home config folder, and
 * converts between that file's NAME=value text and AgentEnv. agent_env_directory finds the folder
 * and agent_env_path names the file in it. The write and read functions join these with
 * agent_env_text or parse_agent_env, so a file that was written reads back to an equal AgentEnv
 * when no value holds a line break. agent_env_hosts finds the hosts again by the same prefix and
 * suffix.
 */
#include "cli/agent_env_file.hpp"

#include "platform/state_file.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "agent-";
constexpr std::string_view kSuffix = ".env";

}  // namespace

std::optional<fs::path> agent_env_directory() {
  // Only an absolute HOME is taken; an empty or relative one falls through to the home folder in
  // the effective user's password entry.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".config" / "tavrix-usb";
  }
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                      entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir) / ".config" / "tavrix-usb";
  }
  return std::nullopt;
}

fs::path agent_env_path(const fs::path& directory, std::string_view host_id) {
  // For host "h1" this gives {directory}/agent-h1.env; host_id goes in as it is.
  return directory / fmt::format("{}{}{}", kPrefix, host_id, kSuffix);
}

std::string agent_env_text(const AgentEnv& env) {
  std::string text = fmt::format("TAVRIX_USB_AGENT_TOKEN={}\nTAVRIX_USB_SERVER={}\nTAVRIX_USB_SERVER_PIN={}\n",
                                 env.token, env.server, env.pin);
  if (env.execute) text += "TAVRIX_USB_EXECUTE=true\n";
  return text;
}

AgentEnv parse_agent_env(std::string_view text) {
  AgentEnv env;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    // Blank lines, # comments and lines without '=' are skipped; the value runs from the first '='
    // to the line's end, so it may itself hold '='.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    // A name given twice keeps its last value, and TAVRIX_USB_EXECUTE is true only for the exact
    // text "true".
    if (name == "TAVRIX_USB_AGENT_TOKEN") env.token = value;
    if (name == "TAVRIX_USB_SERVER") env.server = value;
    if (name == "TAVRIX_USB_SERVER_PIN") env.pin = value;
    if (name == "TAVRIX_USB_EXECUTE") env.execute = value == "true";
  }
  return env;
}

std::expected<fs::path, std::string> write_agent_env(std::string_view host_id, const AgentEnv& env) {
  auto directory = agent_env_directory();
  if (!directory) return std::unexpected("write the agent's settings: no home folder (HOME is unset)");
  const fs::path path = agent_env_path(*directory, host_id);
  // The folder may exist already (the dashboard's shared environment file
  // lives there too): it holds tokens, so it is made private either way.
  std::error_code ignored;
  // Errors here are not checked: a folder that could not be made shows up as the chmod failure
  // below.
  fs::create_directories(*directory, ignored);
  if (::chmod(directory->c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), platform::os_error_text(errno)));
  }
  auto written = platform::replace_file(path, agent_env_text(env), 0600);
  if (!written) return std::unexpected(written.error());
  return path;
}

std::expected<std::optional<AgentEnv>, std::string> read_agent_env(std::string_view host_id) {
  auto directory = agent_env_directory();
  // Without a home folder, this reads as no file rather than as an error.
  if (!directory) return std::optional<AgentEnv>();
  auto text = platform::read_state_file(agent_env_path(*directory, host_id), 64 * 1024);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<AgentEnv>();
  return std::optional<AgentEnv>(parse_agent_env(**text));
}

std::vector<std::string> agent_env_hosts() {
  std::vector<std::string> hosts;
  auto directory = agent_env_directory();
  if (!directory) return hosts;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(*directory, error)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps the host part non-empty: "agent-h1.env" (12 characters, more than 10)
    // gives "h1", while "agent-.env" is passed over. A folder that cannot be listed sets error and
    // leaves the list empty.
    if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
      hosts.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    }
  }
  std::ranges::sort(hosts);
  return hosts;
}

}  // namespace tavrix::cli
