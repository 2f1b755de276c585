// USB devices emulated by umockdev: the agent's udev source and hotplug, and
// the real lsusb of usbutils read by the dashboard's own discovery and by the
// agent's lsusb source. This program runs with umockdev's preload library,
// which the processes it starts inherit: in every process where UMOCKDEV_DIR
// is set, /sys, /dev and the kernel's uevents come from the testbed.
//
// pi-workcell.umockdev is a Raspberry Pi 4 workcell: the root hub of its
// xHCI controller, a VIA Labs hub on port 1, and behind that hub an RP2040 in
// its boot loader (port 3, class 00 with a mass storage interface first) and
// a CH340 serial adapter (port 4, no product string; its name comes from the
// hardware database). It also imported a CP2102 from the laptop over USB/IP:
// that one hangs on the vhci_hcd controller's bus 3, and no scan lists it
// (the laptop's agent does). Every attribute ends in the newline the kernel
// writes, and "descriptors" holds what lsusb reads through libusb.
#include "support/agent_process.hpp"
#include "support/fake_dashboard.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include "agent/runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHub = "/sys/devices/platform/scb/fd500000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0/usb1/1-1";

// An ST-Link plugged into port 2 of the Pi's hub.
const std::string kStLink = std::string(kHub) + "/1-1.2";
const std::string kStLinkRecord = "P: " + kStLink.substr(4) + R"(
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=0483\n
A: idProduct=374b\n
A: bDeviceClass=ef\n
A: manufacturer=STMicroelectronics\n
A: product=STM32 STLink\n
A: serial=066BFF495054\n
)";

class EmulatedPi : public testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::string_view(preload).find("libumockdev-preload") != std::string_view::npos)
        << "run these tests with umockdev's preload library (umockdev-wrapper, or ctest)";
    testbed_ = umockdev_testbed_new();
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_file(testbed_, TAVRIX_UMOCKDEV_FIXTURES "/pi-workcell.umockdev", &error))
        << (error ? error->message : "");
  }
  void TearDown() override {
    if (testbed_) g_object_unref(testbed_);
  }

  UMockdevTestbed* testbed_ = nullptr;
};

// The dashboard is not emulated: it sees this machine as it is.
ServerOptions dashboard() {
  return {.args = {},
          .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}, {"LD_PRELOAD", std::nullopt}, {"UMOCKDEV_DIR", std::nullopt}}};
}

std::string url_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<Json> devices_of(int port, const std::string& host) {
  const HttpReply reply = request(port, "GET", "/state");
  const Json state = Json::parse(reply.body, nullptr, false);
  std::vector<Json> found;
  if (!state.is_object()) return found;
  for (const Json& d : state["devices"]) {
    if (d["source_id"] == host) found.push_back(d);
  }
  return found;
}

bool has_device(int port, const std::string& id) {
  const std::vector<Json> devices = devices_of(port, "workcell-rpi-001");
  return std::any_of(devices.begin(), devices.end(), [&](const Json& d) { return d["id"] == id; });
}

// Polls `done` every 10 ms for up to `timeout_ms`; true once it holds.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Expected {
  const char* id;
  const char* name;
  Json serial;
  const char* device_class;
  const char* bus_id;
};

void expect_devices(const std::vector<Json>& devices, const std::vector<Expected>& expected) {
  ASSERT_EQ(devices.size(), expected.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(devices[i]["id"], expected[i].id);
    EXPECT_EQ(devices[i]["name"], expected[i].name);
    EXPECT_EQ(devices[i]["serial"], expected[i].serial);
    EXPECT_EQ(devices[i]["class"], expected[i].device_class);
    EXPECT_EQ(devices[i]["bus_id"], expected[i].bus_id);
    EXPECT_EQ(devices[i]["mounted_on"], nullptr);
    EXPECT_EQ(devices[i]["location"], "cloud");
  }
}

