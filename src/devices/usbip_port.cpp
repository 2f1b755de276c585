#include "devices/usbip_port.hpp"

#include "devices/records.hpp"
#include "platform/text.hpp"

#include <charconv>
#include <optional>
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

}  // namespace

std::vector<ImportedPort> parse_usbip_port(std::string_view listing) {
  std::vector<ImportedPort> ports;
  // The port whose device line comes next, while one does.
  bool in_port = false;
  unsigned port = 0;
  while (!listing.empty()) {
    const std::size_t newline = listing.find('\n');
    const std::string_view line = platform::trim_space(listing.substr(0, newline));
    listing = newline == std::string_view::npos ? std::string_view{} : listing.substr(newline + 1);
    if (const auto number = port_number(line)) {
      in_port = true;
      port = *number;
    } else if (in_port) {
      if (const auto ids = ids_at_end(line)) {
        ports.push_back({.port = port, .vid = ids->first, .pid = ids->second});
        in_port = false;
      }
    }
  }
  return ports;
}

}  // namespace tavrix::devices
