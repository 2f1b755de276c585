#include "devices/usb_attributes.hpp"

#include "devices/catalogue.hpp"
#include "devices/reported_text.hpp"
#include "devices/reports.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tavrix::devices {

namespace {


// One to `digits` hexadecimal digits, surrounding whitespace ignored.
std::optional<std::uint32_t> read_hex(const std::optional<std::string>& raw, std::size_t digits) {
  if (!raw) return std::nullopt;
  const std::string_view text = platform::trim_space(*raw);
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<std::uint8_t> read_class(const std::optional<std::string>& raw) {
  const auto value = read_hex(raw, 2);
  return value ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*value)) : std::nullopt;
}

}  // namespace

std::string usb_class_name(std::optional<std::uint8_t> device_class, std::optional<std::uint8_t> first_interface_class) {
  // Class 00 means "see the interfaces": the first one says what the device is.
  const std::optional<std::uint8_t> code = device_class == 0x00 ? first_interface_class : device_class;
  if (!code) return "USB device";
  switch (*code) {
    case 0x01: return "Audio";
    case 0x02:
    case 0x0A: return "CDC serial";
    case 0x03: return "HID";
    case 0x06: return "Image";
    case 0x07: return "Printer";
    case 0x08: return "Mass storage";
    case 0x09: return "Hub";
    case 0x0B: return "Smart card";
    case 0x0E: return "Video";
    case 0xE0: return "Wireless";
    case 0xEF: return "Miscellaneous";
    case 0xFE: return "Application specific";
    case 0xFF: return "Vendor specific";
    default: return "USB device";
  }
}

std::optional<Device> usb_device_from_attributes(const std::string& host_id, const UsbAttributes& attributes) {
  const auto vid = read_hex(attributes.id_vendor, 4);
  const auto pid = read_hex(attributes.id_product, 4);
  if (!vid || !pid || *vid == 0x1D6B) {
    return std::nullopt;
  }
  if (attributes.controller_driver && platform::trim_space(*attributes.controller_driver) == kImportingController) {
    return std::nullopt;
  }
  std::string name = reported_name(attributes.product.value_or(""));
  if (name.empty()) name = reported_name(attributes.model_from_database.value_or(""));
  if (name.empty()) {
    name = fmt::format("{}:{} device", hex4_upper(static_cast<std::uint16_t>(*vid)),
                       hex4_upper(static_cast<std::uint16_t>(*pid)));
  }
  std::optional<std::string> bus_id;
  if (is_bus_port_path(attributes.kernel_name)) bus_id = attributes.kernel_name;
  Device device = make_device(
      host_id, static_cast<std::uint16_t>(*vid), static_cast<std::uint16_t>(*pid), std::move(name),
      attributes.serial ? reported_serial(*attributes.serial) : std::nullopt,
      usb_class_name(read_class(attributes.device_class), read_class(attributes.first_interface_class)),
      std::move(bus_id), std::nullopt);
  // usbip-host's states: 1 available, 2 in use by a client, 3 an error.
  device.attached = attributes.usbip_status && platform::trim_space(*attributes.usbip_status) == "2";
  return device;
}

}  // namespace tavrix::devices
