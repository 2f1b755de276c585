#pragma once
// The device a step names, found on this host by VID:PID (never by name) in
// what the agent's own source lists, and told apart from others of its ids by
// serial.

#include "agent/sources.hpp"
#include "devices/usb_sites.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::agent {

using FindDone = std::function<void(std::expected<devices::UsbSite, std::string>)>;

// Finds the device vid:pid in what `source` lists (udev: sysfs through
// libudev; lsusb: `lsusb`, and `lsusb -v -d vvvv:pppp` for the serials when
// several match) and later calls `done` once, on io's thread and never from
// inside this call. Several devices are told apart by `serial`; when that
// cannot settle it the search fails and says why (devices::choose_site). The
// device found holds its sysfs name and interfaces where sysfs has them.
void find_device(boost::asio::io_context& io, SourceKind source, std::uint16_t vid, std::uint16_t pid,
                 std::string serial, FindDone done);

}  // namespace tavrix::agent
