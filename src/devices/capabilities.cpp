/*
 * Works out which actions a device offers and writes them as a JSON object. A device is away when
 * it is mounted on a host other than its source. Mount needs an exportable device that is not
 * away, and unmount needs it away. Reset, test, class override and sniff need the mount host to be
 * a listed Linux host; otherwise `kLinuxOnlyReason` is given.
 */
#include "devices/capabilities.hpp"

#include <algorithm>

namespace tavrix::devices {

Capabilities capabilities_for(const Device& device, const std::vector<Host>& hosts, bool exportable) {
  const bool away = device.mounted_on && *device.mounted_on != device.source_id;
  bool on_linux = false;
  if (device.mounted_on) {
    auto host = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == *device.mounted_on; });
    // A mount host missing from `hosts` counts as not Linux, and so does an unmounted device, so
    // both carry the reason.
    on_linux = host != hosts.end() && host->linux;
  }
  Capabilities caps;
  caps.mount = exportable && !away;
  caps.unmount = away;
  caps.reset = caps.test = caps.class_override = caps.sniff = on_linux;
  if (!on_linux) {
    caps.reason = kLinuxOnlyReason;
  }
  return caps;
}

Json capabilities_to_json(const Capabilities& caps) {
  Json json = Json::object();
  Json::object_t& o = json.get_ref<Json::object_t&>();
  o.emplace("mount", caps.mount);
  o.emplace("unmount", caps.unmount);
  o.emplace("reset", caps.reset);
  o.emplace("test", caps.test);
  o.emplace("class_override", caps.class_override);
  o.emplace("sniff", caps.sniff);
  // A capability set without a reason writes JSON null for it.
  o.emplace("reason", caps.reason ? Json(*caps.reason) : Json(nullptr));
  return json;
}

}  // namespace tavrix::devices
