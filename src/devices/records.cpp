/*
 * Builds the JSON forms of hosts and devices and the inventory document made of them. device_view
 * extends a device's record with hex ids, its routing targets, an exportable flag taken from those
 * targets and the capabilities computed with that flag; inventory_document puts a view of each
 * device beside the hosts and the counts. find_device reads one view back out of such a document
 * by id, and the hex helpers parse and print four-digit vendor and product ids.
 */
#include "devices/records.hpp"

#include "devices/capabilities.hpp"
#include "devices/routing.hpp"

#include <fmt/format.h>

namespace tavrix::devices {

namespace {

// Absent values become null, so the member is written either way.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Exactly four digits: "2e8a" gives 0x2E8A (11914), while "2E8", "+2E8" and "02E8A" fail; four
// digits never pass 0xFFFF, so the cast cannot lose bits.
std::optional<std::uint16_t> parse_hex4(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Zero-padded to four digits: 3 gives "0003", 0x2e8a gives "2E8A".
std::string hex4_upper(std::uint16_t value) { return fmt::format("{:04X}", value); }

std::string hex4_lower(std::uint16_t value) { return fmt::format("{:04x}", value); }

Json host_to_json(const Host& host) {
  Json json = Json::object();
  // Members are emplaced straight into the underlying map of a fresh object, so each key is
  // written once.
  Json::object_t& o = json.get_ref<Json::object_t&>();
  o.emplace("id", host.id);
  o.emplace("label", host.label);
  o.emplace("kind", host.kind);
  o.emplace("os", host.os);
  o.emplace("location", host.location);
  o.emplace("can_consume", host.can_consume);
  o.emplace("linux", host.linux);
  o.emplace("agent_online", host.agent_online);
  return json;
}

Json device_to_json(const Device& device) {
  Json json = Json::object();
  Json::object_t& o = json.get_ref<Json::object_t&>();
  o.emplace("id", device.id);
  o.emplace("name", device.name);
  // vid and pid are numbers here; device_view adds their hex text.
  o.emplace("vid", device.vid);
  o.emplace("pid", device.pid);
  o.emplace("serial", optional_text(device.serial));
  o.emplace("class", device.device_class);
  o.emplace("bus_id", optional_text(device.bus_id));
  o.emplace("source_id", device.source_id);
  o.emplace("source_label", device.source_label);
  o.emplace("location", device.location);
  o.emplace("mounted_on", optional_text(device.mounted_on));
  o.emplace("demo", device.demo);
  return json;
}

Json device_view(const Device& device, const std::vector<Host>& hosts) {
  Json view = device_to_json(device);
  Json::object_t& o = view.get_ref<Json::object_t&>();
  o.emplace("vid_hex", hex4_upper(device.vid));
  o.emplace("pid_hex", hex4_upper(device.pid));

  // exportable is true when any target is a host other than the device's source: a device from
  // host A with targets A and B gives true, with only A or no targets false.
  const std::vector<Target> targets = targets_for(device, hosts);
  bool exportable = false;
  Json targets_json = Json::array();
  Json::array_t& list = targets_json.get_ref<Json::array_t&>();
  list.reserve(targets.size());
  for (const Target& target : targets) {
    exportable = exportable || target.host_id != device.source_id;
    list.push_back(target_to_json(target));
  }
  o.emplace("targets", std::move(targets_json));
  o.emplace("exportable", exportable);
  // Capabilities come last because they depend on the exportable flag.
  o.emplace("capabilities", capabilities_to_json(capabilities_for(device, hosts, exportable)));
  return view;
}

Json inventory_document(const std::vector<Host>& hosts, const std::vector<Device>& devices, bool demo) {
  Json hosts_json = Json::array();
  hosts_json.get_ref<Json::array_t&>().reserve(hosts.size());
  for (const Host& host : hosts) {
    hosts_json.push_back(host_to_json(host));
  }
  Json devices_json = Json::array();
  devices_json.get_ref<Json::array_t&>().reserve(devices.size());
  std::uint64_t local = 0, cloud = 0, mounted = 0;
  for (const Device& device : devices) {
    devices_json.push_back(device_view(device, hosts));
    // Each comparison adds 0 or 1; a location other than exactly "local" or "cloud" counts in
    // neither, so local plus cloud can be less than total.
    local += device.location == "local";
    cloud += device.location == "cloud";
    mounted += device.mounted_on.has_value();
  }
  Json counts = Json::object();
  Json::object_t& c = counts.get_ref<Json::object_t&>();
  // All counts are unsigned 64-bit, so the JSON holds them as unsigned integers.
  c.emplace("total", static_cast<std::uint64_t>(devices.size()));
  c.emplace("local", local);
  c.emplace("cloud", cloud);
  c.emplace("mounted", mounted);
  Json document = Json::object();
  Json::object_t& o = document.get_ref<Json::object_t&>();
  o.emplace("hosts", std::move(hosts_json));
  o.emplace("devices", std::move(devices_json));
  o.emplace("demo", demo);
  o.emplace("counts", std::move(counts));
  return document;
}

std::optional<Json> find_device(const Json& document, std::string_view device_id) {
  if (!document.is_object()) {
    return std::nullopt;
  }
  auto devices = document.find("devices");
  if (devices == document.end() || !devices->is_array()) {
    return std::nullopt;
  }
  // Entries that are not objects or lack a string id are passed over, and the first match wins.
  for (const Json& view : *devices) {
    if (!view.is_object()) {
      continue;
    }
    auto id = view.find("id");
    if (id != view.end() && id->is_string() && id->get_ref<const std::string&>() == device_id) {
      return view;
    }
  }
  return std::nullopt;
}

}  // namespace tavrix::devices
