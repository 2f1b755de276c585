#pragma once
// The dashboard address an agent reports to: http[s]://host[:port][/].

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrix::agent {

struct ServerUrl {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without its brackets
  std::uint16_t port = 80;
  bool tls = false;  // https://
  std::string text;  // as written, for messages
  std::string pin = {};  // the key the dashboard must show over TLS; given apart from the address (--pin)

  bool operator==(const ServerUrl&) const = default;
};

// Reads an http:// or https:// address with a host name, an IPv4 literal or a bracketed
// IPv6 literal, an optional port (1 to 65535) and at most a trailing "/".
// Anything else fails with the reason, such as "only http:// and https://
// addresses are supported, not ftp://". The port is 80 or 443 when not given.
std::expected<ServerUrl, std::string> parse_server_url(std::string_view text);

// Whether `host` (as a ServerUrl holds it) is this machine's loopback:
// localhost, 127.0.0.0/8 or ::1. Only there may a token go in the clear.
bool is_loopback_host(const std::string& host);

}  // namespace tavrix::agent
