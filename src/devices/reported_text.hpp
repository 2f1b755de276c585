#pragma once
// Texts that devices tell about themselves (product names, serial numbers)
// made fit for a report: whatever a device's firmware or a tool prints, the
// dashboard must be able to take the report it ends up in.

#include <optional>
#include <string>
#include <string_view>

namespace tavrix::devices {

// The longest name and serial number a report carries.
inline constexpr std::size_t kReportedNameMax = 256;
inline constexpr std::size_t kReportedSerialMax = 126;

// `raw` as a device name: invalid UTF-8 replaced by U+FFFD, control
// characters by spaces, surrounding spaces trimmed, cut to at most 256 bytes
// on a character boundary. Empty when nothing is left.
std::string reported_name(std::string_view raw);

// `raw` without surrounding spaces as a serial number, or nothing when it is
// then empty, longer than 126 characters or holds anything but printable
// ASCII: a serial number changed to fit would name another device.
std::optional<std::string> reported_serial(std::string_view raw);

// True for a USB bus-port path such as "1-1.4": bus and ports 1 to 999, at
// most seven ports deep. Plans put bus ids into commands, so nothing else passes.
bool is_bus_port_path(std::string_view text);

}  // namespace tavrix::devices