TEST_F(EmulatedPi, TheUdevSourceReportsThePiAndEveryChangeWithinASecond) {
  Server server(dashboard());
  ASSERT_TRUE(server.ready());
  // A long interval: only hotplug can explain a change seen within a second.
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url_of(server.port()), "--interval", "60"}});
  const std::string started = "OK: reporting 3 USB devices of workcell-rpi-001 to " + url_of(server.port()) +
                              " every 60 s (udev source)\n";
  ASSERT_TRUE(agent.wait_for_out(started)) << agent.out() << agent.err();
  const std::vector<Expected> pi = {
      {"workcell-rpi-001:2109:3431", "USB2.0 Hub", nullptr, "Hub", "1-1"},
      {"workcell-rpi-001:2e8a:0003", "RP2 Boot", "E660C0D1C7332A28", "Mass storage", "1-1.3"},
      {"workcell-rpi-001:1a86:7523", "CH340 serial converter", nullptr, "Vendor specific", "1-1.4"},
  };
  expect_devices(devices_of(server.port(), "workcell-rpi-001"), pi);

  // Plugged in.
  GError* error = nullptr;
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kStLinkRecord.c_str(), &error))
      << (error ? error->message : "");
  auto start = Clock::now();
  umockdev_testbed_uevent(testbed_, kStLink.c_str(), "add");
  ASSERT_TRUE(wait_until([&] { return has_device(server.port(), "workcell-rpi-001:0483:374b"); }, 1000))
      << agent.out() << agent.err();
  RecordProperty("plugged_in_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  std::vector<Expected> with_stlink = pi;
  with_stlink.insert(with_stlink.begin() + 1,
                     {"workcell-rpi-001:0483:374b", "STM32 STLink", "066BFF495054", "Miscellaneous", "1-1.2"});
  expect_devices(devices_of(server.port(), "workcell-rpi-001"), with_stlink);
  EXPECT_TRUE(agent.wait_for_out("OK: workcell-rpi-001 has 4 USB devices now\n", 1000)) << agent.out();

  // Pulled out: the kernel sends its event while the device is still listed.
  start = Clock::now();
  umockdev_testbed_uevent(testbed_, kStLink.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, kStLink.c_str());
  ASSERT_TRUE(wait_until([&] { return !has_device(server.port(), "workcell-rpi-001:0483:374b"); }, 1000))
      << agent.out() << agent.err();
  expect_devices(devices_of(server.port(), "workcell-rpi-001"), pi);
  EXPECT_TRUE(agent.wait_for_out(started + "OK: workcell-rpi-001 has 4 USB devices now\n"
                                           "OK: workcell-rpi-001 has 3 USB devices now\n",
                                 1000))
      << agent.out();
  EXPECT_EQ(agent.err(), "");

  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.wait_exit(2000), -1);
  EXPECT_EQ(agent.killed_by(), SIGTERM);
}

TEST_F(EmulatedPi, TheRealLsusbIsReadAsItPrints) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/lsusb")) << "usbutils is not installed";
  // Real lsusb, not the stand-in. It prints the hub and the CH340 with an
  // empty vendor name, the CH340 with no name at all (there is no hardware
  // database here), and the RP2040 with both.
  const std::map<std::string, std::optional<std::string>> real_tools = {{"PATH", "/usr/bin:/bin"}};
  RunResult listed = run_tavrix({.args = {"list"}, .env = real_tools});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json inventory = Json::parse(listed.out);
  std::vector<std::pair<std::string, std::string>> found;
  for (const Json& d : inventory["devices"]) found.emplace_back(d["id"], d["name"]);
  std::sort(found.begin(), found.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"this-container:1a86:7523", "1A86:7523 device"},
      {"this-container:2109:3431", "USB2.0 Hub"},
      {"this-container:2e8a:0003", "Raspberry Pi RP2 Boot"},
  };
  EXPECT_EQ(found, expected);  // the root hub left out

  // The agent's lsusb source reads the same listing.
  Server server(dashboard());
  ASSERT_TRUE(server.ready());
  auto env = real_tools;
  env["TAVRIX_USB_AGENT_TOKEN"] = kAgentToken;
  RunResult reported = run_tavrix(
      {.args = {"agent", "workcell-rpi-001", "--server", url_of(server.port()), "--source", "lsusb", "--once"},
       .env = env});
  ASSERT_EQ(reported.status, 0) << reported.err;
  std::vector<std::pair<std::string, std::string>> on_the_pi;
  for (const Json& d : devices_of(server.port(), "workcell-rpi-001")) on_the_pi.emplace_back(d["id"], d["name"]);
  std::sort(on_the_pi.begin(), on_the_pi.end());
  EXPECT_EQ(on_the_pi, (std::vector<std::pair<std::string, std::string>>{
                           {"workcell-rpi-001:1a86:7523", "1A86:7523 device"},
                           {"workcell-rpi-001:2109:3431", "USB2.0 Hub"},
                           {"workcell-rpi-001:2e8a:0003", "Raspberry Pi RP2 Boot"},
                       }));
}

