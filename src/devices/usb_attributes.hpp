#pragma once
// The device record that a USB device's sysfs attributes describe, as the
// udev source of an agent reads them.

#include "devices/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::devices {

// The driver of the virtual host controller on which a USB/IP client shows
// the devices it imported.
inline constexpr std::string_view kImportingController = "vhci_hcd";

// What sysfs and udev say of one USB device, as raw text: values may end in
// the newline the kernel writes, and any of them may be missing.
struct UsbAttributes {
  std::string kernel_name;  // "1-1.4", the bus-port path the USB/IP tools use
  std::optional<std::string> id_vendor;
  std::optional<std::string> id_product;
  std::optional<std::string> product;
  std::optional<std::string> model_from_database;  // udev's ID_MODEL_FROM_DATABASE
  std::optional<std::string> serial;
  std::optional<std::string> device_class;           // bDeviceClass, two hex digits
  std::optional<std::string> first_interface_class;  // bInterfaceClass of interface 0
  std::optional<std::string> usbip_status;           // usbip-host's state of an exported device; 2 is in use
  std::optional<std::string> controller_driver;      // the driver of the host controller the device hangs on
};

// The short name of a USB class ("CDC serial", "HID", "USB device" for codes
// without one); class 00 takes its name from the first interface's class.
std::string usb_class_name(std::optional<std::uint8_t> device_class, std::optional<std::uint8_t> first_interface_class);

// The device of `host_id` that `attributes` describe; nothing for a root hub
// (vendor 1d6b), for vendor or product ids that are not hexadecimal numbers,
// and for a device imported over USB/IP (on the vhci_hcd controller), whose
// row is the exporting host's. Attached when usbip-host says it is in use.
std::optional<Device> usb_device_from_attributes(const std::string& host_id, const UsbAttributes& attributes);

}  // namespace tavrix::devices
