#include "agent/device_finder.hpp"

#include "devices/records.hpp"
#include "devices/udev_scan.hpp"
#include "platform/child.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <memory>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using devices::UsbSite;
using Found = std::expected<UsbSite, std::string>;
using RunResult = std::expected<platform::ProcessResult, std::string>;

// lsusb names where a device sits; sysfs adds its name and interfaces.
UsbSite with_sysfs(UsbSite site) {
  if (auto known = devices::udev_usb_site_at(site.bus, site.device); known && known->vid == site.vid &&
                                                                      known->pid == site.pid) {
    site.sys_name = known->sys_name;
    site.interfaces = known->interfaces;
    if (!site.serial) site.serial = known->serial;
  }
  return site;
}

void find_with_lsusb(asio::io_context& io, std::uint16_t vid, std::uint16_t pid, std::string serial, FindDone done) {
  const std::string what = fmt::format("find {}:{}", devices::hex4_upper(vid), devices::hex4_upper(pid));
  platform::start_child(io, "lsusb", {}, [&io, vid, pid, serial, what, done](const RunResult& run) {
    auto listing = program_output("lsusb", run);
    if (!listing) return done(std::unexpected(what + ": " + listing.error()));
    std::vector<UsbSite> sites = devices::lsusb_sites(*listing, vid, pid);
    if (sites.size() <= 1 || serial.empty()) {
      auto chosen = devices::choose_site(sites, vid, pid, serial, "lsusb");
      return done(chosen ? Found(with_sysfs(std::move(*chosen))) : chosen);
    }
    // Several: the serials are in the verbose listing of those ids.
    const std::string ids = fmt::format("{}:{}", devices::hex4_lower(vid), devices::hex4_lower(pid));
    platform::start_child(io, "lsusb", {"-v", "-d", ids}, [vid, pid, serial, what, done](const RunResult& verbose) {
      auto described = program_output("lsusb", verbose);
      if (!described) return done(std::unexpected(what + ": " + described.error()));
      std::vector<UsbSite> sites;
      for (UsbSite& site : devices::lsusb_verbose_sites(*described)) {
        // lsusb shows no serial text where it may not read the device; sysfs may.
        if (site.vid == vid && site.pid == pid) sites.push_back(with_sysfs(std::move(site)));
      }
      done(devices::choose_site(sites, vid, pid, serial, "lsusb"));
    });
  });
}

}  // namespace

void find_device(asio::io_context& io, SourceKind source, std::uint16_t vid, std::uint16_t pid, std::string serial,
                 FindDone done) {
  if (source == SourceKind::lsusb) return find_with_lsusb(io, vid, pid, std::move(serial), std::move(done));
  // libudev reads sysfs directly: quick enough to run on the loop.
  asio::post(io, [vid, pid, serial = std::move(serial), done = std::move(done)] {
    auto sites = devices::udev_usb_sites(vid, pid);
    if (!sites) {
      return done(std::unexpected(
          fmt::format("find {}:{}: {}", devices::hex4_upper(vid), devices::hex4_upper(pid), sites.error())));
    }
    done(devices::choose_site(*sites, vid, pid, serial, "udev"));
  });
}

}  // namespace tavrix::agent