// The ST-Link on port 2 of the hub, exported by usbip-host and in use by a
// client.
const std::string kExportedStLinkRecord = kStLinkRecord + R"(L: driver=../../../../../../../../../../bus/usb/drivers/usbip-host
A: usbip_status=2\n
)";

TEST_F(EmulatedPi, AnExportedDeviceIsReportedAttachedAndNotBoundAgain) {
  GError* error = nullptr;
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kExportedStLinkRecord.c_str(), &error))
      << (error ? error->message : "");
  TempDir state;
  { std::ofstream(state.path() / "calls"); }
  std::filesystem::create_directories(state.path() / "usbip/devices");
  { std::ofstream(state.path() / "usbip/devices/1-1.3") << "2e8a:0003\n"; }
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(dashboard.wait_for([&](const std::vector<Received>&) { return !dashboard.posts().empty(); }))
      << agent.out() << agent.err();
  const std::vector<Received> posts = dashboard.posts();
  std::vector<std::pair<std::string, bool>> attached;
  for (const Json& d : posts[0].body["devices"]) attached.emplace_back(d["bus_id"], d["attached"]);
  EXPECT_EQ(attached, (std::vector<std::pair<std::string, bool>>{
                          {"1-1", false}, {"1-1.2", true}, {"1-1.3", false}, {"1-1.4", false}}));

  const auto bind = [](const std::string& id, const std::string& bus) {
    return Json{{"id", id},         {"host_id", "workcell-rpi-001"}, {"op", "usbipd_bind"},
                {"command", "usbipd bind --busid " + bus}, {"bus_id", bus}, {"remote", nullptr},
                {"exposed", nullptr}, {"vid", nullptr},          {"pid", nullptr}};
  };
  dashboard.hand_out("workcell-rpi-001", {bind("s1", "1-1.2"), bind("s2", "1-1.3")});
  ASSERT_TRUE(dashboard.wait_for([](const std::vector<Received>& all) {
    return std::count_if(all.begin(), all.end(), [](const Received& r) { return r.target == "/agents/outcome"; }) >= 2;
  }))
      << agent.out() << agent.err();
  std::vector<Json> outcomes;
  for (const Received& r : dashboard.posts()) {
    if (r.target == "/agents/outcome") outcomes.push_back(r.body);
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0]["status"], "skipped");
  EXPECT_EQ(outcomes[0]["exit_status"], nullptr);
  EXPECT_EQ(outcomes[0]["output"], "nothing to run: 1-1.2 is shared already (bound to usbip-host)");
  EXPECT_EQ(outcomes[1]["status"], "done");
  EXPECT_EQ(outcomes[1]["exit_status"], 0);
  // Only the device not bound yet was bound.
  EXPECT_EQ(read_file(state.path() / "calls"), "usbip\tbind\t-b\t1-1.3\n");
}

