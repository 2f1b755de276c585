#include "devices/usb_attributes.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

TEST(UsbClassName, ShortNamesOfTheClassCodes) {
  const struct {
    std::optional<std::uint8_t> device_class;
    std::optional<std::uint8_t> first_interface;
    const char* name;
  } cases[] = {
      {0x01, std::nullopt, "Audio"},        {0x02, std::nullopt, "CDC serial"},
      {0x0A, std::nullopt, "CDC serial"},   {0x03, std::nullopt, "HID"},
      {0x06, std::nullopt, "Image"},        {0x07, std::nullopt, "Printer"},
      {0x08, std::nullopt, "Mass storage"}, {0x09, std::nullopt, "Hub"},
      {0x0B, std::nullopt, "Smart card"},   {0x0E, std::nullopt, "Video"},
      {0xE0, std::nullopt, "Wireless"},     {0xEF, std::nullopt, "Miscellaneous"},
      {0xFE, std::nullopt, "Application specific"},
      {0xFF, std::nullopt, "Vendor specific"},
      {0x05, std::nullopt, "USB device"},  // Physical: no short name
      {0x10, std::nullopt, "USB device"},
      // Class 00: the first interface says what the device is.
      {0x00, 0x08, "Mass storage"},
      {0x00, 0x02, "CDC serial"},
      {0x00, 0x00, "USB device"},
      {0x00, std::nullopt, "USB device"},
      {std::nullopt, 0x08, "USB device"},  // interfaces count only for class 00
      {0xFF, 0x08, "Vendor specific"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << (c.device_class ? int(*c.device_class) : -1) << " interface "
                                    << (c.first_interface ? int(*c.first_interface) : -1));
    EXPECT_EQ(usb_class_name(c.device_class, c.first_interface), c.name);
  }
}

// A device as sysfs shows it: every value ends in the kernel's newline.
UsbAttributes pico() {
  return {.kernel_name = "1-1.3",
          .id_vendor = "2e8a\n",
          .id_product = "0003\n",
          .product = "RP2 Boot\n",
          .model_from_database = std::nullopt,
          .serial = "E660C0D1C7332A28\n",
          .device_class = "00\n",
          .first_interface_class = "08\n"};
}

TEST(UsbDeviceFromAttributes, TheRecordOfADeviceOnTheReportingHost) {
  auto device = usb_device_from_attributes("workcell-rpi-001", pico());
  ASSERT_TRUE(device.has_value());
  Device expected{.id = "workcell-rpi-001:2e8a:0003",
                  .name = "RP2 Boot",
                  .vid = 0x2E8A,
                  .pid = 0x0003,
                  .serial = "E660C0D1C7332A28",
                  .device_class = "Mass storage",
                  .bus_id = "1-1.3",
                  .source_id = "workcell-rpi-001",
                  .source_label = "Workcell rpi-001",
                  .location = "cloud",
                  .mounted_on = std::nullopt,
                  .demo = false};
  EXPECT_EQ(*device, expected);
}

TEST(UsbDeviceFromAttributes, MissingAndOddValues) {
  struct Case {
    const char* what;
    UsbAttributes attributes;
    std::optional<std::string> name;  // nullopt: no device
    std::optional<std::string> serial = std::nullopt;
    std::optional<std::string> bus_id = "1-1.3";
  };
  auto with = [](auto change) {
    UsbAttributes a = pico();
    change(a);
    return a;
  };
  const Case cases[] = {
      {"no product: the hardware database's name",
       with([](UsbAttributes& a) { a.product.reset(); a.model_from_database = "RP2040 Boot\n"; }), "RP2040 Boot",
       "E660C0D1C7332A28"},
      {"a blank product counts as none",
       with([](UsbAttributes& a) { a.product = " \n"; a.model_from_database = "RP2040 Boot"; }), "RP2040 Boot",
       "E660C0D1C7332A28"},
      {"neither: the ids", with([](UsbAttributes& a) { a.product.reset(); a.serial.reset(); }), "2E8A:0003 device"},
      {"a serial of spaces is none", with([](UsbAttributes& a) { a.serial = "  \n"; }), "RP2 Boot"},
      {"a root hub's kernel name is no bus-port path",
       with([](UsbAttributes& a) { a.kernel_name = "usb3"; a.id_vendor = "05e3"; }), "RP2 Boot", "E660C0D1C7332A28",
       std::nullopt},
      {"upper-case ids", with([](UsbAttributes& a) { a.id_vendor = "2E8A"; }), "RP2 Boot", "E660C0D1C7332A28"},
      {"root hubs are left out", with([](UsbAttributes& a) { a.id_vendor = "1d6b\n"; }), std::nullopt},
      {"no vendor id", with([](UsbAttributes& a) { a.id_vendor.reset(); }), std::nullopt},
      {"a vendor id that is not hexadecimal", with([](UsbAttributes& a) { a.id_vendor = "2g8a"; }), std::nullopt},
      {"a product id of five digits", with([](UsbAttributes& a) { a.id_product = "10003"; }), std::nullopt},
      // Imported over USB/IP: the exporting host's agent reports it.
      {"a device on the vhci_hcd controller", with([](UsbAttributes& a) { a.controller_driver = "vhci_hcd"; }),
       std::nullopt},
      {"a device on another controller", with([](UsbAttributes& a) { a.controller_driver = "xhci_hcd"; }),
       "RP2 Boot", "E660C0D1C7332A28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = usb_device_from_attributes("workcell-rpi-001", c.attributes);
    ASSERT_EQ(device.has_value(), c.name.has_value());
    if (!device) continue;
    EXPECT_EQ(device->name, *c.name);
    EXPECT_EQ(device->serial, c.serial);
    EXPECT_EQ(device->bus_id, c.bus_id);
  }
}

TEST(UsbDeviceFromAttributes, AttachedWhileUsbipHostSaysAClientUsesIt) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},  // not bound to usbip-host
      {"1\n", false},         // exported, waiting for a client
      {"2\n", true},          // in use by a client
      {"3\n", false},         // an error
      {"", false},
  };
  for (const auto& [status, attached] : cases) {
    SCOPED_TRACE(status.value_or("(none)"));
    UsbAttributes attributes = pico();
    attributes.usbip_status = status;
    const auto device = usb_device_from_attributes("workcell-rpi-001", attributes);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->attached, attached);
    EXPECT_EQ(device->mounted_on, std::nullopt);
  }
}

}  // namespace
}  // namespace tavrix::devices
