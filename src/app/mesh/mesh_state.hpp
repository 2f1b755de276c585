#pragma once
// What the mesh shares with the rest of the dashboard: the change stamp, the
// device's places (recorded and carried out), the action log, the agents'
// newest reports and the captures. Each member behind a lock of its own.

#include "app/mesh/agents.hpp"
#include "app/mesh/captures.hpp"
#include "devices/catalogue.hpp"
#include "platform/locked.hpp"
#include "platform/ring.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrix::app {

using devices::Json;
using platform::Locked;
using platform::Ring;

inline constexpr std::size_t kActionLogBound = 100;

// A mount or unmount that agents carry out. The dashboard shows `pinned`
// while the steps run and until the device's own agent reports after them;
// from then on that agent's reports say where the device is.
struct CarriedMount {
  enum class Phase { running, settling, reported };
  Phase phase = Phase::running;
  std::optional<std::string> pinned;      // the target of a mount, nothing for an unmount
  std::optional<std::string> carried_to;  // where it was carried last: a client attachment means there
  std::string source_host;                // whose reports decide
  std::uint64_t job = 0;                  // the job that set it, so an older one never undoes a newer
  // Reports of the source host still to come before they decide. The first
  // one after the steps may come from a scan begun before the last of them;
  // the agent scans only after a report is answered, so the second cannot.
  int reports_to_wait = 2;
};
using CarriedMounts = std::map<std::string, CarriedMount>;

// Where a carried device is: `pinned` until its agent has reported since;
// then the report's WSL2 mount, the target it was carried to while a USB/IP
// client holds it, or nowhere. `reported` is the device in that report, if any.
std::optional<std::string> carried_mount_state(const CarriedMount& carried, const devices::Device* reported);

struct MeshState {
  explicit MeshState(std::uint64_t started_ms) : state_ts(started_ms) {}

  Locked<std::uint64_t> state_ts;          // change stamp, ms since the epoch
  Locked<devices::MountOverrides> mounts;  // recorded only: nothing carried them out
  Locked<CarriedMounts> carried;           // carried out by agents
  Locked<Ring<Json>> actions{Ring<Json>(kActionLogBound)};
  // The newest report of each other host's agent; empty unless reports are on.
  Locked<AgentBook> agents;
  // Devices whose USB/IP connection goes through an open relay: their
  // target, shown as where they are mounted whatever their source reports.
  Locked<std::map<std::string, std::string>> relayed;
  // What sniffing steps captured, newest kept, for download.
  Locked<CaptureStore> captures;
};

// Appends an action log entry (dropping the oldest past 100) and moves
// state_ts to now. Takes `actions`, then `state_ts`: the one nested locking.
void log_action(MeshState& state, Json entry);

// The same, answering the number the entry was pushed as (see Ring::pushed_as).
std::uint64_t log_action_numbered(MeshState& state, Json entry);

}  // namespace tavrix::app
