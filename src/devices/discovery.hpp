#pragma once
// Live discovery: the USB devices that `lsusb` reports on this machine.

#include "devices/records.hpp"
#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::devices {

// What one scan of this machine found.
struct LocalScan {
  std::vector<Device> devices;
  // Set when `lsusb` passed a limit and was stopped: says so, for a WARN line.
  std::optional<std::string> warning;
};

// The device of one `lsusb` listing line ("Bus 001 Device 004: ID 2e8a:0003 Name"),
// or nothing for lines that do not parse and for Linux root hubs (vendor 1d6b).
std::optional<Device> parse_lsusb_line(std::string_view line);

// Every device of an `lsusb` listing (already valid UTF-8), in listing order,
// but those on the buses `left_out` (the ones that hold devices imported over
// USB/IP, which are rows of the hosts that export them).
std::vector<Device> parse_lsusb_output(std::string_view text, const std::set<unsigned>& left_out = {});

// The scan one run of `lsusb` yields: its listing parsed, or no devices when
// it could not start, failed, or was stopped at a limit (with a warning then).
LocalScan read_lsusb_run(const std::expected<platform::ProcessResult, std::string>& run,
                         const platform::RunLimits& limits = {}, const std::set<unsigned>& left_out = {});

// Runs `lsusb` within the default limits and waits for it, leaving out the
// devices this machine imported over USB/IP. Never fails.
LocalScan scan_local_devices();

// A scan is started by a source and reported to `done` exactly once. The
// server's scans come from `lsusb`; a test or a fuzzer can feed any listing.
using ScanDone = std::function<void(LocalScan)>;
using ScanSource = std::function<void(ScanDone done)>;

// Scans that run `lsusb` as a child watched by `io`, which never waits for
// it; the devices this machine imported over USB/IP are left out.
ScanSource lsusb_scan_source(boost::asio::io_context& io);

}  // namespace tavrix::devices
