#include "devices/usbip_port.hpp"

#include "devices/records.hpp"

#include <charconv>
#include <optional>
#include <system_error>

namespace tavrix::devices {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint16_t> hex4(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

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
  const auto vid = hex4(line.substr(line.size() - 10, 4));
  const auto pid = hex4(line.substr(line.size() - 5, 4));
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
    const std::string_view line = trim(listing.substr(0, newline));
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
