/*
 * Diagnoses whether each host of the mesh is ready for its part, producing one finding per check.
 * check_host looks the host up in the catalogue and runs the checks for its role: usbipd.exe on a
 * Windows source, and usbip tools and kernel modules on Linux, plus a TCP probe of the USB/IP
 * server on a Linux source. It then reads that host's agent settings and asks the dashboard for
 * /health and, with the token, /agents/whoami. Findings are collected in that order; run_doctor
 * prints them and fails when any is an error. Text from programs, settings and the dashboard goes
 * through escape_controls before it is shown.
 */
#include "cli/doctor.hpp"

#include "agent/server_url.hpp"
#include "agent/tunnel.hpp"
#include "cli/handlers.hpp"
#include "devices/catalogue.hpp"
#include "devices/records.hpp"
#include "devices/usbipd_version.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/tcp_probe.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace tavrix::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limits for each external step; a run or probe that outlasts its limit turns into a finding
// instead of holding up the doctor.
constexpr auto kToolWithin = 15s;       // usbipd.exe starts through WSL's interop, which can be slow
constexpr auto kModprobeWithin = 10s;
constexpr auto kDashboardWithin = 5s;   // each of the two requests
constexpr auto kUsbipServerWithin = 3s;

// Each finding carries a level, the host or place it is about, and its text.
Finding ok(const std::string& host, std::string text) { return {Level::ok, host, std::move(text)}; }
Finding warn(const std::string& host, std::string text) { return {Level::warn, host, std::move(text)}; }
Finding error(const std::string& host, std::string text) { return {Level::error, host, std::move(text)}; }

// The first line of what a program said, trimmed, escaped and cut short.
std::string first_line(std::string_view said) {
  // The whole text is trimmed before the newline is searched, so leading blank lines do not give
  // an empty first line. A line over 200 bytes is cut there and marked with an ellipsis.
  std::string_view line = platform::trim_space(said);
  line = platform::trim_space(line.substr(0, line.find('\n')));
  const bool cut = line.size() > 200;
  return platform::escape_controls(line.substr(0, 200)) + (cut ? "…" : "");
}

// Where sudo looks besides PATH (its secure_path): tools run as root are
// often installed there (Debian's usbip, modprobe) and off a user's PATH.
constexpr std::array<std::string_view, 3> kRootFolders{"/usr/local/sbin", "/usr/sbin", "/sbin"};

// The tool as the agent would start it: from PATH, and for tools it runs as
// root (through sudo -n unless it is root) also from sudo's folders.
std::optional<fs::path> find_tool(std::string_view name, bool run_as_root) {
  // The plain name is looked up on PATH first. Only tools run as root fall back to sudo's folders,
  // tried by full path in kRootFolders order.
  if (auto found = platform::find_program(name)) return found;
  if (!run_as_root) return std::nullopt;
  for (const std::string_view folder : kRootFolders) {
    if (auto found = platform::find_program(fmt::format("{}/{}", folder, name))) return found;
  }
  return std::nullopt;
}

// A tool the host cannot do without (ERROR when missing) or one that only
// some operations need (WARN, saying which).
Finding tool_finding(const std::string& host, std::string_view name, bool run_as_root, bool needed,
                     std::string_view without_it) {
  // `needed` alone decides between an error and a warning for a missing tool; `without_it` says
  // what fails or how to install the tool.
  if (auto path = find_tool(name, run_as_root)) {
    return ok(host, fmt::format("{} found ({})", name, platform::escape_controls(path->string())));
  }
  return needed ? error(host, fmt::format("{} not found: {}", name, without_it))
                : warn(host, fmt::format("{} not found: {}", name, without_it));
}

// loaded: present now; loadable: modprobe's dry run succeeded; missing: the dry run failed;
// unknown: modprobe could not be found or run to the end.
enum class ModuleState { loaded, loadable, missing, unknown };

struct ModuleSeen {
  ModuleState state;
  std::string detail;  // modprobe's words for missing, why nobody knows for unknown
};

