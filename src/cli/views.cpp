// The dashboard's devices, routes and action log, printed for a terminal.
#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "devices/records.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

namespace tavrix::cli {

using Json = nlohmann::json;

namespace {

// A member's text, escaped for the terminal; `missing` when it is not text.
std::string text_of(const Json& object, const char* key, const char* missing = "—") {
  auto text = devices::text_member(object, key);
  return text ? platform::escape_controls(*text) : missing;
}

// Milliseconds since the epoch as this machine's local time, in `format`.
std::string local_time(const Json& ms, const char* format) {
  // Only an unsigned number is accepted. An absent, negative or fractional time shows the
  // placeholder.
  if (!ms.is_number_unsigned()) return "--:--:--";
  // Integer division drops the milliseconds: 90999 ms becomes 90 s.
  const std::time_t seconds = static_cast<std::time_t>(ms.get<std::uint64_t>() / 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "--:--:--";
  char text[32];
  // `strftime` returns 0 when the text does not fit in 32 bytes, and that case also shows the
  // placeholder.
  return std::strftime(text, sizeof text, format, &local) > 0 ? text : "--:--:--";
}

// "mount to laptop-wsl2, this-container", "native — on its host", or nothing
// for a device attached elsewhere (its Unmount is what the page offers).
std::string offers(const Json& device) {
  const std::string source = text_of(device, "source_id", "");
  const std::string mounted = text_of(device, "mounted_on", "");
  // A device mounted on a host other than its source offers only unmount. One whose `mounted_on`
  // equals its source falls through as if it were not mounted.
  if (!mounted.empty() && mounted != source) return "unmount";
  // An absent or false `exportable` member makes the device native.
  if (device.value("exportable", false) != true) return "native — on its host";
  std::string targets;
  for (const Json& target : device.value("targets", Json::array())) {
    // A target with any non-empty `blocked_reason` is left out. When every target is left out, the
    // result is "no target".
    if (!text_of(target, "blocked_reason", "").empty()) continue;
    // A target without a text `host_id` is listed as "—".
    targets += (targets.empty() ? "" : ", ") + text_of(target, "host_id");
  }
  return targets.empty() ? "no target" : "mount to " + targets;
}

// Prints one log entry: its line, then one line per step.
void print_entry(const Json& entry) {
  std::string line = fmt::format("{}  {}  {} ({})", local_time(entry.value("ts", Json()), "%H:%M:%S"),
                                 text_of(entry, "op"), text_of(entry, "device"), text_of(entry, "device_id"));
  // The arrow and target are added only when `target` is text.
  if (auto target = devices::text_member(entry, "target")) line += " → " + platform::escape_controls(*target);
  const std::string outcome = text_of(entry, "outcome", "");
  // The outcome is shown when there is one, otherwise the status.
  line += "  " + (outcome.empty() ? text_of(entry, "status") : outcome);
  if (text_of(entry, "by", "") == "route") line += "  by route";
  platform::print_line(line);
  const Json steps = entry.value("steps", Json::array());
  // An entry without steps shows its own command on one indented line instead.
  if (steps.empty()) {
    platform::print_line("  " + text_of(entry, "command"));
    return;
  }
  for (const Json& step : steps) {
    platform::print_line(
        fmt::format("  [{}] {}  {}", text_of(step, "host"), text_of(step, "command"), text_of(step, "status")));
  }
}

// Entries are told apart by their id when carried out, else by when and what.
std::string entry_key(const Json& entry) {
  // The id is dumped as JSON, so 7 gives "#7". The other form starts with the dumped time and
  // never with '#', so the two forms cannot collide.
  if (auto id = entry.find("entry_id"); id != entry.end()) return fmt::format("#{}", id->dump());
  return fmt::format("{}/{}/{}", entry.value("ts", Json()).dump(), text_of(entry, "op"), text_of(entry, "device_id"));
}

// The log oldest first (the dashboard answers newest first).
std::expected<std::vector<Json>, std::string> log_oldest_first(const Dashboard& dashboard) {
  auto log = dashboard_get(dashboard, "/log");
  if (!log) return std::unexpected(log.error());
  // A non-object answer, or one without `actions`, is treated as an empty log.
  const Json actions = log->is_object() ? log->value("actions", Json::array()) : Json::array();
  std::vector<Json> entries(actions.begin(), actions.end());
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// Written by the SIGINT and SIGTERM handlers installed by `run_log` and polled by its follow loop.
// `volatile std::sig_atomic_t` is the type a handler may write to.
volatile std::sig_atomic_t interrupted = 0;

}  // namespace

Outcome run_devices(const DevicesArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto state = dashboard_get(*dashboard, "/state");
  if (!state) return std::unexpected(state.error());
  // A missing `devices` member is treated as an empty list, which prints only the hint in text
  // mode.
  const Json devices = state->is_object() ? state->value("devices", Json::array()) : Json::array();
  if (args.json) {
    // The dump is indented by 2 and keeps non-ASCII text as is. Invalid UTF-8 is replaced instead
    // of raising an error.
    const std::string text = devices.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  }
  if (devices.empty()) platform::print_hint("no devices: plug one in, or start the dashboard with --demo");
  for (const Json& device : devices) {
    const std::string mounted = text_of(device, "mounted_on", "");
    platform::print_line(fmt::format("{}  {}  from {}  {}  {}", text_of(device, "id"), text_of(device, "name"),
                                     text_of(device, "source_id"),
                                     mounted.empty() ? "not mounted" : "mounted on " + mounted, offers(device)));
  }
  return {};
}

Outcome run_routes(const RoutesArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto routes = dashboard_get(*dashboard, "/routes");
  if (!routes) return std::unexpected(routes.error());
  const Json listed = routes->is_object() ? routes->value("routes", Json::array()) : Json::array();
  if (listed.empty()) platform::print_hint("no standing routes: a mount carried out by agents makes one");
  for (const Json& route : listed) {
    // A missing `last_outcome` and an empty one both show as "—".
    platform::print_line(fmt::format("{} → {}  since {}  last {}", text_of(route, "device_id"),
                                     text_of(route, "target_id"),
                                     local_time(route.value("since_ms", Json()), "%Y-%m-%d %H:%M:%S"),
                                     text_of(route, "last_outcome", "—").empty() ? "—" : text_of(route, "last_outcome")));
  }
  return {};
}

Outcome run_log(const LogArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto entries = log_oldest_first(*dashboard);
  if (!entries) return std::unexpected(entries.error());
  // What each entry was printed with: an entry still running is printed
  // again when its outcome comes.
  std::map<std::string, std::string> printed;
  for (const Json& entry : *entries) {
    print_entry(entry);
    // An entry without an outcome is recorded with "", so it is printed again once one appears.
    printed[entry_key(entry)] = text_of(entry, "outcome", "");
  }
  if (!args.follow) return {};
  std::fflush(stdout);
  // The flag is reset before the handlers go in, so a signal from an earlier follow does not end
  // this one at once. The handlers replace the default action, so Ctrl-C ends the loop and the
  // function returns normally.
  interrupted = 0;
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  bool lost = false;
  while (interrupted == 0) {
    // Sleeping in 100 ms slices checks for a signal about ten times a second while the log is
    // polled once a second.
    for (int i = 0; i < 10 && interrupted == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (interrupted != 0) break;
    entries = log_oldest_first(*dashboard);
    if (!entries) {
      // A dashboard that restarts answers again in a moment.
      if (!lost) platform::print_warn(entries.error() + "; trying again every second");
      lost = true;
      continue;
    }
    lost = false;
    // Only keys still in the log are kept, so an entry that has dropped out is forgotten and will
    // print again if it returns.
    std::map<std::string, std::string> now;  // only what the log still holds
    for (const Json& entry : *entries) {
      const std::string key = entry_key(entry);
      const std::string outcome = text_of(entry, "outcome", "");
      auto seen = printed.find(key);
      // An entry printed as "running" that now reads "ok" is printed again. One recorded as ""
      // that now reads "running" is not. An unseen key is always printed.
      const bool again = seen != printed.end() && (seen->second == outcome || outcome == "running");
      if (!again) print_entry(entry);
      // An entry that is not reprinted keeps the outcome it was printed with, so a later change is
      // compared against what is on screen.
      now[key] = again ? seen->second : outcome;
    }
    printed = std::move(now);
    std::fflush(stdout);
  }
  return {};
}

}  // namespace tavrix::cli
