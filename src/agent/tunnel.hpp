#pragma once
// The agent's ends of relays. On a device's machine: its USB/IP server,
// checked for the tunnel step and connected for each relay. On a target:
// a loopback port of its own for each relay, which usbip attaches through.

#include "agent/runner.hpp"
#include "agent/server_url.hpp"
#include "platform/byte_leg.hpp"
#include "platform/splice.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrix::agent {

// Where the machine's USB/IP server listens.
struct UsbipServer {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3240;
};

// The USB/IP server as --usbip-server (or TAVRIX_USB_USBIP_SERVER) gives it:
// "HOST:PORT", an IPv6 host in brackets; or why not.
std::expected<UsbipServer, std::string> parse_usbip_server(std::string_view text);

// How this end's leg reaches the relay: a WebSocket to the dashboard, or
// (on the dashboard's own machine) the relay itself. `local` is the
// connection to join; `failed` says why no leg came.
using LegLink = std::function<void(const std::string& relay_id, std::shared_ptr<platform::ByteLeg> local,
                                   std::function<void(const std::string& why)> failed)>;

// The link of an agent: a WebSocket leg to GET /agents/relay on `server`
// with `host_id`'s token, spliced to the local connection.
LegLink websocket_link(boost::asio::io_context& io, std::string host_id, ServerUrl server, std::string token);

class Tunnels {
 public:
  // `server`: this machine's USB/IP server, when it is a device's machine;
  // nothing: 127.0.0.1:3240, or for usbipd-win seen from WSL2 when nothing
  // answers there, port 3240 of the WSL2 default gateway (Windows itself).
  Tunnels(boost::asio::io_context& io, LegLink link, HostKind kind, std::optional<UsbipServer> server);
  ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // The tunnel step: done when the USB/IP server answers a connect; else
  // failed with "no USB/IP server answers at {host:port} ({reason}): is usbipd running there?".
  void check_server(StepDone done);

  // An attach through relay `step.relay_id`: a loopback port for it alone,
  // usbip attached through that port, the connection it makes joined to the relay.
  void attach(devices::Step step, SourceKind source, Privilege privilege, StepDone done);

  // The source's end of a relay: its USB/IP server joined to a new leg.
  void serve(const std::string& relay_id);

  // The local port of this target's end of `relay_id`, while it is open.
  std::optional<std::uint16_t> port_of(const std::string& relay_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrix::agent
