/*
 * Checks distinguish_ids, which gives equal devices on one host ids of their own, and
 * bus_id_before, which orders bus ids. In a group of equal devices the first keeps the plain id;
 * each of the others gets '@' followed by its bus id, else its serial, else its place in the group
 * counted from 1.
 */
#include "devices/catalogue.hpp"
#include "devices/device_ids.hpp"
#include "devices/reports.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrix::devices {
namespace {

// Only pid, bus id and serial vary between cases; the host and the vendor stay fixed.
Device board(std::uint16_t pid, std::optional<std::string> bus, std::optional<std::string> serial = std::nullopt) {
  return make_device("workcell-rpi-001", 0x1a86, pid, "board", std::move(serial), "USB device", std::move(bus),
                         std::nullopt);
}

// distinguish_ids rewrites ids in place, so the vector is taken by value; the ids come back in
// input order.
std::vector<std::string> ids_of(std::vector<Device> devices) {
  distinguish_ids(devices);
  std::vector<std::string> ids;
  for (const Device& d : devices) ids.push_back(d.id);
  return ids;
}

// When a serial is already taken, as with three devices that all have serial S, the third falls
// back to its place, '@3'.
TEST(DeviceIds, EqualDevicesOfOneHostGetIdsOfTheirOwn) {
  const std::string base = "workcell-rpi-001:1a86:7523";
  const struct {
    const char* name;
    std::vector<Device> devices;
    std::vector<std::string> ids;
  } cases[] = {
      {"single devices keep theirs",
       {board(0x7523, "1-2"), board(0x7524, "1-3")},
       {base, "workcell-rpi-001:1a86:7524"}},
      {"the first by bus number keeps the plain id",
       {board(0x7523, "1-10"), board(0x7523, "1-9"), board(0x7523, "1-2.1")},
       {base + "@1-10", base + "@1-9", base}},
      {"without a bus id, the serial",
       {board(0x7523, std::nullopt, "A"), board(0x7523, std::nullopt, "B")},
       {base, base + "@B"}},
      {"a device with a bus id comes first",
       {board(0x7523, std::nullopt, "A"), board(0x7523, "2-1")},
       {base + "@A", base}},
      {"with neither, the place in the group",
       {board(0x7523, std::nullopt), board(0x7523, std::nullopt), board(0x7523, std::nullopt)},
       {base, base + "@2", base + "@3"}},
      {"two with one serial still differ",
       {board(0x7523, std::nullopt, "S"), board(0x7523, std::nullopt, "S"), board(0x7523, std::nullopt, "S")},
       {base, base + "@S", base + "@3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(c.devices), c.ids);
  }
}

// Bus ids compare number by number, so 1-2 comes before 1-10 and before its own child port 1-2.1.
TEST(DeviceIds, BusIdsSortByTheirNumbers) {
  EXPECT_TRUE(bus_id_before("1-2", "1-10"));
  EXPECT_TRUE(bus_id_before("1-2", "1-2.1"));
  EXPECT_TRUE(bus_id_before("1-9.4", "2-1"));
  EXPECT_FALSE(bus_id_before("1-10", "1-10"));
}

}  // namespace
}  // namespace tavrix::devices
