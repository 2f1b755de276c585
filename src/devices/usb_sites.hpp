#pragma once
// Where a USB device sits on this machine (its bus and device numbers, its
// serial and, from sysfs, its interfaces), as lsusb's listings show it, and
// the one device a step means among those of its VID:PID.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::devices {

// One interface of a USB device: "1-1.3:1.0" and the driver bound to it.
struct UsbInterface {
  std::string name;
  std::optional<std::string> driver;

  bool operator==(const UsbInterface&) const = default;
};

struct UsbSite {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  unsigned bus = 0;     // busnum: 3 for usbmon3 and "003/..."
  unsigned device = 0;  // devnum: the address on that bus
  std::optional<std::string> serial;
  std::string sys_name;                  // "1-1.3" in /sys/bus/usb/devices; empty when not known
  std::vector<UsbInterface> interfaces;  // from sysfs; empty when not known

  bool operator==(const UsbSite&) const = default;
};

// The devices of `lsusb`'s plain listing ("Bus 003 Device 002: ID 10c4:ea60
// ...") with ids vid:pid, imported ones included, in listing order.
std::vector<UsbSite> lsusb_sites(std::string_view listing, std::uint16_t vid, std::uint16_t pid);

// The devices of an `lsusb -v` listing with their serials (the text of
// iSerial; none where lsusb shows only the index).
std::vector<UsbSite> lsusb_verbose_sites(std::string_view listing);

// The one of `sites` (all of ids vid:pid, found by `source`: "lsusb",
// "udev") that a step means: the only one, or else the only one whose serial
// is `serial`. Fails with "find 2E8A:0003: {why}" when there is none, or the
// serial is empty or cannot tell them apart.
std::expected<UsbSite, std::string> choose_site(const std::vector<UsbSite>& sites, std::uint16_t vid,
                                                std::uint16_t pid, const std::string& serial, std::string_view source);

}  // namespace tavrix::devices
