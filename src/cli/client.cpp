#include "cli/client.hpp"

#include "platform/console.hpp"
#include "cli/handlers.hpp"
#include "devices/records.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace tavrix::cli {

using Json = nlohmann::json;

namespace {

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

}  // namespace

Outcome run_mount(const MountArgs& args) {
  auto answer = dashboard_post(args.port, "/mount", Json{{"device_id", args.device_id}, {"target_id", args.target_id}});
  if (!answer) {
    return std::unexpected(answer.error());
  }
  platform::print_ok(fmt::format("mounted {} → {}", args.device_id, args.target_id));
  print_agent_command(*answer);
  return {};
}

Outcome run_unmount(const UnmountArgs& args) {
  auto answer = dashboard_post(args.port, "/unmount", Json{{"device_id", args.device_id}});
  if (!answer) {
    return std::unexpected(answer.error());
  }
  platform::print_ok(fmt::format("unmounted {}", args.device_id));
  print_agent_command(*answer);
  platform::print_hint("see `tavrix-usb list` or the dashboard for the updated mount state");
  return {};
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
