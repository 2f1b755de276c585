#pragma once
// The client end of a relay leg: a WebSocket to the dashboard, over plain
// TCP or TLS judged as every other request of the agent is.

#include "platform/byte_leg.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tavrix::platform {

struct LegAddress {
  std::string host;  // a name, or an IP literal without brackets
  std::uint16_t port = 80;
  bool tls = false;
  std::string pin;            // with tls: the key the server must show; empty: the authorities judge
  std::string target;         // path and query
  std::string authorization;  // the Authorization header's value, or empty
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // for connecting and both handshakes
};

using LegOpened = std::function<void(std::expected<std::shared_ptr<ByteLeg>, std::string>)>;

// Opens the leg and calls `opened` once, on io's thread, never from inside
// this call: with the leg, or with why not ("connect: ...", "tls pin: ...",
// "tls trust: ...", "the dashboard answered 404: {its error}").
void open_websocket_leg(boost::asio::io_context& io, LegAddress address, LegOpened opened);

}  // namespace tavrix::platform
