#include "app/mesh/route_file.hpp"

#include "devices/records.hpp"
#include "devices/routing.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavrix::app {

namespace {

constexpr int kFileVersion = 1;

constexpr std::array<std::string_view, 5> kMechanisms{
    devices::mechanism::native, devices::mechanism::usbipd_attach_wsl, devices::mechanism::reverse_tunnel,
    devices::mechanism::usbip_win_client, devices::mechanism::direct_tcp};

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_host(std::string_view id) {
  const auto hosts = devices::host_catalogue(false);
  return std::any_of(hosts.begin(), hosts.end(), [&](const devices::Host& h) { return h.id == id; });
}

std::expected<std::string, std::string> text_at(const Json& object, const char* key) {
  auto value = devices::text_member(object, key);
  if (!value) return std::unexpected(fmt::format("{} is missing or not a string", key));
  return std::move(*value);
}

std::expected<std::optional<std::string>, std::string> text_or_null_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("{} is neither a string nor null", key));
  return it->get<std::string>();
}

std::expected<std::uint64_t, std::string> count_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    return std::unexpected(fmt::format("{} is missing or not a whole number", key));
  }
  return it->get<std::uint64_t>();
}

std::expected<Route, std::string> read_route(const Json& item) {
  if (!item.is_object()) return std::unexpected("not an object");
  Route route;
  for (auto [key, field] : {std::pair{"device_id", &route.device_id}, std::pair{"source_id", &route.source_id},
                            std::pair{"target_id", &route.target_id}, std::pair{"mechanism", &route.mechanism},
                            std::pair{"last_outcome", &route.last_outcome}}) {
    auto text = text_at(item, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"vid", &route.vid}, std::pair{"pid", &route.pid}}) {
    auto text = text_at(item, key);
    const auto number = text ? devices::parse_hex4(*text) : std::nullopt;
    if (!number) return std::unexpected(fmt::format("{} is not four hexadecimal digits", key));
    *field = *number;
  }
  for (auto [key, field] : {std::pair{"serial", &route.serial}, std::pair{"bus_id", &route.bus_id}}) {
    auto text = text_or_null_at(item, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"since_ms", &route.since_ms}, std::pair{"attempts", &route.attempts}}) {
    auto count = count_at(item, key);
    if (!count) return std::unexpected(count.error());
    *field = *count;
  }
  // Absent from the files of earlier versions: the mount made the share.
  if (const auto shared = item.find("shared_before"); shared != item.end()) {
    if (!shared->is_boolean()) return std::unexpected("shared_before is not true or false");
    route.shared_before = shared->get<bool>();
  }
  if (route.last_outcome != "done" && route.last_outcome != "failed") {
    return std::unexpected("last_outcome is neither \"done\" nor \"failed\"");
  }
  if (!route.serial && !route.bus_id) return std::unexpected("neither a serial nor a bus id tells the device");
  return route;
}

}  // namespace

bool same_board(const Route& a, const Route& b) {
  if (a.source_id != b.source_id || a.vid != b.vid || a.pid != b.pid || a.serial != b.serial) return false;
  return a.serial || a.bus_id == b.bus_id;
}

Json route_view(const Route& route) {
  return Json{{"attempts", route.attempts},
              {"device_id", route.device_id},
              {"last_outcome", route.last_outcome},
              {"mechanism", route.mechanism},
              {"serial", text_or_null(route.serial)},
              {"since_ms", route.since_ms},
              {"target_id", route.target_id}};
}

std::string route_file_text(const std::vector<Route>& routes) {
  Json listed = Json::array();
  for (const Route& route : routes) {
    Json item = route_view(route);
    item["bus_id"] = text_or_null(route.bus_id);
    item["pid"] = devices::hex4_upper(route.pid);
    item["shared_before"] = route.shared_before;
    item["source_id"] = route.source_id;
    item["vid"] = devices::hex4_upper(route.vid);
    listed.push_back(std::move(item));
  }
  return Json{{"routes", std::move(listed)}, {"version", kFileVersion}}.dump(2) + "\n";
}

std::expected<RouteFile, std::string> read_route_file(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::unexpected("not UTF-8");
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected("not JSON");
  if (!document.is_object()) return std::unexpected("not a JSON object");
  if (document.value("version", Json()) != kFileVersion) {
    return std::unexpected(fmt::format("version is not {}", kFileVersion));
  }
  const auto listed = document.find("routes");
  if (listed == document.end() || !listed->is_array()) return std::unexpected("routes is missing or not an array");
  RouteFile file;
  std::size_t index = 0;
  for (const Json& item : *listed) {
    auto route = read_route(item);
    if (!route) return std::unexpected(fmt::format("route {}: {}", index, route.error()));
    ++index;
    const auto dropped = [&](std::string why) {
      file.warnings.push_back(fmt::format("the route of {} to {} is dropped: {}",
                                          platform::escape_controls(route->device_id),
                                          platform::escape_controls(route->target_id), why));
    };
    if (!is_host(route->source_id)) {
      dropped(fmt::format("host {} no longer exists", route->source_id));
    } else if (!is_host(route->target_id)) {
      dropped(fmt::format("host {} no longer exists", route->target_id));
    } else if (std::find(kMechanisms.begin(), kMechanisms.end(), route->mechanism) == kMechanisms.end()) {
      dropped(fmt::format("mechanism {} no longer exists", route->mechanism));
    } else {
      file.routes.push_back(std::move(*route));
    }
  }
  // One board, one route: of two, the newer one is what the user asked for last.
  for (std::size_t i = 0; i < file.routes.size(); ++i) {
    for (std::size_t j = i + 1; j < file.routes.size();) {
      if (!same_board(file.routes[i], file.routes[j])) {
        ++j;
        continue;
      }
      if (file.routes[j].since_ms >= file.routes[i].since_ms) std::swap(file.routes[i], file.routes[j]);
      const Route& older = file.routes[j];
      file.warnings.push_back(fmt::format(
          "the route of {} to {} is dropped: the file holds a newer route of the same device, to {}",
          platform::escape_controls(older.device_id), platform::escape_controls(older.target_id),
          platform::escape_controls(file.routes[i].target_id)));
      file.routes.erase(file.routes.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  return file;
}

}  // namespace tavrix::app
