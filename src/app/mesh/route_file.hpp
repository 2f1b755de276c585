#pragma once
// The routes the user wants to stand, as kept between runs of the dashboard
// in routes.json: each device by its identity (source host, VID:PID and
// serial, or the port when it has no serial), its target and mechanism.

#include "devices/catalogue.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::app {

using devices::Json;

struct Route {
  std::string device_id;              // as the device was last seen
  std::string source_id;              // the host it is plugged into
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial;  // what tells one board from another
  std::optional<std::string> bus_id;  // the port: the identity of a board without a serial
  std::string target_id;
  std::string mechanism;
  std::uint64_t since_ms = 0;
  std::uint64_t attempts = 0;         // mounts carried out for it, the first included
  std::string last_outcome;           // "done" or "failed"
  bool shared_before = false;         // shared by the user before the mount: its unmount keeps the share

  bool operator==(const Route&) const = default;
};

// A route's member of GET /routes: device_id, target_id, mechanism, serial,
// since_ms, attempts, last_outcome.
Json route_view(const Route& route);

// The text of routes.json for `routes`, in their order.
std::string route_file_text(const std::vector<Route>& routes);

// True when both routes name one board: the same source and VID:PID, and the
// same serial; a board without a serial is told by the port it was on.
bool same_board(const Route& a, const Route& b);

// routes.json read back: the routes, and a warning for each route dropped
// because its host or mechanism no longer exists, or because a newer route
// of the same board is kept (one board has one route); or why the text as a
// whole cannot be used ("{reason}").
struct RouteFile {
  std::vector<Route> routes;
  std::vector<std::string> warnings;
};
std::expected<RouteFile, std::string> read_route_file(std::string_view text);

}  // namespace tavrix::app
