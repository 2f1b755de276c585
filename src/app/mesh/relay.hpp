#pragma once
// Relays: a device's USB/IP connection carried between two agents through
// the dashboard, each agent over its own connection to it. The dashboard
// joins the two legs, bounded, and never reads the bytes.

#include "app/mesh/mesh_state.hpp"
#include "platform/byte_leg.hpp"
#include "platform/splice.hpp"
#include "devices/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

inline constexpr std::size_t kRelaysPerHost = 32;
inline constexpr std::size_t kRelayInFlight = 1024 * 1024;

enum class RelayEnd { source, target };

class RelayDesk {
 public:
  // `hand_source(host, item)` gives the source's agent its work item: the
  // relay's id and bus id, to connect its USB/IP server and open its leg.
  // While a relay is open its device shows in `state` as mounted on its target.
  RelayDesk(boost::asio::io_context& io, MeshState& state,
            std::function<void(const std::string& host, Json item)> hand_source);
  ~RelayDesk();
  RelayDesk(const RelayDesk&) = delete;
  RelayDesk& operator=(const RelayDesk&) = delete;

  // A new relay of `device_id` waiting for its target's leg; its id (128
  // random bits, base64url), or "relay limit of 32 reached on {host}".
  std::expected<std::string, std::string> open(const std::string& device_id, const std::string& source_host,
                                               const std::string& target_host, const std::string& bus_id);

  // The end of relay `id` that `host` may take a leg for, or the 4xx answer:
  // an unknown relay, a host that is neither end, an end taken already.
  std::expected<RelayEnd, std::pair<unsigned, std::string>> free_end(const std::string& id,
                                                                      const std::string& host) const;

  // The leg of one end. The target's first asks the source for its leg;
  // both there, the bytes flow. A leg for an end no longer free is closed.
  void take_leg(const std::string& id, RelayEnd end, std::shared_ptr<platform::ByteLeg> leg);

  // What ends relay `id` from now on, when a leg ends before close() is
  // called: an unmount under way detaches the port, which ends the leg first.
  void ending_for(const std::string& id, const std::string& why);

  // Closes relay `id` everywhere, with one line saying why.
  void close(const std::string& id, const std::string& why);

  // The open relay of `device_id`, if any: its id and its target.
  struct Carried {
    std::string id;
    std::string target_host;
  };
  std::optional<Carried> of_device(const std::string& device_id) const;

  // GET /relays: every relay, oldest first.
  Json listing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "relay {id} of {device_id} closed after {seconds} s, {bytes} moved: {why}"
std::string relay_closed_line(const std::string& id, const std::string& device_id, std::uint64_t seconds,
                              std::uint64_t bytes, const std::string& why);

}  // namespace tavrix::app
