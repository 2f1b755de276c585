#include "app/mesh/relay.hpp"

#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <sys/random.h>

namespace tavrix::app {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The target's leg comes once usbip connects, the source's once its agent
// polled and reached its USB/IP server: a relay still without both after
// this long is given up, and its attach fails as any other would.
constexpr auto kLegsWithin = 30s;

std::string random_id() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id = platform::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::replace(id.begin(), id.end(), '+', '-');
  std::replace(id.begin(), id.end(), '/', '_');
  id.erase(id.find_last_not_of('=') + 1);
  return id;
}

enum class RelayState { opening, open, closing };

const char* state_name(RelayState state) {
  switch (state) {
    case RelayState::opening: return "opening";
    case RelayState::open: return "open";
    case RelayState::closing: return "closing";
  }
  return "";
}

struct Relay {
  explicit Relay(asio::io_context& io) : timer(io) {}
  std::string id;
  std::string device_id;
  std::string source_host;
  std::string target_host;
  std::string bus_id;
  std::uint64_t since_ms = 0;
  std::uint64_t order = 0;
  RelayState state = RelayState::opening;
  std::shared_ptr<platform::ByteLeg> target_leg;
  std::shared_ptr<platform::ByteLeg> source_leg;
  std::shared_ptr<platform::Splice> splice;
  asio::steady_timer timer;  // until both legs are in
  std::string ending_why;    // what ends it, once something set out to
};

}  // namespace

std::string relay_closed_line(const std::string& id, const std::string& device_id, std::uint64_t seconds,
                              std::uint64_t bytes, const std::string& why) {
  return fmt::format("relay {} of {} closed after {} s, {} moved: {}", id, device_id, seconds, bytes, why);
}

struct RelayDesk::Impl {
  asio::io_context& io;
  MeshState& state;
  std::function<void(const std::string&, Json)> hand_source;
  std::map<std::string, std::unique_ptr<Relay>, std::less<>> relays;
  std::uint64_t next_order = 0;

  std::size_t count_on(const std::string& host) const {
    return static_cast<std::size_t>(std::count_if(relays.begin(), relays.end(), [&](const auto& entry) {
      const Relay& r = *entry.second;
      return r.state != RelayState::closing && (r.source_host == host || r.target_host == host);
    }));
  }

  void shown(const std::string& device_id, std::optional<std::string> target) {
    state.relayed.with([&](std::map<std::string, std::string>& relayed) {
      if (target) {
        relayed[device_id] = *target;
      } else {
        relayed.erase(device_id);
      }
    });
    state.state_ts.set(platform::now_ms());
  }

  void close(const std::string& id, const std::string& why) {
    auto it = relays.find(id);
    if (it == relays.end() || it->second->state == RelayState::closing) return;
    Relay& r = *it->second;
    if (r.state == RelayState::open) shown(r.device_id, std::nullopt);
    r.state = RelayState::closing;
    r.timer.cancel();
    std::uint64_t bytes = 0;
    if (r.splice) {
      bytes = r.splice->a_to_b() + r.splice->b_to_a();
      r.splice->close(why);
    }
    for (auto* leg : {&r.target_leg, &r.source_leg}) {
      if (*leg) (*leg)->close();
    }
    const std::uint64_t now = platform::now_ms();
    platform::print_line(relay_closed_line(r.id, r.device_id, (now - std::min(now, r.since_ms)) / 1000, bytes,
                                           r.ending_why.empty() ? why : r.ending_why));
    // Shown as closing for this turn of the loop; gone after it.
    asio::post(io, [this, id] { relays.erase(id); });
  }
};

RelayDesk::RelayDesk(asio::io_context& io, MeshState& state, std::function<void(const std::string&, Json)> hand_source)
    : impl_(std::make_unique<Impl>(Impl{io, state, std::move(hand_source), {}, 0})) {}

RelayDesk::~RelayDesk() {
  for (auto& [id, relay] : impl_->relays) {
    relay->timer.cancel();
    if (relay->splice) relay->splice->close("the dashboard stopped");
  }
}