// The RP2040 in its boot loader, as it comes back after a reset: on port 2
// of the hub this time, with the serial it always has.
const std::string kRp2040 = std::string(kHub) + "/1-1.3";
const std::string kRp2040Moved = std::string(kHub) + "/1-1.2";
const std::string kRp2040MovedRecord = "P: " + kRp2040Moved.substr(4) + R"(
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=2e8a\n
A: idProduct=0003\n
A: bDeviceClass=00\n
A: busnum=1\n
A: devnum=7\n
A: manufacturer=Raspberry Pi\n
A: product=RP2 Boot\n
A: serial=E660C0D1C7332A28\n
)";

TEST_F(EmulatedPi, AMountedBoardThatComesBackOnAnotherPortIsAttachedAgain) {
  TempDir state;
  { std::ofstream(state.path() / "calls"); }
  for (const char* file : {"usbip/devices/1-1.3", "usbip/devices/1-1.2", "usbip/remote/127.0.0.1/1-1.3",
                           "usbip/remote/127.0.0.1/1-1.2"}) {
    std::filesystem::create_directories((state.path() / file).parent_path());
    std::ofstream(state.path() / file) << "2e8a:0003\n";
  }
  ServerOptions options = dashboard();
  options.args = {"--execute"};
  options.env["TAVRIX_FAKE_STATE_DIR"] = state.path().string();
  Server server(options);
  ASSERT_TRUE(server.ready());
  // A long interval: the agent reports when a step ends and when the kernel
  // says. The desktop program's tunnel keeps the stand-ins' plain attach.
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url_of(server.port()), "--interval", "60", "--execute",
                               "--tunnel", "tavrix-desktop"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(agent.wait_for_out("carrying out the steps", 10000)) << agent.err();
  ASSERT_TRUE(wait_until([&] { return has_device(server.port(), "workcell-rpi-001:2e8a:0003"); }, 10000));

  const HttpReply mounted = request(server.port(), "POST", "/mount",
                                    Json{{"device_id", "workcell-rpi-001:2e8a:0003"}, {"target_id", "this-container"}}.dump());
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  const auto newest_outcome = [&] {
    return Json::parse(request(server.port(), "GET", "/state").body)["actions"][0].value("outcome", "");
  };
  ASSERT_TRUE(wait_until([&] { return newest_outcome() == "done"; }, 20000)) << newest_outcome() << agent.err();
  // The kernel's word once the client holds the export.
  umockdev_testbed_set_attribute(testbed_, kRp2040.c_str(), "usbip_status", "2\n");

  // A reset: it leaves, and comes back on another port.
  for (const char* interface : {"/1-1.3:1.0", "/1-1.3:1.1"}) {
    umockdev_testbed_remove_device(testbed_, (kRp2040 + interface).c_str());
  }
  umockdev_testbed_uevent(testbed_, kRp2040.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, kRp2040.c_str());
  ASSERT_TRUE(wait_until([&] { return !has_device(server.port(), "workcell-rpi-001:2e8a:0003"); }, 10000));
  GError* error = nullptr;
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kRp2040MovedRecord.c_str(), &error))
      << (error ? error->message : "");
  const auto added = Clock::now();
  umockdev_testbed_uevent(testbed_, kRp2040Moved.c_str(), "add");
  const auto bound = [&] { return read_file(state.path() / "calls").find("usbip\tbind\t-b\t1-1.2\n") != std::string::npos; };
  ASSERT_TRUE(wait_until(bound, 20000)) << read_file(state.path() / "calls") << agent.err();
  RecordProperty("add_to_bind_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - added).count()));
  ASSERT_TRUE(wait_until([&] { return newest_outcome() == "done"; }, 20000)) << newest_outcome();
  EXPECT_EQ(read_file(state.path() / "calls"),
            "usbip\tbind\t-b\t1-1.3\n"
            "tavrix-desktop\ttunnel\t--reverse\t--expose\tworkcell-rpi-001:3240\n"
            "usbip\tattach\t-r\t127.0.0.1\t-b\t1-1.3\n"
            "usbip\tbind\t-b\t1-1.2\n"
            "tavrix-desktop\ttunnel\t--reverse\t--expose\tworkcell-rpi-001:3240\n"
            "usbip\tattach\t-r\t127.0.0.1\t-b\t1-1.2\n");
  const Json route = Json::parse(request(server.port(), "GET", "/routes").body)["routes"][0];
  EXPECT_EQ(route["attempts"], 2);
  EXPECT_EQ(route["serial"], "E660C0D1C7332A28");
}

