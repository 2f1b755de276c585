#include "devices/udev_scan.hpp"

#include "devices/usb_attributes.hpp"
#include "platform/text.hpp"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <poll.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace tavrix::devices {

namespace {

// Owners of libudev's reference-counted objects.
struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_hwdb* h) const { udev_hwdb_unref(h); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

std::optional<std::string> text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> sysattr(udev_device* device, const char* name) {
  return text(udev_device_get_sysattr_value(device, name));
}

// The name the hardware database gives a vendor and product. udev puts it on
// the device where its daemon runs; without a daemon it is looked up here.
std::optional<std::string> model_from_database(udev* u, udev_device* device, const UsbAttributes& attributes) {
  if (auto model = text(udev_device_get_property_value(device, "ID_MODEL_FROM_DATABASE"))) {
    return model;
  }
  if (!attributes.id_vendor || !attributes.id_product) return std::nullopt;
  UdevPtr<udev_hwdb> hwdb(udev_hwdb_new(u));
  if (!hwdb) return std::nullopt;
  std::string vendor = *attributes.id_vendor, product = *attributes.id_product;
  for (std::string* id : {&vendor, &product}) {
    while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
    for (char& c : *id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::optional<std::string> model;
  const std::string modalias = "usb:v" + vendor + "p" + product;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_hwdb_get_properties_list_entry(hwdb.get(), modalias.c_str(), 0)) {
    if (std::string_view(udev_list_entry_get_name(entry)) == "ID_MODEL_FROM_DATABASE") {
      model = text(udev_list_entry_get_value(entry));
    }
  }
  return model;
}

// The class of the device's first interface (the lowest bInterfaceNumber).
std::optional<std::string> first_interface_class(udev* u, udev_device* device) {
  UdevPtr<udev_enumerate> interfaces(udev_enumerate_new(u));
  if (!interfaces) return std::nullopt;
  udev_enumerate_add_match_parent(interfaces.get(), device);
  udev_enumerate_add_match_subsystem(interfaces.get(), "usb");
  udev_enumerate_add_match_property(interfaces.get(), "DEVTYPE", "usb_interface");
  if (udev_enumerate_scan_devices(interfaces.get()) < 0) return std::nullopt;
  std::optional<std::string> best_class;
  std::optional<long> best_number;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(interfaces.get())) {
    UdevPtr<udev_device> interface(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!interface) continue;
    auto number_text = sysattr(interface.get(), "bInterfaceNumber");
    auto class_text = sysattr(interface.get(), "bInterfaceClass");
    if (!number_text || !class_text) continue;
    char* end = nullptr;
    const long number = std::strtol(number_text->c_str(), &end, 16);
    if (end == number_text->c_str()) continue;
    if (!best_number || number < *best_number) {
      best_number = number;
      best_class = class_text;
    }
  }
  return best_class;
}

// The driver of the host controller that `device` hangs on: the first parent
// outside the usb subsystem (a PCI function, a platform device such as
// vhci_hcd.0). Parents belong to their child and are not unreferenced.
std::optional<std::string> controller_driver(udev_device* device) {
  udev_device* above = udev_device_get_parent(device);
  while (above != nullptr) {
    const char* subsystem = udev_device_get_subsystem(above);
    if (subsystem == nullptr || std::string_view(subsystem) != "usb") return text(udev_device_get_driver(above));
    above = udev_device_get_parent(above);
  }
  return std::nullopt;
}

// A decimal attribute such as busnum ("3\n").
std::optional<unsigned> number_attribute(udev_device* device, const char* name) {
  const auto value = sysattr(device, name);
  if (!value) return std::nullopt;
  const std::string_view digits = platform::trim_space(*value);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return number;
}

// The interfaces of `device` with their drivers, in order of their names.
std::vector<UsbInterface> interfaces_of(udev* u, udev_device* device) {
  std::vector<UsbInterface> found;
  UdevPtr<udev_enumerate> interfaces(udev_enumerate_new(u));
  if (!interfaces) return found;
  udev_enumerate_add_match_parent(interfaces.get(), device);
  udev_enumerate_add_match_subsystem(interfaces.get(), "usb");
  udev_enumerate_add_match_property(interfaces.get(), "DEVTYPE", "usb_interface");
  if (udev_enumerate_scan_devices(interfaces.get()) < 0) return found;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(interfaces.get())) {
    UdevPtr<udev_device> interface(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!interface) continue;
    found.push_back({udev_device_get_sysname(interface.get()), text(udev_device_get_driver(interface.get()))});
  }
  std::sort(found.begin(), found.end(), [](const UsbInterface& a, const UsbInterface& b) { return a.name < b.name; });
  return found;
}

