#pragma once
// Where an agent learns which USB devices its host has: libudev, `lsusb`, or
// usbipd-win's `usbipd.exe state` on a Windows machine.

#include "devices/records.hpp"
#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::agent {

enum class SourceKind { udev, lsusb, usbipd };

// The source that `source` (auto, udev, lsusb, usbipd) names for `host_id`:
// auto is usbipd for the catalogue's Windows hosts and udev for the others.
SourceKind resolve_source(std::string_view source, const std::string& host_id);

// "udev", "lsusb" or "usbipd".
std::string_view source_name(SourceKind kind);

// What one scan found.
struct Scan {
  std::vector<devices::Device> devices;
  std::vector<std::string> warnings;  // parts of the listing that were left out
};
using ScanDone = std::function<void(std::expected<Scan, std::string>)>;

// Starts one scan of `host_id`'s devices and later calls `done` once, on io's
// thread and never from inside this call. Programs run as children of `io`
// within the usual limits; a scan fails when one cannot start, fails, is
// stopped, or prints what cannot be read.
void start_scan(boost::asio::io_context& io, SourceKind kind, const std::string& host_id, ScanDone done);

// What one run of the program `name` printed on standard output (as UTF-8),
// or why it gave nothing usable: "run lsusb: {reason}", "lsusb did not finish
// within 10 s; it was stopped", "lsusb was ended by a signal", "lsusb failed
// with status 1: {first line of standard error}", that line with its control
// characters escaped.
std::expected<std::string, std::string> program_output(std::string_view name,
                                                       const std::expected<platform::ProcessResult, std::string>& run,
                                                       const platform::RunLimits& limits = {});

}  // namespace tavrix::agent
