#include "app/mesh/mesh_state.hpp"

#include "platform/clock.hpp"

namespace tavrix::app {

void log_action(MeshState& state, Json entry) { log_action_numbered(state, std::move(entry)); }

std::uint64_t log_action_numbered(MeshState& state, Json entry) {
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