std::expected<std::string, std::string> RelayDesk::open(const std::string& device_id, const std::string& source_host,
                                                        const std::string& target_host, const std::string& bus_id) {
  for (const std::string& host : {source_host, target_host}) {
    if (impl_->count_on(host) >= kRelaysPerHost) {
      return std::unexpected(fmt::format("relay limit of {} reached on {}", kRelaysPerHost, host));
    }
  }
  auto relay = std::make_unique<Relay>(impl_->io);
  relay->id = random_id();
  relay->device_id = device_id;
  relay->source_host = source_host;
  relay->target_host = target_host;
  relay->bus_id = bus_id;
  relay->since_ms = platform::now_ms();
  relay->order = impl_->next_order++;
  relay->timer.expires_after(kLegsWithin);
  relay->timer.async_wait([impl = impl_.get(), id = relay->id](const boost::system::error_code& ec) {
    if (ec) return;
    auto it = impl->relays.find(id);
    if (it == impl->relays.end() || it->second->state != RelayState::opening) return;
    impl->close(id, fmt::format("its legs did not both come within {} s", kLegsWithin.count()));
  });
  std::string id = relay->id;
  impl_->relays.emplace(id, std::move(relay));
  return id;
}

std::expected<RelayEnd, std::pair<unsigned, std::string>> RelayDesk::free_end(const std::string& id,
                                                                               const std::string& host) const {
  auto it = impl_->relays.find(id);
  if (it == impl_->relays.end() || it->second->state == RelayState::closing) {
    return std::unexpected(std::pair{404u, fmt::format("unknown relay: {}", id)});
  }
  const Relay& r = *it->second;
  if (host == r.target_host) {
    if (r.target_leg) return std::unexpected(std::pair{409u, "the relay's target end is taken already"});
    return RelayEnd::target;
  }
  if (host == r.source_host) {
    // The source is asked for its leg once the target's is in, and not before.
    if (r.source_leg || !r.target_leg) return std::unexpected(std::pair{409u, "the relay's source end is not open to a leg"});
    return RelayEnd::source;
  }
  return std::unexpected(std::pair{404u, fmt::format("unknown relay: {}", id)});
}

void RelayDesk::take_leg(const std::string& id, RelayEnd end, std::shared_ptr<platform::ByteLeg> leg) {
  auto it = impl_->relays.find(id);
  if (it == impl_->relays.end() || it->second->state != RelayState::opening) return leg->close();
  Relay& r = *it->second;
  auto& slot = end == RelayEnd::target ? r.target_leg : r.source_leg;
  if (slot) return leg->close();
  slot = std::move(leg);
  if (end == RelayEnd::target) {
    impl_->hand_source(r.source_host, Json{{"bus_id", r.bus_id},
                                           {"host_id", r.source_host},
                                           {"id", "relay-" + r.id},
                                           {"op", "relay"},
                                           {"relay_id", r.id}});
    return;
  }
  r.state = RelayState::open;
  r.timer.cancel();
  impl_->shown(r.device_id, r.target_host);
  r.splice = platform::Splice::join(r.target_leg, r.source_leg, kRelayInFlight,
                                    [impl = impl_.get(), id](const std::string& why) {
                                      // Told from inside the splice: closed on the next turn, once it returned.
                                      asio::post(impl->io, [impl, id, why] {
                                        impl->close(id, why.empty() ? "a leg ended" : "a leg ended: " + why);
                                      });
                                    });
}

void RelayDesk::close(const std::string& id, const std::string& why) { impl_->close(id, why); }

void RelayDesk::ending_for(const std::string& id, const std::string& why) {
  if (auto it = impl_->relays.find(id); it != impl_->relays.end()) it->second->ending_why = why;
}

std::optional<RelayDesk::Carried> RelayDesk::of_device(const std::string& device_id) const {
  for (const auto& [id, relay] : impl_->relays) {
    if (relay->device_id == device_id && relay->state != RelayState::closing) return Carried{id, relay->target_host};
  }
  return std::nullopt;
}

Json RelayDesk::listing() const {
  std::vector<const Relay*> ordered;
  for (const auto& [id, relay] : impl_->relays) ordered.push_back(relay.get());
  std::sort(ordered.begin(), ordered.end(), [](const Relay* a, const Relay* b) { return a->order < b->order; });
  Json relays = Json::array();
  for (const Relay* r : ordered) {
    relays.push_back(Json{{"bus_id", r->bus_id},
                          // Down: from the device's machine to the target; up: back.
                          {"bytes_down", r->splice ? r->splice->b_to_a() : 0},
                          {"bytes_up", r->splice ? r->splice->a_to_b() : 0},
                          {"device_id", r->device_id},
                          {"relay_id", r->id},
                          {"since_ms", r->since_ms},
                          {"source_host", r->source_host},
                          {"state", state_name(r->state)},
                          {"target_host", r->target_host}});
  }
  return Json{{"relays", std::move(relays)}};
}

}  // namespace tavrix::app
