#pragma once
// Whether something accepts TCP connections at an address: a connect that is
// closed again at once, sending nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tavrix::platform {

// Connects to `ip`:`port` (an IPv4 or IPv6 literal, not a name) and closes
// the connection. Fails with the reason: "Connection refused (os error 111)",
// "no answer within 3 s", "not an IP address: ...".
std::expected<void, std::string> probe_tcp(const std::string& ip, std::uint16_t port, std::chrono::milliseconds within);

}  // namespace tavrix::platform
