#pragma once
// The dashboard server's state: created once at start-up, shared by every
// handler, each changing member behind a lock of its own.

#include "app/mesh/agents.hpp"
#include "app/bounded_texts.hpp"
#include "app/mesh/captures.hpp"
#include "app/locked.hpp"
#include "app/ring.hpp"
#include "devices/catalogue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrix::app {

using devices::Json;

inline constexpr std::size_t kActionLogBound = 100;
// What clients store is bounded by size as well as count: a value's compact
// JSON text is what is kept, and 4 MiB of it at most.
inline constexpr std::size_t kConsoleBound = 500;
inline constexpr std::size_t kConsoleBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kEvalResultsBound = 100;
inline constexpr std::size_t kEvalResultsBytes = 4 * 1024 * 1024;

// One evaluation job waiting for an agent.
struct EvalJob {
  std::string id;    // "ev" + nanoseconds since the epoch
  std::string code;  // the text to evaluate
};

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

struct AppState {
  AppState(bool demo, bool dev);

  Locked<std::uint64_t> state_ts;       // change stamp, ms since the epoch
  Locked<devices::MountOverrides> mounts;  // recorded only: nothing carried them out
  Locked<CarriedMounts> carried;           // carried out by agents
  Locked<Ring<Json>> actions{Ring<Json>(kActionLogBound)};
  Locked<BoundedTexts> console{BoundedTexts(kConsoleBound, kConsoleBytes)};  // compact JSON texts, oldest first
  Locked<std::optional<EvalJob>> eval_pending;
  Locked<BoundedTexts> eval_results{BoundedTexts(kEvalResultsBound, kEvalResultsBytes)};  // job id -> compact JSON
  // The newest report of each other host's agent; empty unless reports are on.
  Locked<AgentBook> agents;
  // What sniffing steps captured, newest kept, for download.
  Locked<CaptureStore> captures;
  const bool demo;
  const bool dev;

  // The last GET /state body and what it was built from. The page asks every
  // 600 ms and mostly hears the same, so the body is reused while none of it changed.
  struct StateAnswer {
    std::uint64_t inventory_revision = 0;
    std::uint64_t state_ts = 0;
    std::uint64_t actions_pushed = 0;
    std::string body;
  };
  Locked<std::optional<StateAnswer>> last_state_answer;
};

// Appends an action log entry (dropping the oldest past 100) and moves
// state_ts to now. Takes `actions`, then `state_ts`: the one nested locking.
void log_action(AppState& state, Json entry);

// The same, answering the number the entry was pushed as (see Ring::pushed_as).
std::uint64_t log_action_numbered(AppState& state, Json entry);

}  // namespace tavrix::app