// The RP2040 of port 3: interface 0 (mass storage) bound to usb-storage,
// interface 1 bound to nothing. The kernel's files for a driver override: each
// interface's driver_override, usb-storage's unbind and the bus's drivers_probe,
// empty, so that each shows what was written to it.
class ClassOverride : public EmulatedPi {
 protected:
  void SetUp() override {
    EmulatedPi::SetUp();
    if (HasFatalFailure()) return;
    const std::string rp2040 = std::string(kHub) + "/1-1.3";
    for (const char* interface : {"1-1.3:1.0", "1-1.3:1.1"}) {
      umockdev_testbed_set_attribute(testbed_, (rp2040 + "/" + interface).c_str(), "driver_override", "");
    }
    umockdev_testbed_set_attribute_link(testbed_, (rp2040 + "/1-1.3:1.0").c_str(), "driver",
                                        "../../../../../../../../../../../bus/usb/drivers/usb-storage");
    gchar* root = umockdev_testbed_get_root_dir(testbed_);  // the caller's to free
    root_ = root;
    g_free(root);
    files_ = {
        {"1-1.3:1.0/driver_override", root_ + rp2040 + "/1-1.3:1.0/driver_override"},
        {"1-1.3:1.1/driver_override", root_ + rp2040 + "/1-1.3:1.1/driver_override"},
        {"usb-storage/unbind", root_ + "/sys/bus/usb/drivers/usb-storage/unbind"},
        {"drivers_probe", root_ + "/sys/bus/usb/drivers_probe"},
    };
    for (const auto& [name, path] : files_) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream{path};
    }
    // Each write closes its file: the order of the closes is the order of the writes.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_, 0);
    for (const auto& [name, path] : files_) watches_[::inotify_add_watch(inotify_, path.c_str(), IN_CLOSE_WRITE)] = name;
  }
  void TearDown() override {
    if (inotify_ >= 0) ::close(inotify_);
    EmulatedPi::TearDown();
  }

  // The files written to since the last call, in order.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        names.push_back(watches_.at(event->wd));
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

  std::string content(const std::string& name) const { return read_file(files_.at(name)); }

  std::string root_;
  std::map<std::string, std::string> files_;
  std::map<int, std::string> watches_;
  int inotify_ = -1;
};

