/*
 * Turns the `lsusb` listing of this machine into device records. The text is split into lines,
 * lines on left-out buses are dropped, each remaining line becomes a Device made by make_device
 * for "this-container", and distinguish_ids then gives equal devices unique ids. read_lsusb_run is
 * the one step from a finished run to a LocalScan, shared by the blocking scan_local_devices and
 * by lsusb_scan_source, which hands the scan to `done` from the child's completion callback.
 */
#include "devices/discovery.hpp"

#include "devices/catalogue.hpp"
#include "devices/device_ids.hpp"
#include "devices/udev_scan.hpp"
#include "platform/child.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace tavrix::devices {

namespace {

// One or more hex digits, an optional leading '+', value at most FFFF.
std::optional<std::uint16_t> parse_hex16(std::string_view text) {
  // Spaces around the text and one leading '+' are allowed, so " +0003" gives 3; a lone "+" is
  // empty afterwards and fails.
  text = platform::trim_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = hex_digit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // Checked after every digit: "10000" fails on its fifth digit, while leading zeros as in
    // "00FFFF" pass.
    if (value > 0xFFFF) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// The number after "Bus " at the start of a listing line.
std::optional<unsigned> bus_number(std::string_view line) {
  if (!line.starts_with("Bus ")) return std::nullopt;
  line.remove_prefix(4);
  unsigned bus = 0;
  // from_chars stops at the first non-digit, so "Bus 001 Device 004" gives 1; no digits after "Bus
  // " gives nothing.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), bus);
  if (error != std::errc() || end == line.data()) return std::nullopt;
  return bus;
}

}  // namespace

std::optional<Device> parse_lsusb_line(std::string_view line) {
  // After " ID " comes the "vid:pid" token, then, past its first space, the product name: "... ID
  // 2e8a:0003 Name" gives "2e8a", "0003" and "Name".
  const size_t marker = line.find(" ID ");
  if (marker == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(marker + 4);
  const size_t space = rest.find(' ');
  std::string_view id_token = rest.substr(0, space);
  std::string_view product = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);

  const size_t colon = id_token.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto vid = parse_hex16(id_token.substr(0, colon));
  auto pid = parse_hex16(id_token.substr(colon + 1));
  if (!vid || !pid || *vid == 0x1D6B) {
    return std::nullopt;
  }

  product = platform::trim_space(product);
  // A line with no product text is named by its ids in upper-case hex: "2E8A:0003 device".
  std::string name =
      product.empty() ? fmt::format("{}:{} device", hex4_upper(*vid), hex4_upper(*pid)) : std::string(product);
  // A device of this container is in use here: mounted on its own host.
  return make_device("this-container", *vid, *pid, std::move(name), std::nullopt, "USB device", std::nullopt,
                     "this-container");
}

std::vector<Device> parse_lsusb_output(std::string_view text, const std::set<unsigned>& left_out) {
  std::vector<Device> devices;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // A line whose bus number cannot be read is not skipped; it still goes to parse_lsusb_line.
    if (const auto bus = bus_number(line); bus && left_out.contains(*bus)) {
      continue;
    }
    if (auto device = parse_lsusb_line(line)) {
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

LocalScan read_lsusb_run(const std::expected<platform::ProcessResult, std::string>& run,
                         const platform::RunLimits& limits, const std::set<unsigned>& left_out) {
  LocalScan scan;
  // A run that never started gives an empty scan with no warning; its error text is dropped.
  if (!run) {
    return scan;
  }
  // Stopping is checked before success, so the partial output of a stopped run is never parsed.
  if (run->stopped != platform::Stopped::no) {
    scan.warning = fmt::format("lsusb {}; it was stopped and its devices are left out",
                               platform::stop_reason(*run, limits));
    return scan;
  }
  if (run->success()) {
    scan.devices = parse_lsusb_output(platform::decode_utf8_lossy(run->out), left_out);
    // Ids are made unique within this one scan only.
    distinguish_ids(scan.devices);
  }
  return scan;
}

// lsusb's standard error is never read: discarding it spares a pipe per scan.
LocalScan scan_local_devices() {
  auto run = platform::run_program("lsusb", {}, platform::Stderr::discard);
  return read_lsusb_run(run, {}, imported_bus_numbers());
}

ScanSource lsusb_scan_source(boost::asio::io_context& io) {
  // The source holds `io` by reference, so the io_context must outlive the source.
  return [&io](ScanDone done) {
    platform::start_child(
        io, "lsusb", {},
        [done = std::move(done)](std::expected<platform::ProcessResult, std::string> run) {
          // The imported buses are read when the child finishes, not when the scan starts.
          done(read_lsusb_run(run, {}, imported_bus_numbers()));
        },
        platform::Stderr::discard);
  };
}

}  // namespace tavrix::devices
