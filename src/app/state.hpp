#pragma once
// The dashboard server's state: created once at start-up, shared by every
// handler, each changing member behind a lock of its own.

#include "app/bounded_texts.hpp"
#include "app/mesh/mesh_state.hpp"
#include "devices/catalogue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrix::app {

using devices::Json;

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

// The mesh's members (MeshState) and what only the page and the tools share.
struct AppState : MeshState {
  AppState(bool demo, bool dev);

  Locked<BoundedTexts> console{BoundedTexts(kConsoleBound, kConsoleBytes)};  // compact JSON texts, oldest first
  Locked<std::optional<EvalJob>> eval_pending;
  Locked<BoundedTexts> eval_results{BoundedTexts(kEvalResultsBound, kEvalResultsBytes)};  // job id -> compact JSON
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

}  // namespace tavrix::app
