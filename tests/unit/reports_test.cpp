/*
 * Checks read_report, which validates a host's JSON report of its USB devices and turns it into
 * device records, and report_to_json, which writes a report back as JSON. Each test starts from
 * valid_body(), either as is or after one change to it. A rule table pairs each change with the
 * exact error text, which names the JSON path of the member that breaks a rule and echoes its
 * value. reporting_host_ids gives the hosts whose host_id read_report accepts.
 */
#include "devices/reports.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrix::devices {
namespace {

// A report of three devices of the laptop, the last one without serial, bus
// id or mount, as an agent sends it.
Json valid_body() {
  // Each call parses afresh, so a change made by one case cannot reach the next. The third device
  // has vid 0 and pid 65535, the two ends of the accepted range.
  return Json::parse(R"({
    "host_id": "laptop", "interval_ms": 5000,
    "devices": [
      {"vid": 11914, "pid": 3, "name": "RP2 Boot", "serial": "E660C0D1C7332A28", "class": "Mass storage",
       "bus_id": "2-4", "mounted_on": "laptop-wsl2"},
      {"vid": 1155, "pid": 14155, "name": "STM32 STLink", "serial": "066BFF495054", "class": "Vendor specific",
       "bus_id": "1-1.4.2", "mounted_on": null},
      {"vid": 0, "pid": 65535, "name": "Gerät", "serial": null, "class": "USB device", "bus_id": null,
       "mounted_on": null}
    ]})");
}

TEST(ReadReport, AValidReportBecomesDeviceRecordsOfItsHost) {
  Json body = valid_body();
  body["agent_version"] = "9";          // unknown members are ignored,
  body["devices"][0]["speed"] = "480";  // at every level
  // read_report returns an expected: a value holding the report, or an error string.
  auto report = read_report(body);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->host_id, "laptop");
  EXPECT_EQ(report->interval_ms, 5000u);
  ASSERT_EQ(report->devices.size(), 3u);
  const Device& rp2040 = report->devices[0];
  // The id joins the host id with vid and pid as four lowercase hex digits each: vid 11914 is
  // 0x2e8a and pid 3 is 0x0003, giving laptop:2e8a:0003.
  EXPECT_EQ(rp2040.id, "laptop:2e8a:0003");
  EXPECT_EQ(rp2040.name, "RP2 Boot");
  EXPECT_EQ(rp2040.serial, "E660C0D1C7332A28");
  EXPECT_EQ(rp2040.device_class, "Mass storage");
  EXPECT_EQ(rp2040.bus_id, "2-4");
  EXPECT_EQ(rp2040.mounted_on, "laptop-wsl2");
  // source_id, source_label and location are not members of the body, so read_report fills them in
  // from the host id; demo is false for reported devices.
  EXPECT_EQ(rp2040.source_id, "laptop");
  EXPECT_EQ(rp2040.source_label, "Pelloran's laptop (Windows)");
  EXPECT_EQ(rp2040.location, "local");
  EXPECT_FALSE(rp2040.demo);
  // vid 0 and pid 65535 give 0000:ffff, so the zero padding and the lowercase hold at both ends of
  // the range.
  EXPECT_EQ(report->devices[2].id, "laptop:0000:ffff");
  EXPECT_EQ(report->devices[2].serial, std::nullopt);
  EXPECT_EQ(report->devices[2].bus_id, std::nullopt);
  // What today's agents send comes back unchanged; an agent from before
  // executes and attached existed is read as neither.
  EXPECT_FALSE(report->executes);
  EXPECT_FALSE(rp2040.attached);
  // Written back, the report equals the body with executes and every device's attached added as
  // false; agent_version and speed, which were ignored on reading, do not come back.
  Json full = valid_body();
  full["executes"] = false;
  for (Json& d : full["devices"]) d["attached"] = false;
  EXPECT_EQ(report_to_json(*report), full);
  // With both set to true they survive a round trip unchanged, so read_report takes them from the
  // body rather than defaulting them.
  full["executes"] = true;
  full["devices"][1]["attached"] = true;
  auto executing = read_report(full);
  ASSERT_TRUE(executing) << executing.error();
  EXPECT_TRUE(executing->executes);
  EXPECT_TRUE(executing->devices[1].attached);
  EXPECT_EQ(report_to_json(*executing), full);
}

