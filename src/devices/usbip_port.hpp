#pragma once
// The devices a Linux USB/IP client imported, as `usbip port` lists them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::devices {

struct ImportedPort {
  unsigned port = 0;  // the vhci port, as `usbip detach -p` takes it
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string remote_host;    // the address it was imported from, as attach -r named it (an IPv6 one without brackets)
  std::string remote_bus_id;  // its bus id on that host; both empty when the listing does not say
  unsigned remote_port = 0;   // the TCP port it was imported through; 0 when the listing does not say

  bool operator==(const ImportedPort&) const = default;
};

// Every port of the listing with the device it imported, in listing order:
// a "Port NN: ..." line followed by a line that ends in "(vvvv:pppp)", and
// then, when there is one, the "... -> usbip://HOST:PORT/BUSID" line that
// names where it came from. Lines of any other shape are passed over.
std::vector<ImportedPort> parse_usbip_port(std::string_view listing);

}  // namespace tavrix::devices
