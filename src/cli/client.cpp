#include "cli/client.hpp"

#include "platform/console.hpp"
#include "cli/handlers.hpp"
#include "devices/records.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

namespace tavrix::cli {

using Json = nlohmann::json;

namespace {

// How long --wait follows an action before giving up.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// The body as JSON; a body that does not parse counts as an empty object.
Json json_or_empty_object(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json::object() : value;
}

}  // namespace

std::expected<HttpAnswer, std::string> http_exchange(std::uint16_t port, const std::string& method,
                                                     const std::string& path, const std::string& json_body) {
  return platform::http_exchange({.host = "127.0.0.1",
                                  .port = port,
                                  .method = method,
                                  .target = path,
                                  .json_body = json_body,
                                  .headers = {},
                                  .timeout = kClientTimeout});
}

std::expected<Json, std::string> dashboard_post(std::uint16_t port, const std::string& path, const Json& body) {
  auto answer = http_exchange(port, "POST", path, body.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!answer) {
    return std::unexpected(fmt::format(
        "could not reach the dashboard on port {} ({}). Start it with: tavrix-usb app", port, answer.error()));
  }
  // The dashboard's words are printed: their control characters are escaped.
  if (answer->status >= 400) {
    const std::string error = devices::text_member(json_or_empty_object(answer->body), "error").value_or("");
    return std::unexpected(fmt::format("server returned {}: {}", answer->status, platform::escape_controls(error)));
  }
  try {
    return Json::parse(answer->body);
  } catch (const Json::exception& e) {  // a syntax error, or a number too large to hold
    return std::unexpected(
        fmt::format("parse response: {}", platform::escape_controls(platform::library_error_text(e.what()))));
  }
}

namespace {

// print_line writes its text unchanged on a terminal, so the dashboard's
// command is escaped first.
void print_agent_command(const Json& answer) {
  if (auto command = devices::text_member(answer, "command")) {
    platform::print_line("  agent command: " + platform::escape_controls(*command));
  }
}

// The last line of a step's output that has something on it.
std::string last_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_last_of('\n');
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(end + 1);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

// The failing step's words: "the mount of D failed on H: COMMAND: LAST LINE".
std::string failure_text(const Json& entry, const std::string& device_id, const char* op) {
  for (const Json& step : entry.value("steps", Json::array())) {
    if (devices::text_member(step, "status") != "failed") continue;
    return platform::escape_controls(fmt::format(
        "the {} of {} failed on {}: {}: {}", op, device_id, devices::text_member(step, "host").value_or("?"),
        devices::text_member(step, "command").value_or("?"),
        last_line(devices::text_member(step, "output").value_or(""))));
  }
  return fmt::format("the {} of {} failed", op, device_id);
}

// With --wait: follows the action's own log entry, by the id its answer
// gave, until its outcome: done, or the failure text. An entry that left the
// log, or a dashboard that no longer knows it, leaves the outcome unknown,
// which is never reported as success.
std::expected<void, std::string> wait_for_outcome(std::uint16_t port, const std::string& device_id, const char* op,
                                                  std::uint64_t entry_id) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  const std::string unknown = fmt::format("the outcome of the {} of {} is unknown: look at the device (tavrix-usb "
                                          "list, or the dashboard)",
                                          op, device_id);
  std::string last_problem;
  while (std::chrono::steady_clock::now() < give_up) {
    auto answer = http_exchange(port, "GET", fmt::format("/log?entry_id={}", entry_id), "");
    if (!answer || answer->status >= 500) {
      // A dashboard restarting answers again in a moment: the new one says
      // whether it knows the entry.
      last_problem = answer ? fmt::format("status {}", answer->status) : answer.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    const Json body = json_or_empty_object(answer->body);
    if (answer->status == 404) {
      const std::string error = devices::text_member(body, "error").value_or("");
      if (error.find("left the log") != std::string::npos) {
        return std::unexpected(
            fmt::format("the {} of {} (entry {}) left the dashboard's log before its outcome came; {}", op,
                        device_id, entry_id, unknown));
      }
      return std::unexpected(fmt::format("the dashboard on port {} no longer knows the {} of {} (entry {}): it "
                                         "restarted, or is not the one that took it; {}",
                                         port, op, device_id, entry_id, unknown));
    }
    if (answer->status != 200) {
      return std::unexpected(fmt::format("could not follow the {} on port {} (status {}: {}); {}", op, port,
                                         answer->status,
                                         platform::escape_controls(devices::text_member(body, "error").value_or("")),
                                         unknown));
    }
    const std::string outcome = devices::text_member(body, "outcome").value_or("");
    if (outcome == "done") return {};
    if (outcome == "failed") return std::unexpected(failure_text(body, device_id, op));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::unexpected(fmt::format(
      "the {} of {} has no outcome after {} s{}; the dashboard's action log will show it (entry {})", op, device_id,
      std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count(),
      last_problem.empty() ? "" : fmt::format(" (the dashboard stopped answering: {})", platform::escape_controls(last_problem)),
      entry_id));
}

// Posts one mount or unmount and, with `wait`, waits for what became of it.
// The lines after a plain post are those of every earlier version.
Outcome post_action(std::uint16_t port, const char* op, const Json& body, bool wait, const std::string& ok_text) {
  auto answer = dashboard_post(port, fmt::format("/{}", op), body);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  const auto entry_id = answer->find("entry_id");
  const bool carried = entry_id != answer->end() && entry_id->is_number_unsigned();
  if (wait && carried) {
    auto outcome = wait_for_outcome(port, body.value("device_id", ""), op, entry_id->get<std::uint64_t>());
    if (!outcome) return std::unexpected(outcome.error());
  }
  platform::print_ok(wait && carried ? ok_text + " (carried out)" : ok_text);
  print_agent_command(*answer);
  if (wait && !carried) {
    platform::print_warn(fmt::format("no agent carried out this {}: the dashboard only recorded it", op));
  }
  return {};
}

// The characters a query value may hold as they are.
bool plain_in_query(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ':' || c == '@';
}

std::string query_text(std::string_view value) {
  std::string out;
  for (const char c : value) {
    out += plain_in_query(c) ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// A device that is not plugged in cannot be unmounted, but its route can end,
// so that nothing is attached when it comes back. Nothing when it has none.
std::optional<Outcome> end_route_of_absent(std::uint16_t port, const std::string& device_id) {
  auto answer = http_exchange(port, "DELETE", "/routes?device_id=" + query_text(device_id), "");
  if (!answer || answer->status != 200) return std::nullopt;
  platform::print_ok(fmt::format("the route of {} ended; the device is not plugged in now",
                                 platform::escape_controls(device_id)));
  return Outcome{};
}

}  // namespace

Outcome run_mount(const MountArgs& args) {
  return post_action(args.port, "mount", Json{{"device_id", args.device_id}, {"target_id", args.target_id}},
                     args.wait, fmt::format("mounted {} → {}", args.device_id, args.target_id));
}

Outcome run_unmount(const UnmountArgs& args) {
  auto done = post_action(args.port, "unmount", Json{{"device_id", args.device_id}}, args.wait,
                          fmt::format("unmounted {}", args.device_id));
  if (!done && done.error().starts_with("server returned 404: unknown device:")) {
    if (auto ended = end_route_of_absent(args.port, args.device_id)) return *ended;
  }
  if (done) platform::print_hint("see `tavrix-usb list` or the dashboard for the updated mount state");
  return done;
}

Outcome run_health(const HealthArgs& args) {
  auto answer = http_exchange(args.port, "GET", "/health", "");
  if (!answer || answer->status >= 400) {
    const std::string error = answer ? fmt::format("status {}", answer->status) : answer.error();
    return std::unexpected(
        fmt::format("no dashboard on port {} ({}). Start it with: tavrix-usb app", args.port, error));
  }
  const Json doc = json_or_empty_object(answer->body);
  std::uint64_t devices = 0;
  if (doc.is_object()) {
    if (auto it = doc.find("devices"); it != doc.end() && it->is_number_unsigned()) {
      devices = it->get<std::uint64_t>();
    } else if (it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      devices = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  platform::print_ok(fmt::format("dashboard healthy on port {} (devices: {})", args.port, devices));
  return {};
}

}  // namespace tavrix::cli
