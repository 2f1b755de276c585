/*
 * Builds the answers that read the dashboard's state: the /state snapshot, health, refresh, the
 * standing routes and the action log. newest_actions copies entries out of the action Ring under
 * its lock, newest first, and both /state and /log use it. handle_state caches its compact body
 * under a key of inventory revision, state_ts and the log's pushed count. Because handle_refresh
 * moves state_ts, a refresh makes the next /state build anew.
 */
#include "app/handlers/handlers.hpp"
#include "app/mesh/standing_routes.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tavrix::app {

namespace {

constexpr std::size_t kSnapshotActions = 20;

// The `most` newest entries of the action log, newest first.
Json newest_actions(AppState& state, std::size_t most = kSnapshotActions) {
  return state.actions.with([most](const Ring<Json>& log) {
    Json newest_first = Json::array();
    // For example, with 5 entries and most 20, n is 5 and i = 0 takes at(4), the newest.
    const std::size_t n = std::min(log.size(), most);
    for (std::size_t i = 0; i < n; ++i) {
      newest_first.push_back(log.at(log.size() - 1 - i));
    }
    return newest_first;
  });
}

}  // namespace

Response handle_state(AppState& state, const Inventory& inventory) {
  // The key's body is left empty, since only its three numbers are compared; the log's pushed
  // count is read under the log's lock.
  const AppState::StateAnswer key{inventory.revision, state.state_ts.get(),
                                  state.actions.with([](const Ring<Json>& log) { return log.pushed(); }), ""};
  // The cached body is copied out under the lock, so the stored answer stays for the next request.
  auto reused = state.last_state_answer.with([&](const std::optional<AppState::StateAnswer>& last) {
    const bool same = last && last->inventory_revision == key.inventory_revision &&
                      last->state_ts == key.state_ts && last->actions_pushed == key.actions_pushed;
    return same ? std::optional<std::string>(last->body) : std::nullopt;
  });
  if (reused) {
    return json_response(200, std::move(*reused));
  }
  // The inventory document is copied before the extra members are added, so the inventory itself
  // is never changed.
  Json doc = inventory.document;
  doc["dev"] = state.dev;
  doc["state_ts"] = key.state_ts;
  doc["actions"] = newest_actions(state);
  std::string body = compact_json(doc);
  state.last_state_answer.set(AppState::StateAnswer{key.inventory_revision, key.state_ts, key.actions_pushed, body});
  return json_response(200, std::move(body));
}

Response handle_health(AppState& state, const Json& inventory) {
  std::uint64_t devices = 0;
  if (auto it = inventory.find("devices"); it != inventory.end() && it->is_array()) {
    // The count stays 0 when "devices" is missing or is not an array.
    devices = it->size();
  }
  return json_response(200, Json{{"demo", state.demo}, {"devices", devices}, {"ok", true}, {"version", "0.1.0"}});
}

Response handle_refresh(AppState& state, const Json& inventory) {
  state.state_ts.set(platform::now_ms());
  return json_response(200, inventory);
}

Response handle_routes_get(const StandingRoutes* routes) {
  return json_response(200, routes ? routes->document() : Json{{"routes", Json::array()}});
}

Response handle_routes_delete(const Request& request, StandingRoutes* routes) {
  const auto given = query_value(request.target, "device_id");
  // A value that cannot be percent-decoded becomes nullopt and gets the 400 below.
  const auto device_id = given ? percent_decoded(*given) : std::nullopt;
  if (!device_id || device_id->empty() || !platform::is_valid_utf8(*device_id)) {
    return error_response(400, "device_id: give ?device_id= the device's id");
  }
  const std::string& id = *device_id;
  // Both a missing route table and an id with no route answer 404.
  if (routes == nullptr || !routes->end_route(id)) {
    return error_response(404, fmt::format("no route of {}", id));
  }
  return json_response(200, Json{{"ended", id}});
}

Response handle_log(const Request& request, AppState& state, const JobDesk* jobs) {
  const auto asked = query_value(request.target, "entry_id");
  if (!asked) return json_response(200, Json{{"actions", newest_actions(state, kActionLogBound)}});
  std::uint64_t id = 0;
  // from_chars must consume the whole text. For example, "12x" stops at x and
  // "99999999999999999999" overflows, and either one gets the 400.
  const auto [end, error] = std::from_chars(asked->data(), asked->data() + asked->size(), id);
  if (asked->empty() || error != std::errc() || end != asked->data() + asked->size()) {
    return error_response(400, "entry_id: give the whole number a carried-out action answered with");
  }
  auto entry = state.actions.with([id](const Ring<Json>& log) -> std::optional<Json> {
    // This walks from the newest entry to the oldest. Testing `i-- > 0` stops after index 0
    // without the unsigned index wrapping.
    for (std::size_t i = log.size(); i-- > 0;) {
      const Json& e = log.at(i);
      // Entries without an "entry_id" member are skipped, so only carried-out actions can match.
      if (auto it = e.find("entry_id"); it != e.end() && *it == id) return e;
    }
    return std::nullopt;
  });
  if (entry) return json_response(200, *entry);
  // Ids grow through a run and start above every earlier run's: one this run
  // did not make was made before this dashboard started.
  if (jobs == nullptr || !jobs->made_entry_id(id)) {
    return error_response(404, fmt::format("entry {} is unknown to this dashboard: it was made before this dashboard "
                                           "started",
                                           id));
  }
  // This id was made in this run but is no longer in the ring, because the ring keeps only
  // kActionLogBound entries.
  return error_response(404, fmt::format("entry {} has left the log, which keeps the newest {} entries", id,
                                         kActionLogBound));
}

}  // namespace tavrix::app