// Loaded when any of `present` exists (the kernel's own folders; a module
// built into the kernel has them too); else what `modprobe --dry-run` says,
// which loads nothing.
ModuleSeen module_state(std::string_view name, std::initializer_list<const char*> present) {
  // Existence alone counts (F_OK), so a single path that exists marks the module loaded without
  // running anything.
  for (const char* path : present) {
    if (::access(path, F_OK) == 0) return {ModuleState::loaded, {}};
  }
  const auto modprobe = find_tool("modprobe", true);
  // modprobe is looked up as a root tool because it often sits in sudo's folders, off a user's
  // PATH.
  if (!modprobe) return {ModuleState::unknown, "modprobe not found"};
  const platform::RunLimits limits{.time = kModprobeWithin, .output = 64 * 1024};
  auto run = platform::run_program(modprobe->string(), {"--dry-run", std::string(name)}, platform::Stderr::capture,
                                   limits);
  if (!run) return {ModuleState::unknown, fmt::format("modprobe --dry-run {}: {}", name, run.error())};
  // A run cut short by the time or output limit says nothing about the module, so the state is
  // unknown, not missing.
  if (run->stopped != platform::Stopped::no) {
    return {ModuleState::unknown,
            fmt::format("modprobe --dry-run {} {}", name, platform::stop_reason(*run, limits))};
  }
  if (run->success()) return {ModuleState::loadable, {}};
  // stderr is preferred over stdout, and the exit code is used when both are empty. Example:
  // status 1 with no output gives "modprobe --dry-run vhci-hcd failed with status 1".
  std::string said = first_line(run->err.empty() ? run->out : run->err);
  if (said.empty()) said = fmt::format("modprobe --dry-run {} failed with status {}", name, run->exit_code);
  return {ModuleState::missing, std::move(said)};
}

// A module that the host's part in the mesh needs: not loaded is a WARN with
// the command that loads it, not in the kernel at all an ERROR.
Finding needed_module(const std::string& host, std::string_view name, std::initializer_list<const char*> present,
                      std::string_view needed_by, std::string_view config) {
  // The unknown case breaks out of the switch and ends in the warning below, which gives the
  // reason and the command to try.
  const ModuleSeen seen = module_state(name, present);
  switch (seen.state) {
    case ModuleState::loaded:
      return ok(host, fmt::format("kernel module {} loaded", name));
    case ModuleState::loadable:
      return warn(host, fmt::format("kernel module {} not loaded; sudo modprobe {} loads it", name, name));
    case ModuleState::missing:
      return error(host, fmt::format("kernel module {} not available in this kernel ({}): {} needs it; use a kernel "
                                     "built with {}",
                                     name, seen.detail, needed_by, config));
    case ModuleState::unknown:
      break;
  }
  return warn(host, fmt::format("kernel module {} not loaded, and whether it can be is unknown ({}); sudo modprobe "
                                "{} tries it",
                                name, seen.detail, name));
}

// usbmon only matters for sniffing, and a sniff loads it by itself.
Finding usbmon(const std::string& host) {
  // Any of these three paths counts as loaded. A loadable module is still OK here and a missing
  // one is only a warning, since only sniffing needs usbmon.
  const ModuleSeen seen =
      module_state("usbmon", {"/sys/module/usbmon", "/sys/kernel/debug/usb/usbmon", "/dev/usbmon0"});
  switch (seen.state) {
    case ModuleState::loaded:
      return ok(host, "kernel module usbmon loaded");
    case ModuleState::loadable:
      return ok(host, "kernel module usbmon not loaded yet; the first sniff here loads it");
    case ModuleState::missing:
      return warn(host, fmt::format("kernel module usbmon not available in this kernel ({}): sniffing here will fail",
                                    seen.detail));
    case ModuleState::unknown:
      break;
  }
  return warn(host, fmt::format("kernel module usbmon not loaded, and whether it can be is unknown ({}): sniffing "
                                "here may fail",
                                seen.detail));
}

std::string server_text(const agent::UsbipServer& server) {
  // A host containing a colon is treated as an IPv6 address and bracketed so the port stays apart:
  // "::1" with port 1234 gives "[::1]:1234".
  return server.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", server.host, server.port)
                                                    : fmt::format("{}:{}", server.host, server.port);
}

// The answer's "error" text, escaped; the status when it has none.
std::string dashboard_words(const platform::HttpAnswer& answer) {
  // The body is parsed without exceptions. A body that is not a JSON object, or has no text
  // "error" member, gives "status N" instead.
  const auto body = devices::Json::parse(answer.body, nullptr, false);
  const auto said = body.is_object() ? devices::text_member(body, "error") : std::nullopt;
  return said ? platform::escape_controls(*said) : fmt::format("status {}", answer.status);
}

}  // namespace

