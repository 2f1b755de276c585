#include "cli/client.hpp"
#include "cli/handlers.hpp"
#include "devices/usbmon_packets.hpp"
#include "devices/records.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace tavrix::cli {

using Json = nlohmann::json;

namespace {

// How long --wait follows an action before giving up; a sniff has its
// capture's seconds besides.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// The body as JSON; a body that does not parse counts as an empty object.
Json json_or_empty_object(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json::object() : value;
}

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
// gave, until its outcome: the entry when done, or the failure text. An
// entry that left the log, or a dashboard that no longer knows it, leaves the
// outcome unknown, which is never reported as success.
std::expected<Json, std::string> wait_for_outcome(const Dashboard& dashboard, const std::string& device_id,
                                                  const char* op, std::uint64_t entry_id,
                                                  std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const std::string unknown = fmt::format("the outcome of the {} of {} is unknown: look at the device (tavrix-usb "
                                          "list, or the dashboard)",
                                          op, device_id);
  std::string last_problem;
  while (std::chrono::steady_clock::now() < give_up) {
    auto answer = http_exchange(dashboard, "GET", fmt::format("/log?entry_id={}", entry_id), "");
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
      return std::unexpected(fmt::format("the dashboard {} no longer knows the {} of {} (entry {}): it "
                                         "restarted, or is not the one that took it; {}",
                                         dashboard.where, op, device_id, entry_id, unknown));
    }
    if (answer->status != 200) {
      return std::unexpected(fmt::format("could not follow the {} {} (status {}: {}); {}", op, dashboard.where,
                                         answer->status,
                                         platform::escape_controls(devices::text_member(body, "error").value_or("")),
                                         unknown));
    }
    const std::string outcome = devices::text_member(body, "outcome").value_or("");
    if (outcome == "done") return body;
    if (outcome == "failed") return std::unexpected(failure_text(body, device_id, op));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::unexpected(fmt::format(
      "the {} of {} has no outcome after {} s{}; the dashboard's action log will show it (entry {})", op, device_id,
      limit.count(),
      last_problem.empty() ? "" : fmt::format(" (the dashboard stopped answering: {})", platform::escape_controls(last_problem)),
      entry_id));
}

// What an action's post came to: the answer, and the log entry of its
// outcome when it was waited for and carried out.
struct Posted {
  Json answer;
  std::optional<Json> entry;
};

// Posts one action and, with `wait`, waits for what became of it. The lines
// after a plain post are those of every earlier version.
std::expected<Posted, std::string> post_action(const Dashboard& dashboard, const std::string& path, const char* op,
                                               const Json& body, bool wait, const std::string& ok_text,
                                               std::chrono::seconds limit = kWaitLimit) {
  auto answer = dashboard_post(dashboard, path, body);
  if (!answer) return std::unexpected(answer.error());
  Posted posted{*answer, std::nullopt};
  const auto entry_id = answer->find("entry_id");
  const bool carried = entry_id != answer->end() && entry_id->is_number_unsigned();
  if (wait && carried) {
    auto outcome = wait_for_outcome(dashboard, body.value("device_id", ""), op, entry_id->get<std::uint64_t>(), limit);
    if (!outcome) return std::unexpected(outcome.error());
    posted.entry = std::move(*outcome);
  }
  platform::print_ok(wait && carried ? ok_text + " (carried out)" : ok_text);
  print_agent_command(*answer);
  if (wait && !carried) {
    platform::print_warn(fmt::format("no agent carried out this {}: the dashboard only recorded it", op));
  }
  return posted;
}

// A device that is not plugged in cannot be unmounted, but its route can end,
// so that nothing is attached when it comes back. Nothing when it has none.
std::optional<Outcome> end_route_of_absent(const Dashboard& dashboard, const std::string& device_id) {
  auto answer = http_exchange(dashboard, "DELETE", "/routes?device_id=" + query_text(device_id), "");
  if (!answer || answer->status != 200) return std::nullopt;
  platform::print_ok(fmt::format("the route of {} ended; the device is not plugged in now",
                                 platform::escape_controls(device_id)));
  return Outcome{};
}

// Writes `bytes` to `path`, replacing what was there; private, as a capture
// may hold what was typed on a keyboard.
std::expected<void, std::string> write_capture(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(fmt::format("save {}: {}", path, platform::os_error_text(errno)));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("save {}: {}", path, platform::os_error_text(error)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("save {}: {}", path, platform::os_error_text(errno)));
  return {};
}

// Fetches the capture a done sniff left and saves it: to `output`, or under
// the name the dashboard offers it with, in the working folder.
Outcome save_capture(const Dashboard& dashboard, const Json& entry, const std::string& device_id,
                     const std::string& output) {
  std::string link;
  for (const Json& step : entry.value("steps", Json::array())) {
    if (auto capture = devices::text_member(step, "capture")) link = *capture;
  }
  if (!link.starts_with("/captures/")) {
    return std::unexpected(fmt::format("the sniff of {} is done but left no capture", device_id));
  }
  auto answer = http_exchange(dashboard, "GET", link, "");
  if (!answer) return std::unexpected(unreachable_text(dashboard, answer.error()));
  if (answer->status != 200) {
    return std::unexpected(fmt::format(
        "the capture of {} ({}): server returned {}: {}", device_id, link, answer->status,
        platform::escape_controls(devices::text_member(json_or_empty_object(answer->body), "error").value_or(""))));
  }
  std::string path = output;
  if (path.empty()) path = answer->attachment_name.empty() ? link.substr(link.rfind('/') + 1) : answer->attachment_name;
  if (auto written = write_capture(path, answer->body); !written) return std::unexpected(written.error());
  const std::optional<std::size_t> packets = devices::pcap_packet_count(answer->body);
  platform::print_ok(fmt::format("saved {}: {} packets, {} bytes", platform::escape_controls(path),
                                 packets ? fmt::format("{}", *packets) : std::string("?"), answer->body.size()));
  if (!packets) platform::print_warn(fmt::format("{} is not a whole pcap file", platform::escape_controls(path)));
  return {};
}

// How an operation is named in the lines it prints.
const char* operation_words(const std::string& op) {
  if (op == "class_override") return "class override";
  return op == "reset" ? "reset" : op == "test" ? "test" : "sniff";
}

}  // namespace

