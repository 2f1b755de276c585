#include "agent/sources.hpp"

#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"
#include "devices/reported_text.hpp"
#include "devices/reports.hpp"
#include "devices/udev_scan.hpp"
#include "devices/usbipd_state.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using devices::Device;

// The longest complaint of a program that a message quotes, in bytes.
constexpr std::size_t kComplaintMax = 300;

// The first line of a program's complaint, for a one-line message: its
// control characters escaped, cut on a character boundary.
std::string first_line(std::string_view text) {
  const std::string decoded = platform::decode_utf8_lossy(text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    std::string shown = platform::escape_controls(line);
    if (shown.size() > kComplaintMax) {
      std::size_t cut = kComplaintMax;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      shown.resize(cut);
    }
    return shown;
  }
  return "";
}

// lsusb's listing, with this host as the source instead of the dashboard's
// container, and without the devices this host imported over USB/IP.
Scan lsusb_scan(std::string_view listing, const std::string& host_id) {
  Scan scan;
  for (const Device& found : devices::parse_lsusb_output(listing, devices::imported_bus_numbers())) {
    scan.devices.push_back(devices::make_device(host_id, found.vid, found.pid, devices::reported_name(found.name), std::nullopt,
                                                    "USB device", std::nullopt, std::nullopt));
  }
  return scan;
}

void run_and_read(asio::io_context& io, const std::string& program, std::vector<std::string> args,
                  std::function<std::expected<Scan, std::string>(std::string_view)> read, ScanDone done) {
  platform::start_child(
      io, program, args,
      [program, read = std::move(read), done = std::move(done)](
          std::expected<platform::ProcessResult, std::string> run) {
        auto output = program_output(program, run);
        if (!output) return done(std::unexpected(output.error()));
        done(read(*output));
      });
}

}  // namespace

SourceKind resolve_source(std::string_view source, const std::string& host_id) {
  if (source == "udev") return SourceKind::udev;
  if (source == "lsusb") return SourceKind::lsusb;
  if (source == "usbipd") return SourceKind::usbipd;
  for (const devices::Host& host : devices::host_catalogue(false)) {
    if (host.id == host_id) return host.os == "windows" ? SourceKind::usbipd : SourceKind::udev;
  }
  return SourceKind::udev;
}

std::string_view source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::udev: return "udev";
    case SourceKind::lsusb: return "lsusb";
    case SourceKind::usbipd: return "usbipd";
  }
  return "";
}

std::expected<std::string, std::string> program_output(std::string_view name,
                                                       const std::expected<platform::ProcessResult, std::string>& run,
                                                       const platform::RunLimits& limits) {
  if (!run) {
    return std::unexpected(fmt::format("run {}: {}", name, run.error()));
  }
  if (run->stopped != platform::Stopped::no) {
    return std::unexpected(fmt::format("{} {}; it was stopped", name, platform::stop_reason(*run, limits)));
  }
  if (run->exit_code < 0) {
    return std::unexpected(fmt::format("{} was ended by a signal", name));
  }
  if (run->exit_code != 0) {
    const std::string complaint = first_line(run->err);
    return std::unexpected(complaint.empty() ? fmt::format("{} failed with status {}", name, run->exit_code)
                                             : fmt::format("{} failed with status {}: {}", name, run->exit_code,
                                                           complaint));
  }
  return platform::decode_utf8_lossy(run->out);
}

void start_scan(asio::io_context& io, SourceKind kind, const std::string& host_id, ScanDone done) {
  switch (kind) {
    case SourceKind::udev:
      // libudev reads sysfs directly: quick enough to run on the loop.
      asio::post(io, [host_id, done = std::move(done)] {
        auto found = devices::scan_udev_devices(host_id);
        if (!found) return done(std::unexpected(found.error()));
        done(Scan{std::move(*found), {}});
      });
      return;
    case SourceKind::lsusb:
      return run_and_read(
          io, "lsusb", {},
          [host_id](std::string_view listing) -> std::expected<Scan, std::string> {
            return lsusb_scan(listing, host_id);
          },
          std::move(done));
    case SourceKind::usbipd:
      return run_and_read(
          io, "usbipd.exe", {"state"},
          [host_id](std::string_view state) -> std::expected<Scan, std::string> {
            auto parsed = devices::parse_usbipd_state(state, host_id);
            if (!parsed) return std::unexpected(parsed.error());
            return Scan{std::move(parsed->devices), std::move(parsed->skipped)};
          },
          std::move(done));
  }
}

}  // namespace tavrix::agent
