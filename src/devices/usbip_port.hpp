#pragma once
// The devices a Linux USB/IP client imported, as `usbip port` lists them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrix::devices {

struct ImportedPort {
  unsigned port = 0;  // the vhci port, as `usbip detach -p` takes it
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;

  bool operator==(const ImportedPort&) const = default;
};

// Every port of the listing with the device it imported, in listing order:
// a "Port NN: ..." line followed by a line that ends in "(vvvv:pppp)". Lines
// of any other shape are passed over.
std::vector<ImportedPort> parse_usbip_port(std::string_view listing);

}  // namespace tavrix::devices
