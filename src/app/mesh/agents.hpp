#pragma once
// The agents of the other hosts: the newest report of each, which hosts are
// online through one, and the timer that takes a host offline the moment its
// agent has been silent for three of its intervals.

#include "devices/agent_tokens.hpp"
#include "devices/catalogue.hpp"
#include "devices/reports.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

struct MeshState;
using devices::Json;
using AgentClock = std::chrono::steady_clock;

// The token of TAVRIX_USB_AGENT_TOKEN: nothing when it is unset (reports
// off); a failure when it is shorter than 16 characters or holds anything but
// visible ASCII (spaces included), which no Authorization header could carry
// intact.
std::expected<std::optional<std::string>, std::string> agent_token_from_environment();

// What the dashboard holds of one host's agent.
struct AgentEntry {
  devices::Report report;           // the newest
  std::uint64_t received_ms = 0;    // when it arrived, ms since the epoch
  AgentClock::time_point expires;   // three of its intervals after it arrived
  bool online = false;
};

// Every host's newest report. `revision` moves exactly when what the
// inventory shows of the agents changes: a host's devices, or a host coming
// online or going offline.
struct AgentBook {
  std::map<std::string, AgentEntry> hosts;
  std::uint64_t revision = 0;
};

// Stores `report` as its host's newest, online until three of its intervals
// after `now`. True when it changed what the inventory shows (the host came
// online, or its devices differ from its last report's).
bool record_report(AgentBook& book, devices::Report report, AgentClock::time_point now, std::uint64_t now_ms);

// The ids of the devices in `before` that `after`, a newer report of the same
// host, no longer has.
std::vector<std::string> departed_devices(const devices::Report& before, const devices::Report& after);

// True when `host_id`'s agent is online and carries out work (--execute).
bool carries_out_work(const AgentBook& book, const std::string& host_id);

// Takes every host whose time ran out by `now` offline. True when any went.
bool expire_silent(AgentBook& book, AgentClock::time_point now);

// When the next online host runs out of time, or nothing when none is online.
std::optional<AgentClock::time_point> next_expiry(const AgentBook& book);

// What the inventory takes from the book: the online hosts and their devices,
// in catalogue order.
devices::ReportedDevices reported_devices(const AgentBook& book);

// GET /agents: {"agents":[{"devices","executes","host_id","interval_ms","last_report_ms","online"}],
// "own":{"executes","host_id"}}
// for every host that may report, in catalogue order, and the dashboard's own machine.
Json agents_document(const AgentBook& book, bool own_executes);

// Reports switched on: the tokens, and the loop timer that moves state_ts
// when a host goes offline. Lives on the loop that serves requests.
class AgentDesk {
 public:
  AgentDesk(boost::asio::io_context& io, MeshState& state, devices::AgentTokens tokens);
  ~AgentDesk();
  AgentDesk(const AgentDesk&) = delete;
  AgentDesk& operator=(const AgentDesk&) = delete;

  // Whom the request's token speaks for, when it carries exactly one
  // Authorization header and that is "Bearer {token}" (the scheme in any
  // case) with the secret or a reporting host's own token; nothing otherwise.
  // The tokens are compared in constant time.
  std::optional<devices::TokenHolder> token_holder(std::span<const std::string_view> authorization) const;

  // Stores a checked report in the state's book; moves state_ts when it
  // changed what the host shows, and sets the timer for the next expiry.
  void take(devices::Report report);

  // Called with the host's id after each report is stored.
  void on_report(std::function<void(const std::string& host_id)> listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::app