// The USB devices (not their interfaces) that libudev lists now.
std::expected<UdevPtr<udev_enumerate>, std::string> listed_usb_devices(udev* u) {
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(u));
  if (!enumerate) return std::unexpected("list USB devices: " + platform::os_error_text(errno));
  udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
  udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
  if (const int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) {
    return std::unexpected("list USB devices: " + platform::os_error_text(-rc));
  }
  return enumerate;
}

// Every USB device (root hubs too) for which `wanted` holds.
std::expected<std::vector<UsbSite>, std::string> usb_sites(const std::function<bool(const UsbSite&)>& wanted) {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::unexpected("libudev: " + platform::os_error_text(errno));
  auto enumerate = listed_usb_devices(u.get());
  if (!enumerate) return std::unexpected(enumerate.error());
  std::vector<UsbSite> sites;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate->get())) {
    UdevPtr<udev_device> device(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const auto vid = sysattr(device.get(), "idVendor");
    const auto pid = sysattr(device.get(), "idProduct");
    const auto bus = number_attribute(device.get(), "busnum");
    const auto number = number_attribute(device.get(), "devnum");
    const auto vid_value = vid ? parse_hex4(platform::trim_space(*vid)) : std::nullopt;
    const auto pid_value = pid ? parse_hex4(platform::trim_space(*pid)) : std::nullopt;
    if (!vid_value || !pid_value || !bus || !number) continue;
    UsbSite site{.vid = *vid_value, .pid = *pid_value, .bus = *bus, .device = *number, .serial = {},
                 .sys_name = udev_device_get_sysname(device.get()), .interfaces = {}};
    if (!wanted(site)) continue;
    if (auto serial = sysattr(device.get(), "serial")) site.serial = std::string(platform::trim_space(*serial));
    site.interfaces = interfaces_of(u.get(), device.get());
    sites.push_back(std::move(site));
  }
  return sites;
}

}  // namespace

std::expected<std::vector<UsbSite>, std::string> udev_usb_sites(std::uint16_t vid, std::uint16_t pid) {
  return usb_sites([&](const UsbSite& site) { return site.vid == vid && site.pid == pid; });
}

std::optional<UsbSite> udev_usb_site_at(unsigned bus, unsigned device) {
  auto sites = usb_sites([&](const UsbSite& site) { return site.bus == bus && site.device == device; });
  if (!sites || sites->empty()) return std::nullopt;
  return sites->front();
}

std::expected<std::vector<Device>, std::string> scan_udev_devices(const std::string& host_id) {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::unexpected("libudev: " + platform::os_error_text(errno));
  auto enumerate = listed_usb_devices(u.get());
  if (!enumerate) return std::unexpected(enumerate.error());
  std::vector<Device> devices;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate->get())) {
    // A device pulled out while the list is read is simply not there.
    UdevPtr<udev_device> device(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    UsbAttributes attributes;
    attributes.kernel_name = udev_device_get_sysname(device.get());
    attributes.id_vendor = sysattr(device.get(), "idVendor");
    attributes.id_product = sysattr(device.get(), "idProduct");
    attributes.product = sysattr(device.get(), "product");
    attributes.serial = sysattr(device.get(), "serial");
    attributes.device_class = sysattr(device.get(), "bDeviceClass");
    attributes.usbip_status = sysattr(device.get(), "usbip_status");
    attributes.controller_driver = controller_driver(device.get());
    if (attributes.device_class && attributes.device_class->starts_with("00")) {
      attributes.first_interface_class = first_interface_class(u.get(), device.get());
    }
    if (!attributes.product || attributes.product->find_first_not_of(" \n") == std::string::npos) {
      attributes.model_from_database = model_from_database(u.get(), device.get(), attributes);
    }
    if (auto record = usb_device_from_attributes(host_id, attributes)) {
      devices.push_back(std::move(*record));
    }
  }
  return devices;
}