std::optional<HostRole> role_of(std::string_view host_id) {
  // The first catalogue entry with this id decides. A Windows host is a source; any other host is
  // a target when it can consume and a source otherwise. An unknown id gives no role.
  for (const devices::Host& host : devices::host_catalogue(false)) {
    if (host.id != host_id) continue;
    if (host.os == "windows") return HostRole::windows_source;
    return host.can_consume ? HostRole::linux_target : HostRole::linux_source;
  }
  return std::nullopt;
}

Findings check_usbipd_exe(const std::string& host) {
  // Searched on PATH only, since it is not run as root.
  const auto path = find_tool("usbipd.exe", false);
  if (!path) {
    return {error(host, "usbipd.exe not found: install usbipd-win on Windows (winget install usbipd), and keep "
                        "Windows' folders on this WSL2's PATH (appendWindowsPath in /etc/wsl.conf)")};
  }
  const std::string where = platform::escape_controls(path->string());
  const platform::RunLimits limits{.time = kToolWithin, .output = 64 * 1024};
  // --version both proves that the program starts and gives the version checked below. A start
  // failure, a cut-short run or a non-zero status is each an error.
  auto run = platform::run_program(path->string(), {"--version"}, platform::Stderr::capture, limits);
  if (!run) return {error(host, fmt::format("usbipd.exe ({}) could not be started: {}", where, run.error()))};
  if (run->stopped != platform::Stopped::no) {
    return {error(host, fmt::format("usbipd.exe --version {}", platform::stop_reason(*run, limits)))};
  }
  if (!run->success()) {
    return {error(host, fmt::format("usbipd.exe --version failed with status {}: {}", run->exit_code,
                                    first_line(run->err.empty() ? run->out : run->err)))};
  }
  // An output whose version cannot be parsed is only a warning, with upgrading as the advice.
  auto version = devices::parse_usbipd_version(platform::decode_utf8_lossy(run->out));
  if (!version) {
    return {warn(host, fmt::format("usbipd.exe ({}) --version gave {}; winget upgrade usbipd", where,
                                   version.error()))};
  }
  const std::string number = devices::version_text(*version);
  // A version older than kUsbipdWithWslAttached is a warning, not an error.
  if (*version < devices::kUsbipdWithWslAttached) {
    return {warn(host, fmt::format("usbipd.exe {} is older than 4: it cannot tell which devices WSL attached; winget "
                                   "upgrade usbipd",
                                   number))};
  }
  return {ok(host, fmt::format("usbipd.exe {} found ({})", number, where))};
}

Findings check_linux_target(const std::string& host) {
  // usbip and vhci-hcd are needed to attach, so their absence is an error. usbreset, lsusb and
  // usbmon only serve resetting, testing and sniffing, so they warn at most. usbreset is looked
  // for as a root tool; lsusb is not.
  return {
      tool_finding(host, "usbip", true, true, "sudo apt install usbip"),
      needed_module(host, "vhci-hcd", {"/sys/module/vhci_hcd"}, "usbip attach", "CONFIG_USBIP_VHCI_HCD"),
      tool_finding(host, "usbreset", true, false, "resetting a device here will fail; sudo apt install usbutils"),
      tool_finding(host, "lsusb", false, false, "testing a device here will fail; sudo apt install usbutils"),
      usbmon(host),
  };
}

Findings check_linux_source(const std::string& host) {
  Findings findings{
      tool_finding(host, "usbip", true, true, "sudo apt install usbip"),
      needed_module(host, "usbip-host", {"/sys/module/usbip_host"}, "usbip bind", "CONFIG_USBIP_HOST"),
  };
  // Where the agent looks for the server, as it reads it.
  agent::UsbipServer server;
  std::string from;
  // A set, non-empty TAVRIX_USB_USBIP_SERVER replaces the default server; an empty value counts as
  // unset. A value that does not parse ends the checks with an error and no probe.
  if (const char* given = std::getenv("TAVRIX_USB_USBIP_SERVER"); given != nullptr && *given != '\0') {
    auto parsed = agent::parse_usbip_server(given);
    if (!parsed) {
      findings.push_back(error(host, fmt::format("TAVRIX_USB_USBIP_SERVER: {}", parsed.error())));
      return findings;
    }
    server = *parsed;
    from = " (TAVRIX_USB_USBIP_SERVER)";
  }
  const std::string at = server_text(server);
  // The TCP probe alone decides; its error text is carried into the finding.
  if (auto answered = platform::probe_tcp(server.host, server.port, kUsbipServerWithin); answered) {
    findings.push_back(ok(host, fmt::format("a USB/IP server answers on {}{}", at, from)));
  } else {
    findings.push_back(error(host, fmt::format("no USB/IP server answers on {}{} ({}): start one with sudo usbipd -D",
                                               at, from, answered.error())));
  }
  return findings;
}

