#include "app/state.hpp"

#include "platform/clock.hpp"

namespace tavrix::app {

AppState::AppState(bool demo_mode, bool dev_mode)
    : state_ts(platform::now_ms()), demo(demo_mode), dev(dev_mode) {}

void log_action(AppState& state, Json entry) { log_action_numbered(state, std::move(entry)); }

std::uint64_t log_action_numbered(AppState& state, Json entry) {
  return state.actions.with([&](Ring<Json>& log) {
    log.push(std::move(entry));
    state.state_ts.set(platform::now_ms());
    return log.pushed();
  });
}

std::optional<std::string> carried_mount_state(const CarriedMount& carried, const devices::Device* reported) {
  if (carried.phase != CarriedMount::Phase::reported || reported == nullptr) return carried.pinned;
  if (reported->mounted_on) return reported->mounted_on;
  if (reported->attached) return carried.carried_to;
  return std::nullopt;
}

}  // namespace tavrix::app
