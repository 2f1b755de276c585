/*
 * Checks the functions that turn raw text a device reports into values the dashboard stores.
 * reported_name cleans and bounds a name, reported_serial keeps a serial only when it can be used
 * unchanged, and is_bus_port_path accepts only the bus-port form. Each test runs a table of raw
 * inputs against the expected result.
 */
#include "devices/reported_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::devices {
namespace {

TEST(ReportedName, WhateverADeviceSaysBecomesANameTheDashboardTakes) {
  // 300 bytes of ASCII: the name keeps exactly 256 of them, because a cut between single-byte
  // characters needs no adjustment.
  const std::string long_ascii(300, 'a');
  // 255 ASCII bytes and then a two-byte character: it cannot be split.
  const std::string split_at_limit = std::string(255, 'b') + "\xc3\xa9" + "tail";
  const struct {
    std::string raw;
    std::string name;
  } cases[] = {
      {"RP2 Boot\n", "RP2 Boot"},  // sysfs values end in a newline
      {"  Pico \t", "Pico"},
      {"Caf\xc3\xa9 \xe2\x86\x92", "Caf\xc3\xa9 \xe2\x86\x92"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
      {"line\nbreak\x1b[31m", "line break [31m"},
      {"del\x7f" "c1\xc2\x85" "end", "del c1 end"},
      {"\n\t \x01", ""},
      {long_ascii, std::string(256, 'a')},
      {split_at_limit, std::string(255, 'b')},
  };
  // Invalid bytes become the replacement character, line breaks and other controls become spaces,
  // and surrounding whitespace is trimmed; a name of only controls and whitespace ends up empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    const std::string name = reported_name(c.raw);
    EXPECT_EQ(name, c.name);
    // Checked for every case, so the size bound holds apart from the expected strings.
    EXPECT_LE(name.size(), kReportedNameMax);
  }
}

// A serial is kept whole or dropped, never altered: only surrounding whitespace is trimmed, 126
// characters pass and 127 give nullopt, and so do empty, non-ASCII or tab-containing values.
TEST(ReportedSerial, AChangedSerialWouldNameAnotherDeviceSoItIsLeftOut) {
  const struct {
    std::string raw;
    std::optional<std::string> serial;
  } cases[] = {
      {"E660C0D1C7332A28\n", "E660C0D1C7332A28"},
      {" 0001 ", "0001"},
      {"SN 42", "SN 42"},
      {std::string(126, '7'), std::string(126, '7')},
      {std::string(127, '7'), std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"tab\there", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(reported_serial(c.raw), c.serial);
  }
}

TEST(BusPortPath, OnlyTheFormTheUsbipToolsTake) {
  for (const char* good : {"1-1", "2-4", "1-1.4", "999-999.999", "1-1.2.3.4.5.6.7"}) {
    EXPECT_TRUE(is_bus_port_path(good)) << good;
  }
  // Rejected: leading zeros, a zero bus or port, more than three digits, eight port levels, empty
  // levels, an interface suffix, and any text or whitespace around the path.
  for (const char* bad : {"", "usb1", "1-", "-1", "0-1", "1-0", "01-1", "1000-1", "1-1.2.3.4.5.6.7.8", "1-1.",
                          "1-1..2", "1-1:1.0", "2-4; reboot", " 2-4", "2-4\n"}) {
    EXPECT_FALSE(is_bus_port_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrix::devices
