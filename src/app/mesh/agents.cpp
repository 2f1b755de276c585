#include "app/mesh/agents.hpp"

#include "app/mesh/mesh_state.hpp"
#include "platform/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace tavrix::app {

namespace {

constexpr int kSilentIntervals = 3;

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::expected<std::optional<std::string>, std::string> agent_token_from_environment() {
  const char* value = std::getenv(devices::kAgentTokenVariable);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (auto fault = devices::agent_token_fault(value)) {
    return std::unexpected(std::move(*fault));
  }
  return std::string(value);
}

bool record_report(AgentBook& book, devices::Report report, AgentClock::time_point now, std::uint64_t now_ms) {
  AgentEntry& entry = book.hosts[report.host_id];
  const bool changed = !entry.online || entry.report.devices != report.devices;
  entry.expires = now + kSilentIntervals * std::chrono::milliseconds(report.interval_ms);
  entry.received_ms = now_ms;
  entry.report = std::move(report);
  entry.online = true;
  if (changed) {
    ++book.revision;
  }
  return changed;
}

bool carries_out_work(const AgentBook& book, const std::string& host_id) {
  auto it = book.hosts.find(host_id);
  return it != book.hosts.end() && it->second.online && it->second.report.executes;
}

bool expire_silent(AgentBook& book, AgentClock::time_point now) {
  bool changed = false;
  for (auto& [host, entry] : book.hosts) {
    if (entry.online && entry.expires <= now) {
      entry.online = false;
      changed = true;
    }
  }
  if (changed) {
    ++book.revision;
  }
  return changed;
}

std::vector<std::string> departed_devices(const devices::Report& before, const devices::Report& after) {
  std::set<std::string_view> now;
  for (const devices::Device& d : after.devices) now.insert(d.id);
  std::vector<std::string> gone;
  for (const devices::Device& d : before.devices) {
    if (!now.contains(d.id)) gone.push_back(d.id);
  }
  return gone;
}

std::optional<AgentClock::time_point> next_expiry(const AgentBook& book) {
  std::optional<AgentClock::time_point> next;
  for (const auto& [host, entry] : book.hosts) {
    if (entry.online && (!next || entry.expires < *next)) {
      next = entry.expires;
    }
  }
  return next;
}

devices::ReportedDevices reported_devices(const AgentBook& book) {
  devices::ReportedDevices reported;
  for (const std::string& host : devices::reporting_host_ids()) {
    auto it = book.hosts.find(host);
    if (it == book.hosts.end() || !it->second.online) {
      continue;
    }
    reported.online_hosts.push_back(host);
    const std::vector<devices::Device>& devices = it->second.report.devices;
    reported.devices.insert(reported.devices.end(), devices.begin(), devices.end());
  }
  return reported;
}

Json agents_document(const AgentBook& book, bool own_executes) {
  Json agents = Json::array();
  for (const std::string& host : devices::reporting_host_ids()) {
    auto it = book.hosts.find(host);
    const AgentEntry* entry = it == book.hosts.end() ? nullptr : &it->second;
    agents.push_back(Json{
        {"devices", entry ? entry->report.devices.size() : 0},
        {"executes", entry != nullptr && entry->report.executes},
        {"host_id", host},
        {"interval_ms", entry ? Json(entry->report.interval_ms) : Json(nullptr)},
        {"last_report_ms", entry ? Json(entry->received_ms) : Json(nullptr)},
        {"online", entry != nullptr && entry->online},
    });
  }
  // The dashboard's own machine needs no agent; it carries out its own
  // steps under app --execute.
  return Json{{"agents", std::move(agents)}, {"own", Json{{"executes", own_executes}, {"host_id", "this-container"}}}};
}

struct AgentDesk::Impl {
  Impl(boost::asio::io_context& io, MeshState& app_state, devices::AgentTokens agent_tokens)
      : timer(io), state(app_state), tokens(std::move(agent_tokens)) {}

  // Sets the timer for the next host to fall silent; setting it again
  // cancels the wait before.
  void arm() {
    auto next = state.agents.with([](const AgentBook& book) { return next_expiry(book); });
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_at(*next);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) {
        return;  // set again, or the loop is going away
      }
      const bool went = state.agents.with([](AgentBook& book) { return expire_silent(book, AgentClock::now()); });
      if (went) {
        state.state_ts.set(platform::now_ms());
      }
      arm();
    });
  }

  boost::asio::steady_timer timer;
  MeshState& state;
  const devices::AgentTokens tokens;
  std::function<void(const std::string&)> listener;
};

AgentDesk::AgentDesk(boost::asio::io_context& io, MeshState& state, devices::AgentTokens tokens)
    : impl_(std::make_unique<Impl>(io, state, std::move(tokens))) {}

AgentDesk::~AgentDesk() = default;

std::optional<devices::TokenHolder> AgentDesk::token_holder(std::span<const std::string_view> authorization) const {
  if (authorization.size() != 1) {
    return std::nullopt;
  }
  std::string_view value = authorization.front();
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() || !iequals_ascii(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  return impl_->tokens.holder(value);
}

void AgentDesk::take(devices::Report report) {
  const std::uint64_t now_ms = platform::now_ms();
  std::vector<std::string> gone;
  const std::string host = report.host_id;
  const bool changed = impl_->state.agents.with([&](AgentBook& book) {
    if (auto it = book.hosts.find(report.host_id); it != book.hosts.end()) {
      gone = departed_devices(it->second.report, report);
    }
    return record_report(book, std::move(report), AgentClock::now(), now_ms);
  });
  // The dashboard's own word on where a device is lasts only while the device
  // does: one that was pulled out starts again from what its agent says.
  bool dropped = false;
  if (!gone.empty()) {
    impl_->state.mounts.with([&](devices::MountOverrides& mounts) {
      for (const std::string& id : gone) dropped = mounts.erase(id) > 0 || dropped;
    });
    impl_->state.carried.with([&](CarriedMounts& carried) {
      for (const std::string& id : gone) dropped = carried.erase(id) > 0 || dropped;
    });
  }
  // A report after a carried action's last step tells where the device went.
  impl_->state.carried.with([&](CarriedMounts& carried) {
    for (auto& [id, entry] : carried) {
      if (entry.source_host == host && entry.phase == CarriedMount::Phase::settling &&
          --entry.reports_to_wait <= 0) {
        entry.phase = CarriedMount::Phase::reported;
        dropped = true;
      }
    }
  });
  if (changed || dropped) {
    impl_->state.state_ts.set(now_ms);
  }
  impl_->arm();
  if (impl_->listener) impl_->listener(host);
}

void AgentDesk::on_report(std::function<void(const std::string& host_id)> listener) {
  impl_->listener = std::move(listener);
}

}  // namespace tavrix::app
