/*
 * Holds the fixed host catalogue and the demo devices, builds device records, and merges every
 * device source into one inventory. `make_device` takes a device's source label and location from
 * the catalogue entry with the matching host id. `assemble_inventory` gathers live, reported and,
 * in demo mode, demo devices, then applies mount overrides by device id. It marks the hosts named
 * online by reports and passes hosts and devices to `inventory_document`.
 */
#include "devices/catalogue.hpp"

namespace tavrix::devices {

std::vector<Host> host_catalogue(bool demo) {
  auto host = [demo](std::string id, std::string label, std::string kind, std::string os, std::string location,
                     bool can_consume, bool linux) {
    // In demo mode every host is online; otherwise only "this-container" is.
    const bool online = demo || id == "this-container";
    return Host{std::move(id), std::move(label), std::move(kind), std::move(os), std::move(location),
                can_consume,   linux,            online};
  };
  return {
      host("laptop", "Pelloran's laptop (Windows)", "laptop", "windows", "local", true, false),
      host("laptop-wsl2", "Laptop WSL2 / Orvane Desktop", "wsl2", "linux", "local", true, true),
      host("this-container", "This cloud container", "container", "linux", "cloud", true, true),
      host("azure-vm", "Azure VM desktop (Windows)", "azure-vm", "windows", "cloud", false, false),
      host("azure-wsl2", "Azure VM WSL2 / OD-on-VM", "wsl2", "linux", "cloud", true, true),
      host("workcell-rpi-001", "Workcell rpi-001", "workcell", "linux", "cloud", false, true),
  };
}

Device make_device(const std::string& host_id, std::uint16_t vid, std::uint16_t pid, std::string name,
                   std::optional<std::string> serial, std::string device_class, std::optional<std::string> bus_id,
                   std::optional<std::string> mounted_on) {
  Device d;
  // The id joins the host id with `hex4_lower` of vid and pid, separated by colons. Two devices
  // with the same vid and pid on one host get the same id.
  d.id = host_id + ":" + hex4_lower(vid) + ":" + hex4_lower(pid);
  d.name = std::move(name);
  d.vid = vid;
  d.pid = pid;
  d.serial = std::move(serial);
  d.device_class = std::move(device_class);
  d.bus_id = std::move(bus_id);
  d.source_id = host_id;
  // The non-demo catalogue is used because labels and locations do not depend on demo mode. A host
  // id that is not in the catalogue leaves both fields at their defaults.
  for (const Host& host : host_catalogue(false)) {
    if (host.id == host_id) {
      d.source_label = host.label;
      d.location = host.location;
    }
  }
  d.mounted_on = std::move(mounted_on);
  return d;
}

std::vector<Device> demo_devices() {
  auto device = [](const std::string& source_id, std::string name, std::uint16_t vid, std::uint16_t pid,
                   std::optional<std::string> serial, std::string device_class, std::string bus_id,
                   std::optional<std::string> mounted_on) {
    Device d = make_device(source_id, vid, pid, std::move(name), std::move(serial), std::move(device_class),
                           std::move(bus_id), std::move(mounted_on));
    d.demo = true;
    return d;
  };
  return {
      device("laptop", "Raspberry Pi RP2040 (BOOTSEL)", 0x2E8A, 0x0003, "E660C0D1C7332A28",
             "Mass storage (UF2)", "2-4", std::nullopt),
      device("laptop", "ST-Link/V2.1 (STM32 debugger)", 0x0483, 0x374B, "066BFF495054",
             "Vendor / CMSIS-DAP", "2-1", "laptop-wsl2"),
      device("laptop", "CP2102 USB-to-UART Bridge", 0x10C4, 0xEA60, "0001", "CDC serial", "2-3",
             std::nullopt),
      device("workcell-rpi-001", "CH340 Serial", 0x1A86, 0x7523, std::nullopt,
             "CDC serial", "1-1", "this-container"),
      device("azure-vm", "FTDI FT2232H (JTAG/serial)", 0x0403, 0x6010,
             "FT9AB2CD", "Vendor / JTAG", "3-2", std::nullopt),
  };
}

Json assemble_inventory(bool demo, const std::vector<Device>& live, const MountOverrides& overrides,
                        const ReportedDevices& reported) {
  // The devices are collected in order: live, then reported, then demo.
  std::vector<Device> devices = live;
  devices.insert(devices.end(), reported.devices.begin(), reported.devices.end());
  if (demo) {
    for (Device& d : demo_devices()) {
      devices.push_back(std::move(d));
    }
  }
  for (Device& d : devices) {
    // An override replaces `mounted_on` for every device carrying that id, whatever its source.
    if (auto entry = overrides.find(d.id); entry != overrides.end()) {
      d.mounted_on = entry->second;
    }
  }
  std::vector<Host> hosts = host_catalogue(demo);
  for (Host& host : hosts) {
    for (const std::string& online : reported.online_hosts) {
      // The OR keeps a host that is already marked and adds any host whose id appears in
      // `online_hosts`. Duplicate ids in that list change nothing.
      host.agent_online = host.agent_online || host.id == online;
    }
  }
  return inventory_document(hosts, devices, demo);
}

}  // namespace tavrix::devices
