#include "app/handlers/handlers.hpp"
#include "app/mesh/standing_routes.hpp"
#include "platform/clock.hpp"

#include <algorithm>

namespace tavrix::app {

namespace {

constexpr std::size_t kSnapshotActions = 20;

Json newest_actions(AppState& state) {
  return state.actions.with([](const Ring<Json>& log) {
    Json newest_first = Json::array();
    const std::size_t n = std::min(log.size(), kSnapshotActions);
    for (std::size_t i = 0; i < n; ++i) {
      newest_first.push_back(log.at(log.size() - 1 - i));
    }
    return newest_first;
  });
}

}  // namespace

Response handle_state(AppState& state, const Inventory& inventory) {
  const AppState::StateAnswer key{inventory.revision, state.state_ts.get(),
                                  state.actions.with([](const Ring<Json>& log) { return log.pushed(); }), ""};
  auto reused = state.last_state_answer.with([&](const std::optional<AppState::StateAnswer>& last) {
    const bool same = last && last->inventory_revision == key.inventory_revision &&
                      last->state_ts == key.state_ts && last->actions_pushed == key.actions_pushed;
    return same ? std::optional<std::string>(last->body) : std::nullopt;
  });
  if (reused) {
    return json_response(200, std::move(*reused));
  }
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

}  // namespace tavrix::app