TEST_F(ClassOverride, EveryInterfaceGetsTheDriverLetGoAndProbedInThatOrder) {
  TempDir state;
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name workcell-rpi-001 (usbip)\n"))
      << agent.out() << agent.err();
  dashboard.hand_out("workcell-rpi-001",
                     {Json{{"id", "s1"}, {"host_id", "workcell-rpi-001"}, {"op", "class_override"},
                           {"command", "echo usbhid > driver_override ; rebind 2E8A:0003"}, {"bus_id", nullptr},
                           {"remote", nullptr}, {"exposed", nullptr}, {"vid", 0x2E8A}, {"pid", 0x0003},
                           {"serial", "E660C0D1C7332A28"}, {"driver", "usbhid"}, {"seconds", nullptr}}});
  ASSERT_TRUE(dashboard.wait_for([](const std::vector<Received>& all) {
    return std::any_of(all.begin(), all.end(), [](const Received& r) { return r.target == "/agents/outcome"; });
  }))
      << agent.out() << agent.err();
  Json outcome;
  for (const Received& r : dashboard.posts()) {
    if (r.target == "/agents/outcome") outcome = r.body;
  }
  EXPECT_EQ(outcome["status"], "done");
  EXPECT_EQ(outcome["output"],
            "2E8A:0003 at 001/004 (1-1.3)\n"
            "usbhid > /sys/bus/usb/devices/1-1.3:1.0/driver_override\n"
            "1-1.3:1.0 > /sys/bus/usb/drivers/usb-storage/unbind\n"
            "1-1.3:1.0 > /sys/bus/usb/drivers_probe\n"
            "usbhid > /sys/bus/usb/devices/1-1.3:1.1/driver_override\n"
            "1-1.3:1.1 > /sys/bus/usb/drivers_probe\n");
  // The override before the unbind, so that the probe after them binds usbhid.
  EXPECT_EQ(written(), (std::vector<std::string>{"1-1.3:1.0/driver_override", "usb-storage/unbind", "drivers_probe",
                                                 "1-1.3:1.1/driver_override", "drivers_probe"}));
  EXPECT_EQ(content("1-1.3:1.0/driver_override"), "usbhid\n");
  EXPECT_EQ(content("1-1.3:1.1/driver_override"), "usbhid\n");
  EXPECT_EQ(content("usb-storage/unbind"), "1-1.3:1.0\n");
  EXPECT_EQ(content("drivers_probe"), "1-1.3:1.0\n1-1.3:1.1\n");
  EXPECT_EQ(read_file(state.path() / "calls"), "");  // root writes them itself
}

// Without root each word goes through `sudo -n tee FILE` on standard input;
// the real tee writes it into the testbed.
TEST_F(ClassOverride, WithoutRootTeeWritesEachWordThroughSudo) {
  TempDir state;
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "";
  ::setenv("PATH", (std::string(TAVRIX_TEST_DOUBLES) + ":" + old_path).c_str(), 1);
  ::setenv("TAVRIX_FAKE_STATE_DIR", state.path().c_str(), 1);
  devices::Step step{.host = "workcell-rpi-001", .command = "echo cdc_acm > driver_override ; rebind 2E8A:0003",
                     .op = devices::StepOp::class_override, .vid = 0x2E8A, .pid = 0x0003, .driver = "cdc_acm"};
  boost::asio::io_context io;
  std::optional<devices::StepOutcome> outcome;
  agent::run_step(io, step, agent::HostKind::linux_host, agent::SourceKind::udev, agent::Privilege::sudo,
                  [&](devices::StepOutcome o) { outcome = std::move(o); });
  io.run();
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TAVRIX_FAKE_STATE_DIR");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->done) << outcome->output;
  EXPECT_EQ(outcome->exit_status, 0);
  EXPECT_EQ(read_file(state.path() / "calls"),
            "sudo\t-n\ttee\t/sys/bus/usb/devices/1-1.3:1.0/driver_override\n"
            "sudo\t-n\ttee\t/sys/bus/usb/drivers/usb-storage/unbind\n"
            "sudo\t-n\ttee\t/sys/bus/usb/drivers_probe\n"
            "sudo\t-n\ttee\t/sys/bus/usb/devices/1-1.3:1.1/driver_override\n"
            "sudo\t-n\ttee\t/sys/bus/usb/drivers_probe\n");
  EXPECT_EQ(written(), (std::vector<std::string>{"1-1.3:1.0/driver_override", "usb-storage/unbind", "drivers_probe",
                                                 "1-1.3:1.1/driver_override", "drivers_probe"}));
  // tee writes a file anew: each holds the last word it was given.
  EXPECT_EQ(content("1-1.3:1.0/driver_override"), "cdc_acm\n");
  EXPECT_EQ(content("1-1.3:1.1/driver_override"), "cdc_acm\n");
  EXPECT_EQ(content("usb-storage/unbind"), "1-1.3:1.0\n");
  EXPECT_EQ(content("drivers_probe"), "1-1.3:1.1\n");
}

}  // namespace
}  // namespace tavrix::test
