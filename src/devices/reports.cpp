#include "devices/reports.hpp"

#include "devices/catalogue.hpp"

namespace tavrix::devices {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json report_to_json(const Report& report) {
  Json devices = Json::array();
  for (const Device& d : report.devices) {
    devices.push_back(Json{{"vid", d.vid},
                           {"pid", d.pid},
                           {"name", d.name},
                           {"serial", optional_text(d.serial)},
                           {"class", d.device_class},
                           {"bus_id", optional_text(d.bus_id)},
                           {"mounted_on", optional_text(d.mounted_on)}});
  }
  return Json{{"host_id", report.host_id}, {"interval_ms", report.interval_ms}, {"devices", std::move(devices)}};
}

Device reported_device(const std::string& host_id, std::uint16_t vid, std::uint16_t pid, std::string name,
                       std::optional<std::string> serial, std::string device_class, std::optional<std::string> bus_id,
                       std::optional<std::string> mounted_on) {
  Device d;
  d.id = host_id + ":" + hex4_lower(vid) + ":" + hex4_lower(pid);
  d.name = std::move(name);
  d.vid = vid;
  d.pid = pid;
  d.serial = std::move(serial);
  d.device_class = std::move(device_class);
  d.bus_id = std::move(bus_id);
  d.source_id = host_id;
  for (const Host& host : host_catalogue(false)) {
    if (host.id == host_id) {
      d.source_label = host.label;
      d.location = host.location;
    }
  }
  d.mounted_on = std::move(mounted_on);
  return d;
}

}  // namespace tavrix::devices