Outcome run_mount(const MountArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto posted = post_action(*dashboard, "/mount", "mount", Json{{"device_id", args.device_id}, {"target_id", args.target_id}},
                            args.wait, fmt::format("mounted {} → {}", args.device_id, args.target_id));
  if (!posted) return std::unexpected(posted.error());
  return {};
}

Outcome run_unmount(const UnmountArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto done = post_action(*dashboard, "/unmount", "unmount", Json{{"device_id", args.device_id}}, args.wait,
                          fmt::format("unmounted {}", args.device_id));
  if (!done && done.error().starts_with("server returned 404: unknown device:")) {
    if (auto ended = end_route_of_absent(*dashboard, args.device_id)) return *ended;
  }
  if (!done) return std::unexpected(done.error());
  platform::print_hint("see `tavrix-usb list` or the dashboard for the updated mount state");
  return {};
}

Outcome run_operation(const OperationArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  Json body{{"device_id", args.device_id}};
  std::string what = operation_words(args.op);
  if (args.op == "class_override") {
    body["class"] = args.device_class;
    what += fmt::format(" ({})", args.device_class);
  }
  if (args.op == "sniff" && args.seconds > 0) body["seconds"] = args.seconds;
  const std::string path = args.op == "class_override" ? "/class-override" : "/" + args.op;
  auto posted = post_action(*dashboard, path, operation_words(args.op), body, args.wait,
                            fmt::format("{} of {}", what, args.device_id),
                            kWaitLimit + std::chrono::seconds(args.op == "sniff" ? 60 : 0));
  if (!posted) return std::unexpected(posted.error());
  if (args.op == "sniff" && posted->entry) return save_capture(*dashboard, *posted->entry, args.device_id, args.output);
  return {};
}

Outcome run_health(const HealthArgs& args) {
  auto dashboard = dashboard_of(args);
  if (!dashboard) return std::unexpected(dashboard.error());
  auto answer = http_exchange(*dashboard, "GET", "/health", "");
  if (!answer || answer->status >= 400) {
    const std::string error = answer ? fmt::format("status {}", answer->status) : answer.error();
    if (!dashboard->by_port) return std::unexpected(fmt::format("no dashboard {} ({})", dashboard->where, error));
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
  platform::print_ok(fmt::format("dashboard healthy {} (devices: {})", dashboard->where, devices));
  return {};
}

}  // namespace tavrix::cli
