#pragma once
// The fixed host catalogue, the demo device set and the inventory builder.

#include "devices/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::devices {

// Device id -> the host it is mounted on, or nothing for "mounted nowhere".
using MountOverrides = std::map<std::string, std::optional<std::string>>;

// The six hosts of the mesh in inventory order. Every agent is online in demo
// mode; otherwise only this container's.
std::vector<Host> host_catalogue(bool demo);

// The five seeded demo devices, one of each routing situation.
std::vector<Device> demo_devices();

// The record of a device plugged into `host_id`, its fields from the source
// that found it: the one place a Device is built. Fills in the id
// "{host}:{vid}:{pid}" and the catalogue's label and location of that host.
Device make_device(const std::string& host_id, std::uint16_t vid, std::uint16_t pid, std::string name,
                   std::optional<std::string> serial, std::string device_class, std::optional<std::string> bus_id,
                   std::optional<std::string> mounted_on);

// What the agents of the other hosts add to the inventory: the hosts online
// through a report, and their devices in catalogue order, each host's in the
// order of its report.
struct ReportedDevices {
  std::vector<std::string> online_hosts;
  std::vector<Device> devices;

  bool operator==(const ReportedDevices&) const = default;
};

// The inventory document: hosts, then `live` devices (those of a fresh scan of
// this machine), then the reported devices, then the demo set in demo mode,
// with the overrides applied to every device of a matching id. A host online
// through a report counts as online in live mode too.
Json assemble_inventory(bool demo, const std::vector<Device>& live, const MountOverrides& overrides,
                        const ReportedDevices& reported = {});

}  // namespace tavrix::devices
