#pragma once
// The dashboard address an agent reports to: http://host[:port][/].

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrix::agent {

struct ServerUrl {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without its brackets
  std::uint16_t port = 80;
  std::string text;  // as written, for messages

  bool operator==(const ServerUrl&) const = default;
};

// Reads an http:// address with a host name, an IPv4 literal or a bracketed
// IPv6 literal, an optional port (1 to 65535) and at most a trailing "/".
// Anything else fails with the reason, such as "only http:// addresses are
// supported (https is not)".
std::expected<ServerUrl, std::string> parse_server_url(std::string_view text);

}  // namespace tavrix::agent