Findings check_dashboard(const std::string& host, const AgentEnv& env) {
  // An unparsable TAVRIX_USB_SERVER stops here with one error, and nothing is sent.
  auto url = agent::parse_server_url(env.server);
  if (!url) {
    return {error(host, fmt::format("the dashboard's address \"{}\" (TAVRIX_USB_SERVER) is not one: {}; join again",
                                    platform::escape_controls(env.server), url.error()))};
  }
  const std::string at = platform::escape_controls(url->text);
  // The /health request carries no token. Its host, port, TLS, pin and limits are reused for the
  // whoami request below.
  platform::HttpRequest health{.host = url->host,
                               .port = url->port,
                               .method = "GET",
                               .target = "/health",
                               .json_body = {},
                               .headers = {},
                               .timeout = kDashboardWithin,
                               .body_limit = 64 * 1024,
                               .tls = url->tls,
                               .pin = env.pin,
                               .keep = nullptr};
  auto answer = platform::http_exchange(health);
  // Failures are told apart starting from the most specific: a server key other than the pinned
  // one, then an untrusted certificate, then any other failure reported as unreachable.
  if (!answer) {
    if (auto shown = platform::shown_key(answer.error())) {
      return {error(host, fmt::format("the dashboard at {} shows key {}, not the pinned {}: if its key was made "
                                      "anew, join again with a fresh invite; if not, this is not your dashboard",
                                      at, platform::escape_controls(*shown), platform::escape_controls(env.pin)))};
    }
    if (auto why = platform::untrust_reason(answer.error())) {
      return {error(host, fmt::format("the dashboard at {} has a certificate this machine does not trust ({}): join "
                                      "again with an invite that carries its pin",
                                      at, platform::escape_controls(*why)))};
    }
    return {error(host, fmt::format("the dashboard at {} cannot be reached ({}): is it running, and is that its "
                                    "address?",
                                    at, platform::escape_controls(answer.error())))};
  }
  // Only 200 counts as healthy. Any other status ends the checks, quoting the body's error text
  // when there is one.
  if (answer->status != 200) {
    return {error(host, fmt::format("the dashboard at {} answered GET /health with {}: {}", at, answer->status,
                                    dashboard_words(*answer)))};
  }
  // The OK line names the connection kind: plain HTTP, TLS with no pin, or TLS with the pin.
  Findings findings{ok(host, fmt::format("the dashboard at {} answers ({})", at,
                                         !url->tls ? "plain HTTP" : env.pin.empty() ? "TLS, trusted certificate"
                                                                                    : "TLS, the pinned key"))};

  // Without a token there is nothing for whoami to check, so the check stops with an error naming
  // the invite and join steps.
  if (env.token.empty()) {
    findings.push_back(error(host, "the agent settings hold no token (TAVRIX_USB_AGENT_TOKEN): on the dashboard's "
                                   "machine run tavrix-usb invite " + host + ", then join again here"));
    return findings;
  }
  // Copying the health request keeps the same connection settings and timeout; only the target and
  // the bearer header change.
  platform::HttpRequest whoami = health;
  whoami.target = "/agents/whoami?host_id=" + host;
  whoami.headers = {{"Authorization", "Bearer " + env.token}};
  auto taken = platform::http_exchange(whoami);
  // A failed exchange is an error. Status 200 means the token is taken and 401 means it is
  // refused. 404 means the dashboard takes no agent reports and is only a warning. Any other
  // status is an error with the dashboard's words.
  if (!taken) {
    findings.push_back(error(host, fmt::format("the dashboard at {} did not say whether it takes the token ({})", at,
                                               platform::escape_controls(taken.error()))));
  } else if (taken->status == 200) {
    findings.push_back(ok(host, "the dashboard takes this host's token"));
  } else if (taken->status == 401) {
    findings.push_back(error(host, fmt::format("the dashboard refuses the token: {}; on the dashboard's machine run "
                                               "tavrix-usb invite {}, then join again here",
                                               dashboard_words(*taken), host)));
  } else if (taken->status == 404) {
    findings.push_back(warn(host, fmt::format("the dashboard at {} takes no reports from agents: it was started "
                                              "without TAVRIX_USB_AGENT_TOKEN (or is older than this tavrix-usb)",
                                              at)));
  } else {
    findings.push_back(error(host, fmt::format("the dashboard at {} answered GET /agents/whoami with {}: {}", at,
                                               taken->status, dashboard_words(*taken))));
  }
  return findings;
}