bool has_usb_subsystem() { return ::access("/sys/bus/usb", F_OK) == 0; }

std::set<unsigned> imported_bus_numbers() {
  std::set<unsigned> buses;
  UdevPtr<udev> u(udev_new());
  if (!u) return buses;
  UdevPtr<udev_enumerate> roots(udev_enumerate_new(u.get()));
  if (!roots) return buses;
  udev_enumerate_add_match_subsystem(roots.get(), "usb");
  udev_enumerate_add_match_sysname(roots.get(), "usb*");
  if (udev_enumerate_scan_devices(roots.get()) < 0) return buses;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(roots.get())) {
    UdevPtr<udev_device> root(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!root || controller_driver(root.get()) != kImportingController) continue;
    // A root hub is named "usb" and its bus number.
    const std::string_view number = std::string_view(udev_device_get_sysname(root.get())).substr(3);
    unsigned bus = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), bus);
    if (error == std::errc() && end == number.data() + number.size() && !number.empty()) buses.insert(bus);
  }
  return buses;
}

std::optional<std::string> usb_device_driver(const std::string& bus_id) {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::nullopt;
  UdevPtr<udev_device> device(udev_device_new_from_subsystem_sysname(u.get(), "usb", bus_id.c_str()));
  if (!device) return std::nullopt;
  return text(udev_device_get_driver(device.get()));
}

struct UsbMonitor::State {
  UdevPtr<udev> u;
  UdevPtr<udev_monitor> monitor;
  std::string source;
};

UsbMonitor::UsbMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
UsbMonitor::UsbMonitor(UsbMonitor&&) noexcept = default;
UsbMonitor& UsbMonitor::operator=(UsbMonitor&&) noexcept = default;
UsbMonitor::~UsbMonitor() = default;

std::expected<UsbMonitor, std::string> UsbMonitor::open() {
  auto state = std::make_unique<State>();
  state->u.reset(udev_new());
  if (!state->u) return std::unexpected("libudev: " + platform::os_error_text(errno));
  // udev's own events come after its rules ran (names from the hardware
  // database included), but only where its daemon runs to send them.
  state->source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  state->monitor.reset(udev_monitor_new_from_netlink(state->u.get(), state->source.c_str()));
  if (!state->monitor) {
    return std::unexpected("USB hotplug monitor: " + platform::os_error_text(errno));
  }
  udev_monitor_filter_add_match_subsystem_devtype(state->monitor.get(), "usb", "usb_device");
  if (const int rc = udev_monitor_enable_receiving(state->monitor.get()); rc < 0) {
    return std::unexpected("USB hotplug monitor: " + platform::os_error_text(-rc));
  }
  return UsbMonitor(std::move(state));
}

int UsbMonitor::fd() const { return udev_monitor_get_fd(state_->monitor.get()); }

const std::string& UsbMonitor::source() const { return state_->source; }

bool UsbMonitor::drain() {
  bool usb = false;
  // Asked before every receive, so a socket that blocks cannot stop the loop.
  // Bounded: a flood of events is not read to its end before a rescan.
  pollfd waiting{.fd = fd(), .events = POLLIN, .revents = 0};
  for (int read = 0; read < 1000 && ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0; ++read) {
    UdevPtr<udev_device> device(udev_monitor_receive_device(state_->monitor.get()));
    if (!device) continue;  // filtered out, or not a device message
    const char* devtype = udev_device_get_devtype(device.get());
    usb = usb || devtype == nullptr || std::string_view(devtype) == "usb_device";
  }
  return usb;
}

}  // namespace tavrix::devices