TEST(ReadReport, TheHostsThatMayReportAreTheCatalogueButThisContainer) {
  // The list and its order are fixed. this-container is not among the hosts that may report,
  // although it is accepted as a mounted_on value.
  EXPECT_EQ(reporting_host_ids(),
            (std::vector<std::string>{"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}));
}

// One rule of the table: change edits a fresh valid_body(), and error is the whole expected
// message, or nullptr when the changed report must still be accepted.
struct Case {
  const char* rule;
  std::function<void(Json&)> change;  // applied to valid_body()
  const char* error;                  // nullptr: the report is accepted
};

// Ends every host_id error, in the same order as reporting_host_ids().
const std::string kHosts = "(laptop, laptop-wsl2, azure-vm, azure-wsl2, workcell-rpi-001)";
// Returns a reference, so a case edits the device inside the body and not a copy.
Json& dev(Json& body, int i) { return body["devices"][i]; }

TEST(ReadReport, EveryRuleNamesTheMemberThatBreaksIt) {
  const std::string long_name(257, 'n');
  // Built before the table because the table keeps only c_str() pointers, so these strings must
  // outlive the loop below.
  const std::string cases_host_unknown = "host_id: \"nas\" is not a host that may report " + kHosts;
  const std::string cases_host_self = "host_id: \"this-container\" is not a host that may report " + kHosts;
  const std::string cases_host_type = "host_id: 7 is not a host that may report " + kHosts;
  // Values appear in messages as JSON: strings quoted with escapes, 1e6 as 1000000.0, and a long
  // value cut and ended with an ellipsis. Limits are counted in bytes for name and class and in
  // characters for serial; a name of up to 256 bytes is accepted, as much as reported_name keeps.
  // The last case shows that interval_ms is reported before the empty name of devices[0], so only
  // the first failure is named.
  const Case cases[] = {
      {"not an object", [](Json& b) { b = Json::array(); }, "report: [] is not a JSON object"},
      {"empty body", [](Json& b) { b = nullptr; }, "report: null is not a JSON object"},
      {"host_id missing", [](Json& b) { b.erase("host_id"); }, "host_id: missing"},
      {"host_id unknown", [](Json& b) { b["host_id"] = "nas"; }, cases_host_unknown.c_str()},
      {"host_id this container", [](Json& b) { b["host_id"] = "this-container"; }, cases_host_self.c_str()},
      {"host_id not text", [](Json& b) { b["host_id"] = 7; }, cases_host_type.c_str()},
      {"interval missing", [](Json& b) { b.erase("interval_ms"); }, "interval_ms: missing"},
      {"interval too short", [](Json& b) { b["interval_ms"] = 999; },
       "interval_ms: 999 is not an integer from 1000 to 60000"},
      {"interval too long", [](Json& b) { b["interval_ms"] = 60001; },
       "interval_ms: 60001 is not an integer from 1000 to 60000"},
      {"interval negative", [](Json& b) { b["interval_ms"] = -5000; },
       "interval_ms: -5000 is not an integer from 1000 to 60000"},
      {"interval fraction", [](Json& b) { b["interval_ms"] = 5000.5; },
       "interval_ms: 5000.5 is not an integer from 1000 to 60000"},
      {"interval text", [](Json& b) { b["interval_ms"] = "5000"; },
       "interval_ms: \"5000\" is not an integer from 1000 to 60000"},
      {"interval bounds", [](Json& b) { b["interval_ms"] = 60000; }, nullptr},
      {"devices missing", [](Json& b) { b.erase("devices"); }, "devices: missing"},
      {"devices not a list", [](Json& b) { b["devices"] = Json::object(); }, "devices: {} is not an array"},
      {"too many devices", [](Json& b) { b["devices"] = Json::array(); for (int i = 0; i < 257; ++i) b["devices"].push_back(valid_body()["devices"][1]); },
       "devices: 257 devices, at most 256 may be reported"},
      {"256 devices", [](Json& b) { b["devices"] = Json::array(); for (int i = 0; i < 256; ++i) b["devices"].push_back(valid_body()["devices"][1]); },
       nullptr},
      {"no devices", [](Json& b) { b["devices"] = Json::array(); }, nullptr},
      {"device not an object", [](Json& b) { dev(b, 1) = "STLink"; }, "devices[1]: \"STLink\" is not an object"},
      {"vid missing", [](Json& b) { dev(b, 0).erase("vid"); }, "devices[0].vid: missing"},
      {"vid too large", [](Json& b) { dev(b, 0)["vid"] = 65536; },
       "devices[0].vid: 65536 is not an integer from 0 to 65535"},
      {"vid negative", [](Json& b) { dev(b, 0)["vid"] = -1; },
       "devices[0].vid: -1 is not an integer from 0 to 65535"},
      {"vid as hex text", [](Json& b) { dev(b, 0)["vid"] = "2e8a"; },
       "devices[0].vid: \"2e8a\" is not an integer from 0 to 65535"},
      {"pid too large", [](Json& b) { dev(b, 2)["pid"] = 1e6; },
       "devices[2].pid: 1000000.0 is not an integer from 0 to 65535"},
      {"name missing", [](Json& b) { dev(b, 1).erase("name"); }, "devices[1].name: missing"},
      {"name empty", [](Json& b) { dev(b, 1)["name"] = ""; }, "devices[1].name: empty"},
      {"name too long", [&](Json& b) { dev(b, 1)["name"] = long_name; },
       "devices[1].name: 257 bytes, at most 256 may be sent"},
      {"name longest", [&](Json& b) { dev(b, 1)["name"] = long_name.substr(1); }, nullptr},
      {"name null", [](Json& b) { dev(b, 1)["name"] = nullptr; }, "devices[1].name: null is not a string"},
      {"name with a newline", [](Json& b) { dev(b, 1)["name"] = "ST\nLink"; },
       "devices[1].name: \"ST\\nLink\" contains a control character"},
      {"name with a C1 control", [](Json& b) { dev(b, 1)["name"] = "ST\u0085Link"; },
       "devices[1].name: \"ST\\u0085Link\" contains a control character"},
      {"name with an escape", [](Json& b) { dev(b, 1)["name"] = "\x1b[31mred"; },
       "devices[1].name: \"\\u001b[31mred\" contains a control character"},
      {"name not UTF-8", [](Json& b) { dev(b, 1)["name"] = "\xff\xfe"; }, "devices[1].name: not valid UTF-8"},
      {"serial missing", [](Json& b) { dev(b, 0).erase("serial"); }, "devices[0].serial: missing"},
      {"serial empty", [](Json& b) { dev(b, 0)["serial"] = ""; },
       "devices[0].serial: empty (null stands for no serial)"},
      {"serial too long", [](Json& b) { dev(b, 0)["serial"] = std::string(127, 'S'); },
       "devices[0].serial: 127 characters, at most 126 may be sent"},
      {"serial longest", [](Json& b) { dev(b, 0)["serial"] = std::string(126, 'S'); }, nullptr},
      {"serial not ASCII", [](Json& b) { dev(b, 0)["serial"] = "Seri\u00e9"; },
       "devices[0].serial: \"Seri\u00e9\" is not printable ASCII"},
      {"serial with a tab", [](Json& b) { dev(b, 0)["serial"] = "A\tB"; },
       "devices[0].serial: \"A\\tB\" is not printable ASCII"},
      {"serial a number", [](Json& b) { dev(b, 0)["serial"] = 1234; },
       "devices[0].serial: 1234 is not a string or null"},
      {"class missing", [](Json& b) { dev(b, 2).erase("class"); }, "devices[2].class: missing"},
      {"class empty", [](Json& b) { dev(b, 2)["class"] = ""; }, "devices[2].class: empty"},
      {"class too long", [](Json& b) { dev(b, 2)["class"] = std::string(65, 'c'); },
       "devices[2].class: 65 bytes, at most 64 may be sent"},
      {"class with a DEL", [](Json& b) { dev(b, 2)["class"] = "HID\x7f"; },
       "devices[2].class: \"HID\\u007f\" contains a control character"},
      {"bus_id missing", [](Json& b) { dev(b, 2).erase("bus_id"); }, "devices[2].bus_id: missing"},
      {"bus_id with a command", [](Json& b) { dev(b, 2)["bus_id"] = "2-4; reboot"; },
       "devices[2].bus_id: \"2-4; reboot\" is not a USB bus-port path"},
      {"bus_id bus zero", [](Json& b) { dev(b, 2)["bus_id"] = "0-1"; },
       "devices[2].bus_id: \"0-1\" is not a USB bus-port path"},
      {"bus_id leading zero", [](Json& b) { dev(b, 2)["bus_id"] = "1-01"; },
       "devices[2].bus_id: \"1-01\" is not a USB bus-port path"},
      {"bus_id four digits", [](Json& b) { dev(b, 2)["bus_id"] = "1000-1"; },
       "devices[2].bus_id: \"1000-1\" is not a USB bus-port path"},
      {"bus_id trailing dot", [](Json& b) { dev(b, 2)["bus_id"] = "1-1."; },
       "devices[2].bus_id: \"1-1.\" is not a USB bus-port path"},
      {"bus_id no port", [](Json& b) { dev(b, 2)["bus_id"] = "1-"; },
       "devices[2].bus_id: \"1-\" is not a USB bus-port path"},
      {"bus_id eight ports", [](Json& b) { dev(b, 2)["bus_id"] = "1-1.2.3.4.5.6.7.8"; },
       "devices[2].bus_id: \"1-1.2.3.4.5.6.7.8\" is not a USB bus-port path"},
      {"bus_id seven ports", [](Json& b) { dev(b, 2)["bus_id"] = "999-999.2.3.4.5.6.7"; }, nullptr},
      {"bus_id a number", [](Json& b) { dev(b, 2)["bus_id"] = 24; },
       "devices[2].bus_id: 24 is not a USB bus-port path"},
      {"mounted_on missing", [](Json& b) { dev(b, 0).erase("mounted_on"); }, "devices[0].mounted_on: missing"},
      {"mounted_on unknown", [](Json& b) { dev(b, 0)["mounted_on"] = "nas"; },
       "devices[0].mounted_on: \"nas\" is not a host of the mesh"},
      {"mounted_on this container", [](Json& b) { dev(b, 0)["mounted_on"] = "this-container"; }, nullptr},
      {"long values are cut", [](Json& b) { dev(b, 0)["mounted_on"] = std::string(100, 'h'); },
       "devices[0].mounted_on: \"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh…\" is not a host of the mesh"},
      {"executes not a boolean", [](Json& b) { b["executes"] = "yes"; }, "executes: \"yes\" is not true or false"},
      {"attached not a boolean", [](Json& b) { dev(b, 1)["attached"] = 1; },
       "devices[1].attached: 1 is not true or false"},
      {"the first failure wins", [](Json& b) { dev(b, 0)["name"] = ""; b["interval_ms"] = 1; },
       "interval_ms: 1 is not an integer from 1000 to 60000"},
  };
  // Every case starts from a fresh body, so each one breaks only what its own change touches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Json body = valid_body();
    c.change(body);
    auto report = read_report(body);
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, that is when report
      // holds an error.
      EXPECT_TRUE(report) << report.error();
    } else {
      // ASSERT ends the whole test if a broken report is accepted, because error() must not be
      // read from an expected that holds a value.
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrix::devices