Findings check_host(const std::string& host_id) {
  // An id not in the catalogue yields a single error listing every catalogue id; no role checks
  // run and no settings are read.
  const auto role = role_of(host_id);
  if (!role) {
    std::vector<std::string> hosts;
    for (const devices::Host& host : devices::host_catalogue(false)) hosts.push_back(host.id);
    return {error(platform::escape_controls(host_id),
                  fmt::format("agent-{}.env names no host of the mesh; the hosts are: {}",
                              platform::escape_controls(host_id), fmt::join(hosts, ", ")))};
  }
  Findings findings;
  // The role's own checks come first; settings and dashboard findings are appended after them.
  switch (*role) {
    case HostRole::windows_source: findings = check_usbipd_exe(host_id); break;
    case HostRole::linux_target: findings = check_linux_target(host_id); break;
    case HostRole::linux_source: findings = check_linux_source(host_id); break;
  }

  // The dashboard's own machine has no agent: the dashboard carries out its steps.
  if (host_id == "this-container") {
    // "this-container" still gets its role checks, but it skips the settings and dashboard checks.
    findings.push_back(ok(host_id, "no agent needed: the dashboard carries out this machine's steps itself (tavrix-usb "
                                   "app --execute)"));
    return findings;
  }
  // Reading the settings has three outcomes. A read error becomes an error, a missing file a
  // warning, and only actual settings reach the dashboard checks.
  auto env = read_agent_env(host_id);
  if (!env) {
    findings.push_back(error(host_id, platform::escape_controls(env.error())));
    return findings;
  }
  if (!*env) {
    const auto directory = agent_env_directory();
    // The full settings path is shown when the settings folder is known; otherwise only the file
    // name is shown.
    const std::string file = directory ? agent_env_path(*directory, host_id).string() : "agent-" + host_id + ".env";
    findings.push_back(warn(host_id, fmt::format("no agent settings ({}): on the dashboard's machine run tavrix-usb "
                                                 "invite {}, then tavrix-usb join here with what it prints",
                                                 platform::escape_controls(file), host_id)));
    return findings;
  }
  Findings dashboard = check_dashboard(host_id, **env);
  findings.insert(findings.end(), dashboard.begin(), dashboard.end());
  return findings;
}

Findings check_configured_hosts() {
  const auto directory = agent_env_directory();
  // Only hosts with settings files here are checked. A host without one is checked only when named
  // on the command line.
  const std::vector<std::string> hosts = agent_env_hosts();
  if (hosts.empty()) {
    const std::string where = directory ? platform::escape_controls(directory->string()) : "this machine";
    // With no settings at all, the subject is the settings folder, or "this machine" when no
    // folder is known.
    return {error(where, "no agent settings here (agent-HOST_ID.env): on the dashboard's machine run tavrix-usb "
                         "invite HOST_ID, then tavrix-usb join here with what it prints; or check one host's tools "
                         "with tavrix-usb doctor HOST_ID")};
  }
  Findings findings;
  for (const std::string& host : hosts) {
    // Each host's findings follow those of the hosts before it, in agent_env_hosts order.
    Findings more = check_host(host);
    findings.insert(findings.end(), more.begin(), more.end());
  }
  return findings;
}

void print_findings(const Findings& findings) {
  for (const Finding& finding : findings) {
    // Each line starts with its subject, usually the host id, and goes to the printer for its
    // level.
    const std::string line = fmt::format("{}: {}", finding.subject, finding.text);
    switch (finding.level) {
      case Level::ok: platform::print_ok(line); break;
      case Level::warn: platform::print_warn(line); break;
      case Level::error: platform::print_error(line); break;
    }
  }
}

ToldOutcome run_doctor(const DoctorArgs& args) {
  // An empty host_id checks every configured host; otherwise only the named host is checked,
  // whether or not it has settings.
  const Findings findings = args.host_id.empty() ? check_configured_hosts() : check_host(args.host_id);
  print_findings(findings);
  // Warnings never fail the run. Any error fails it, and since the findings are already printed,
  // the failure carries AlreadyTold instead of a message.
  const bool failed = std::ranges::any_of(findings, [](const Finding& f) { return f.level == Level::error; });
  if (failed) return std::unexpected(AlreadyTold{});
  return {};
}

}  // namespace tavrix::cli
