#include "devices/usbip_port.hpp"

#include "devices/records.hpp"
#include "platform/text.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace tavrix::devices {

namespace {

// "Port 00: <Port in Use> at High Speed(480Mbps)": the port's number.
std::optional<unsigned> port_number(std::string_view line) {
  if (!line.starts_with("Port ")) return std::nullopt;
  line.remove_prefix(5);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (error != std::errc() || end == line.data() || end == line.data() + line.size() || *end != ':') {
    return std::nullopt;
  }
  return port;
}

// "STMicroelectronics : ST-LINK/V2.1 (0483:374b)": the ids at its end.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ids_at_end(std::string_view line) {
  if (line.size() < 11 || line.back() != ')' || line[line.size() - 11] != '(' || line[line.size() - 6] != ':') {
    return std::nullopt;
  }
  const auto vid = parse_hex4(line.substr(line.size() - 10, 4));
  const auto pid = parse_hex4(line.substr(line.size() - 5, 4));
  if (!vid || !pid) return std::nullopt;
  return std::pair{*vid, *pid};
}

struct Origin {
  std::string host;
  std::string bus_id;
  unsigned port = 0;
};

// "3-1 -> usbip://127.0.0.1:3240/2-4": the host and the bus id there. The
// host may be a name, an IPv4 address or an IPv6 one in brackets.
std::optional<Origin> origin(std::string_view line) {
  constexpr std::string_view kMark = "-> usbip://";
  const std::size_t at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMark.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  const std::string_view bus_id = rest.substr(slash + 1);
  if (bus_id.empty() || bus_id.find_first_of(" \t/") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1).size() < 2 || authority[close + 1] != ':') {
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return Origin{std::string(host), std::string(bus_id), static_cast<unsigned>(std::stoul(std::string(port)))};
}

}  // namespace

std::vector<ImportedPort> parse_usbip_port(std::string_view listing) {
  std::vector<ImportedPort> ports;
  // The port whose device line comes next, while one does.
  bool in_port = false;
  unsigned port = 0;
  // The port just listed, until its origin line or the next port's line.
  bool listed = false;
  while (!listing.empty()) {
    const std::size_t newline = listing.find('\n');
    const std::string_view line = platform::trim_space(listing.substr(0, newline));
    listing = newline == std::string_view::npos ? std::string_view{} : listing.substr(newline + 1);
    if (const auto number = port_number(line)) {
      in_port = true;
      listed = false;
      port = *number;
    } else if (in_port) {
      if (const auto ids = ids_at_end(line)) {
        ports.push_back({.port = port, .vid = ids->first, .pid = ids->second, .remote_host = {}, .remote_bus_id = {},
                         .remote_port = 0});
        in_port = false;
        listed = true;
      }
    } else if (listed) {
      if (auto from = origin(line)) {
        ports.back().remote_host = std::move(from->host);
        ports.back().remote_bus_id = std::move(from->bus_id);
        ports.back().remote_port = from->port;
        listed = false;
      }
    }
  }
  return ports;
}

}  // namespace tavrix::devices
