#include "devices/usbip_port.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

TEST(UsbipPort, EachPortWithTheDeviceItImported) {
  // As usbip port prints them: names from usb.ids where it has them, the
  // ids in brackets always; ports not in use are not listed.
  const std::string listing =
      "Imported USB devices\n"
      "====================\n"
      "Port 00: <Port in Use> at Full Speed(12Mbps)\n"
      "       Raspberry Pi : RP2 Boot (2e8a:0003)\n"
      "       3-1 -> usbip://127.0.0.1:3240/2-4\n"
      "           -> remote bus/dev 002/004\n"
      "Port 09: <Port in Use> at High Speed(480Mbps)\n"
      "       unknown vendor : unknown product (0483:374B)\n"
      "       4-1 -> usbip://laptop:40123/2-1\n"
      "           -> remote bus/dev 002/002\n";
  EXPECT_EQ(parse_usbip_port(listing),
            (std::vector<ImportedPort>{
                {.port = 0, .vid = 0x2E8A, .pid = 0x0003, .remote_host = "127.0.0.1", .remote_bus_id = "2-4", .remote_port = 3240},
                {.port = 9, .vid = 0x0483, .pid = 0x374B, .remote_host = "laptop", .remote_bus_id = "2-1", .remote_port = 40123}}));
}

TEST(UsbipPort, TwoBoardsOfOneKindDifferInWhereTheyCameFrom) {
  const std::string listing =
      "Imported USB devices\n"
      "====================\n"
      "Port 00: <Port in Use> at Full Speed(12Mbps)\n"
      "       Raspberry Pi : RP2040 (2e8a:0003)\n"
      "       3-1 -> usbip://laptop:3240/2-4\n"
      "           -> remote bus/dev 002/004\n"
      "Port 01: <Port in Use> at Full Speed(12Mbps)\n"
      "       Raspberry Pi : RP2040 (2e8a:0003)\n"
      "       3-2 -> usbip://[fe80::1%eth0]:3240/1-1.2\n"
      "           -> remote bus/dev 001/007\n"
      "Port 02: <Port in Use> at Full Speed(12Mbps)\n"
      "       Raspberry Pi : RP2040 (2e8a:0003)\n"
      "       3-3 -> usbip://[::1]:3240/2-4\n"
      "           -> remote bus/dev 002/004\n";
  EXPECT_EQ(parse_usbip_port(listing),
            (std::vector<ImportedPort>{
                {.port = 0, .vid = 0x2E8A, .pid = 0x0003, .remote_host = "laptop", .remote_bus_id = "2-4", .remote_port = 3240},
                {.port = 1, .vid = 0x2E8A, .pid = 0x0003, .remote_host = "fe80::1%eth0", .remote_bus_id = "1-1.2", .remote_port = 3240},
                {.port = 2, .vid = 0x2E8A, .pid = 0x0003, .remote_host = "::1", .remote_bus_id = "2-4", .remote_port = 3240}}));
}

TEST(UsbipPort, AnOriginLineOfAnotherShapeLeavesThePortWithoutOne) {
  const std::string port = "Port 00: <Port in Use> at Full Speed(12Mbps)\n  a (2e8a:0003)\n";
  const std::pair<std::string, ImportedPort> cases[] = {
      {"  3-1 -> usbip://127.0.0.1:3240/2-4\r\n", {.remote_host = "127.0.0.1", .remote_bus_id = "2-4", .remote_port = 3240}},
      {"  3-1 -> usbip://127.0.0.1/2-4\n", {}},           // no port
      {"  3-1 -> usbip://127.0.0.1:3240\n", {}},          // no bus id
      {"  3-1 -> usbip://127.0.0.1:3240/\n", {}},
      {"  3-1 -> usbip://:3240/2-4\n", {}},               // no host
      {"  3-1 -> usbip://[::1/2-4\n", {}},                 // an unclosed bracket
      {"  3-1 -> usbip://[::1]3240/2-4\n", {}},
      {"  3-1 -> usbip://laptop:32a0/2-4\n", {}},
      {"  3-1 -> usbip://127.0.0.1:41234/2-4\n", {.remote_host = "127.0.0.1", .remote_bus_id = "2-4", .remote_port = 41234}},
      {"  3-1 -> usbip://laptop:324000/2-4\n", {}},
      {"  3-1 -> usbip://laptop:3240/2-4 x\n", {}},
      {"  3-1 -> http://laptop:3240/2-4\n", {}},
      // Only the port's own line after its device line counts.
      {"Port 01: <Port in Use>\n  3-1 -> usbip://laptop:3240/2-4\n", {}},
  };
  for (const auto& [line, origin] : cases) {
    SCOPED_TRACE(line);
    const auto ports = parse_usbip_port(port + line);
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0].port, 0u);
    EXPECT_EQ(ports[0].remote_host, origin.remote_host);
    EXPECT_EQ(ports[0].remote_bus_id, origin.remote_bus_id);
    EXPECT_EQ(ports[0].remote_port, origin.remote_port);
  }
}

TEST(UsbipPort, WhatIsNotAPortAndItsDeviceIsPassedOver) {
  const std::pair<std::string, std::vector<ImportedPort>> cases[] = {
      {"", {}},
      {"Imported USB devices\n====================\n", {}},  // nothing imported
      // A device line needs a port line before it, and a port one device line.
      {"       Raspberry Pi : RP2 Boot (2e8a:0003)\n", {}},
      {"Port 01: <Port in Use> at Full Speed(12Mbps)\n  a (2e8a:0003)\n  b (0483:374b)\n",
       {{.port = 1, .vid = 0x2E8A, .pid = 0x0003}}},
      {"Port xx: <Port in Use>\n  a (2e8a:0003)\n", {}},
      {"Port 02 <Port in Use>\n  a (2e8a:0003)\n", {}},
      {"Port 02: <Port in Use>\n  a (2e8a:00g3)\n  b (2e8a:0003) trailing\n  c (2e8a0003)\n", {}},
      // Windows line ends and a port without its device lines.
      {"Port 03: <Port in Use>\r\nPort 04: <Port in Use>\r\n  a (1a86:7523)\r\n",
       {{.port = 4, .vid = 0x1A86, .pid = 0x7523}}},
  };
  for (const auto& [listing, ports] : cases) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(parse_usbip_port(listing), ports);
  }
}

}  // namespace
}  // namespace tavrix::devices
