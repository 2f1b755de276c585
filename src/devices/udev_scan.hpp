#pragma once
// The USB devices of this Linux machine as libudev lists them, and a monitor
// that says when one is plugged in or pulled out.

#include "devices/records.hpp"
#include "devices/usb_sites.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrix::devices {

// Every USB device of this machine (root hubs left out) as a device of
// `host_id`, in the order of the kernel's device tree. Fails only when
// libudev cannot be used at all; a machine without USB has no devices.
std::expected<std::vector<Device>, std::string> scan_udev_devices(const std::string& host_id);

// True when this machine has a USB subsystem for libudev to list.
bool has_usb_subsystem();

// The numbers of the buses whose root hub hangs on the vhci_hcd controller:
// the devices a USB/IP client imported. Empty when there are none or libudev
// cannot be used.
std::set<unsigned> imported_bus_numbers();

// Every USB device of this machine with ids vid:pid, imported ones included:
// where it sits, its serial and its interfaces with their drivers.
std::expected<std::vector<UsbSite>, std::string> udev_usb_sites(std::uint16_t vid, std::uint16_t pid);

// The USB device at bus `bus`, address `device`, as udev_usb_sites gives it; nothing when sysfs has none.
std::optional<UsbSite> udev_usb_site_at(unsigned bus, unsigned device);

// The name of the driver bound to the USB device at bus-port path `bus_id`
// ("usbip-host" while it is exported), or nothing.
std::optional<std::string> usb_device_driver(const std::string& bus_id);

// Hotplug events of USB devices. It listens to udev's own events where a udev
// daemon runs, else to the kernel's (a WSL2 without systemd has no daemon).
class UsbMonitor {
 public:
  // Fails with "{what}: {reason}" when no monitor can be set up.
  static std::expected<UsbMonitor, std::string> open();

  UsbMonitor(UsbMonitor&&) noexcept;
  UsbMonitor& operator=(UsbMonitor&&) noexcept;
  ~UsbMonitor();

  // Readable when events wait; owned by the monitor.
  int fd() const;
  // Reads every waiting event; true when one of them was a USB device's.
  bool drain();
  // "udev" or "kernel".
  const std::string& source() const;

 private:
  struct State;
  explicit UsbMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrix::devices
