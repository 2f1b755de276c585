#include "devices/usbipd_state.hpp"

#include "devices/catalogue.hpp"
#include "devices/reported_text.hpp"
#include "devices/reports.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tavrix::devices {

namespace {

// Four hexadecimal digits right after `key` ("VID_") in `segment`.
std::optional<std::uint16_t> id_after(std::string_view segment, std::string_view key) {
  const std::size_t at = segment.find(key);
  if (at == std::string_view::npos || segment.size() < at + key.size() + 4) return std::nullopt;
  const std::string_view digits = segment.substr(at + key.size(), 4);
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

struct InstanceId {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial;
};

// USB\VID_2E8A&PID_0003\E660C0D1C7332A28: the ids from the second segment,
// the serial number from the last. Windows makes up a last segment holding
// '&' for devices without a serial number.
std::expected<InstanceId, std::string> read_instance_id(std::string_view text) {
  const std::size_t first = text.find('\\');
  const std::size_t last = text.rfind('\\');
  if (first == std::string_view::npos || last == first) {
    return std::unexpected("is not of the form USB\\VID_xxxx&PID_xxxx\\...");
  }
  const std::string_view ids = text.substr(first + 1, last - first - 1);
  const auto vid = id_after(ids, "VID_");
  const auto pid = id_after(ids, "PID_");
  if (!vid || !pid) {
    return std::unexpected("has no VID_xxxx&PID_xxxx");
  }
  const std::string_view tail = text.substr(last + 1);
  InstanceId id{.vid = *vid, .pid = *pid, .serial = std::nullopt};
  if (tail.find('&') == std::string_view::npos) id.serial = reported_serial(tail);
  return id;
}

// The BusId is the document's own text, so it is shown escaped: a line break
// in it must not start a line of its own in the agent's output.
std::string entry_text(std::size_t index, const Json& entry, std::string_view reason) {
  if (auto bus_id = text_member(entry, "BusId")) {
    return fmt::format("usbipd.exe state: device {} (BusId {}) left out: {}", index, platform::escape_controls(*bus_id),
                       reason);
  }
  return fmt::format("usbipd.exe state: device {} left out: {}", index, reason);
}

// Attached to a WSL instance, and so in use by this machine's WSL2. usbipd-win
// 4 and later say "IsWslAttached": true; earlier versions name the instance
// in ClientWslInstance.
bool attached_to_wsl(const Json& entry) {
  if (const auto flag = entry.find("IsWslAttached"); flag != entry.end() && flag->is_boolean() && flag->get<bool>()) {
    return true;
  }
  const auto client = text_member(entry, "ClientWslInstance");
  return client && !client->empty();
}

}  // namespace

std::optional<std::string> wsl_host_of(const std::string& host_id) {
  if (host_id == "laptop") return "laptop-wsl2";
  if (host_id == "azure-vm") return "azure-wsl2";
  return std::nullopt;
}

std::expected<UsbipdDevices, std::string> parse_usbipd_state(std::string_view text, const std::string& host_id) {
  // Windows tools may start their UTF-8 output with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    // The parser quotes what it last read.
    return std::unexpected("usbipd.exe state: not JSON: " +
                           platform::escape_controls(platform::library_error_text(e.what())));
  }
  const auto devices = document.is_object() ? document.find("Devices") : document.end();
  if (!document.is_object() || devices == document.end() || !devices->is_array()) {
    return std::unexpected("usbipd.exe state: no Devices array");
  }

  UsbipdDevices result;
  std::size_t index = 0;
  for (const Json& entry : *devices) {
    const auto skip = [&](std::string_view reason) { result.skipped.push_back(entry_text(index, entry, reason)); };
    ++index;
    if (!entry.is_object()) {
      skip("not an object");
      continue;
    }
    const auto bus = entry.find("BusId");
    if (bus == entry.end() || bus->is_null()) {
      continue;  // remembered by usbipd, but not plugged in
    }
    if (!bus->is_string()) {
      skip("BusId is not a string");
      continue;
    }
    const std::string bus_id = bus->get<std::string>();
    if (!is_bus_port_path(bus_id)) {
      skip("BusId is not a USB bus-port path");
      continue;
    }
    const auto instance_text = text_member(entry, "InstanceId");
    if (!instance_text) {
      skip("InstanceId is missing or not a string");
      continue;
    }
    const auto instance = read_instance_id(*instance_text);
    if (!instance) {
      skip(fmt::format("InstanceId {}", instance.error()));
      continue;
    }
    // Attached to any USB/IP client, this machine's WSL2 or another host.
    const bool attached = text_member(entry, "ClientIPAddress").has_value();
    std::string name = reported_name(text_member(entry, "Description").value_or(""));
    if (name.empty()) name = fmt::format("{}:{} device", hex4_upper(instance->vid), hex4_upper(instance->pid));

    std::optional<std::string> mounted_on;
    if (attached_to_wsl(entry)) mounted_on = wsl_host_of(host_id);

    result.devices.push_back(make_device(host_id, instance->vid, instance->pid, std::move(name), instance->serial,
                                             "USB device", bus_id, std::move(mounted_on)));
    result.devices.back().attached = attached;
  }
  return result;
}

bool usbipd_shares(std::string_view text, std::string_view bus_id) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Json document = Json::parse(text, nullptr, false);
  if (!document.is_object()) return false;
  const auto devices = document.find("Devices");
  if (devices == document.end() || !devices->is_array()) return false;
  for (const Json& entry : *devices) {
    if (text_member(entry, "BusId") == bus_id) return text_member(entry, "PersistedGuid").has_value();
  }
  return false;
}

}  // namespace tavrix::devices
