#include "devices/usb_sites.hpp"

#include "devices/records.hpp"
#include "platform/text.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tavrix::devices {

namespace {

// A decimal number at the start of `text`, and what follows it.
std::optional<unsigned> leading_number(std::string_view& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "Bus 003 Device 002: ID 10c4:ea60 ...": the site it names, without a serial.
std::optional<UsbSite> site_of_line(std::string_view line) {
  if (!line.starts_with("Bus ")) return std::nullopt;
  line.remove_prefix(4);
  const auto bus = leading_number(line);
  if (!bus || !line.starts_with(" Device ")) return std::nullopt;
  line.remove_prefix(8);
  const auto device = leading_number(line);
  if (!device || !line.starts_with(": ID ") || line.size() < 14 || line[9] != ':') return std::nullopt;
  const auto vid = parse_hex4(line.substr(5, 4));
  const auto pid = parse_hex4(line.substr(10, 4));
  if (!vid || !pid || (line.size() > 14 && line[14] != ' ')) return std::nullopt;
  return UsbSite{
      .vid = *vid, .pid = *pid, .bus = *bus, .device = *device, .serial = {}, .sys_name = {}, .interfaces = {}};
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::string vid_pid_lower(std::uint16_t vid, std::uint16_t pid) {
  return fmt::format("{}:{}", hex4_lower(vid), hex4_lower(pid));
}

std::string where(const UsbSite& site) { return fmt::format("{:03}/{:03}", site.bus, site.device); }

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// "003/004, 003/005"
std::string addresses(const std::vector<UsbSite>& sites) {
  std::vector<std::string> shown;
  for (const UsbSite& site : sites) shown.push_back(where(site));
  return joined(shown);
}

// "003/004 \"066BFF495054\", 003/005 without a serial"
std::string serials(const std::vector<UsbSite>& sites) {
  std::vector<std::string> shown;
  for (const UsbSite& site : sites) {
    shown.push_back(site.serial ? fmt::format("{} \"{}\"", where(site), platform::escape_controls(*site.serial))
                                : where(site) + " without a serial");
  }
  return joined(shown);
}

}  // namespace

std::vector<UsbSite> lsusb_sites(std::string_view listing, std::uint16_t vid, std::uint16_t pid) {
  std::vector<UsbSite> found;
  for (const std::string_view line : lines_of(listing)) {
    if (auto site = site_of_line(line); site && site->vid == vid && site->pid == pid) found.push_back(*site);
  }
  return found;
}

std::vector<UsbSite> lsusb_verbose_sites(std::string_view listing) {
  std::vector<UsbSite> found;
  for (const std::string_view line : lines_of(listing)) {
    if (auto site = site_of_line(line)) {
      found.push_back(*site);
      continue;
    }
    // "  iSerial                 3 E660C0D1C7332A28": the index, then the text.
    std::string_view rest = platform::trim_space(line);
    if (found.empty() || !rest.starts_with("iSerial ") || found.back().serial) continue;
    rest = platform::trim_space(rest.substr(8));
    if (!leading_number(rest)) continue;
    rest = platform::trim_space(rest);
    if (!rest.empty()) found.back().serial = std::string(rest);
  }
  return found;
}

std::expected<UsbSite, std::string> choose_site(const std::vector<UsbSite>& sites, std::uint16_t vid,
                                                std::uint16_t pid, const std::string& serial, std::string_view source) {
  const std::string what = fmt::format("find {}:{}", hex4_upper(vid), hex4_upper(pid));
  const std::string ids = vid_pid_lower(vid, pid);
  if (sites.empty()) return std::unexpected(fmt::format("{}: {} lists no device {} on this host", what, source, ids));
  if (sites.size() == 1) return sites.front();
  if (serial.empty()) {
    return std::unexpected(fmt::format("{}: {} lists {} devices {} (at {}) and the step names no serial to choose by",
                                       what, source, sites.size(), ids, addresses(sites)));
  }
  std::vector<UsbSite> chosen;
  std::copy_if(sites.begin(), sites.end(), std::back_inserter(chosen),
               [&](const UsbSite& site) { return site.serial == serial; });
  if (chosen.size() == 1) return chosen.front();
  const std::string shown = platform::escape_controls(serial);
  if (chosen.empty()) {
    return std::unexpected(fmt::format("{}: {} lists {} devices {} and none of them has serial \"{}\" ({})", what,
                                       source, sites.size(), ids, shown, serials(sites)));
  }
  return std::unexpected(fmt::format("{}: {} lists {} devices {} and {} of them have serial \"{}\", so it cannot tell "
                                     "them apart (at {})",
                                     what, source, sites.size(), ids, chosen.size(), shown, addresses(chosen)));
}

}  // namespace tavrix::devices
