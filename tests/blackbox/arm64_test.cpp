// The arm64 package (Raspberry Pi OS 64-bit, Azure's Arm machines), as the
// arm64_package step of this test run cross-builds it once with
// scripts/package.sh, and its program run under qemu-user beside this
// machine's own build: it must answer the same, byte for byte.

#include "support/debian_package.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cross toolchain's loader and C library, which qemu-user gives the
// program in place of this machine's.
constexpr const char* kLoaderPrefix = "/usr/aarch64-linux-gnu";
// Where the arm64 libraries live on an arm64 Debian (and here, as :arm64
// packages): the folders the program's libraries must come from.
const fs::path kArm64LibraryDirs[] = {"/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "0.1.0", from this machine's build.
std::string native_version() {
  const std::string out = run_tavrix({.args = {"--version"}}).out;
  return out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
}

// The arm64 package of this version, unpacked once per process.
struct Arm64Package {
  TempDir dir;
  fs::path deb;
  fs::path binary;
  std::string failure;  // empty when it is there and unpacked

  Arm64Package() {
    deb = fs::path(TAVRIX_ARM64_DIR) / ("tavrix-usb_" + native_version() + "_arm64.deb");
    if (!fs::is_regular_file(deb)) {
      failure = deb.string() + " is missing: the arm64_package test builds it (scripts/package.sh arm64)";
      return;
    }
    failure = unpack_deb(deb, dir.path() / "root");
    binary = dir.path() / "root/usr/bin/tavrix-usb";
  }
};

const Arm64Package& arm64() {
  static const Arm64Package package;
  return package;
}

// The words that run the packaged arm64 program.
std::vector<std::string> arm64_program() {
  return {"qemu-aarch64", "-L", kLoaderPrefix, arm64().binary.string()};
}

RunResult run_arm64(RunOptions options) {
  std::vector<std::string> words = arm64_program();
  words.insert(words.end(), options.args.begin(), options.args.end());
  options.args.assign(words.begin() + 1, words.end());
  options.timeout = std::max(options.timeout, std::chrono::seconds(60));  // an emulated start-up
  return run(words.front(), options);
}

class Arm64 : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(arm64().failure, ""); }
};

TEST_F(Arm64, IsAnArm64PackageOfTheSameVersionAndFiles) {
  EXPECT_EQ(deb_field(arm64().deb, "Package"), "tavrix-usb");
  EXPECT_EQ(deb_field(arm64().deb, "Architecture"), "arm64");
  EXPECT_EQ(deb_field(arm64().deb, "Version"), native_version());
  EXPECT_EQ(deb_field(arm64().deb, "Recommends"), "usbutils");
  EXPECT_EQ(deb_files(arm64().deb), kPackagedFiles);
  RunResult header = run("readelf", {.args = {"--file-header", arm64().binary.string()}});
  ASSERT_EQ(header.status, 0) << header.err;
  EXPECT_NE(header.out.find("AArch64"), std::string::npos) << header.out;
}

// Depends comes from the program's libraries as an arm64 machine has them,
// never from the cross toolchain's copies, which no Pi has installed.
TEST_F(Arm64, DependsNamesTheArm64PackageOfEverySharedLibrary) {
  const std::set<std::string> depends = deb_depends(arm64().deb);
  for (const std::string& name : depends) EXPECT_FALSE(name.ends_with("-cross")) << name;
  // Opened only to capture, so named by the package rather than found by dpkg-shlibdeps.
  EXPECT_TRUE(depends.contains("libpcap0.8"));

  RunResult dynamic = run("readelf", {.args = {"--dynamic", arm64().binary.string()}});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  int libraries = 0;
  for (const std::string& line : lines_of(dynamic.out)) {
    // " 0x0000000000000001 (NEEDED)             Shared library: [libfmt.so.9]"
    const std::size_t open = line.find("Shared library: [");
    if (line.find("(NEEDED)") == std::string::npos || open == std::string::npos) continue;
    const std::string soname = line.substr(open + 17, line.find(']', open) - open - 17);
    std::string owner;
    for (const fs::path& dir : kArm64LibraryDirs) {
      if (owner.empty() && fs::exists(dir / soname)) owner = owner_package(dir / soname);
    }
    ASSERT_NE(owner, "") << "no arm64 package holds " << soname;
    EXPECT_TRUE(depends.contains(owner)) << soname << " comes from " << owner << ", which Depends leaves out";
    ++libraries;
  }
  EXPECT_GT(libraries, 0) << dynamic.out;
}

TEST_F(Arm64, LintianFindsNothingToReport) { expect_lintian_clean(arm64().deb); }

TEST_F(Arm64, PrintsTheSameVersion) {
  RunResult native = run_tavrix({.args = {"--version"}});
  RunResult arm = run_arm64({.args = {"--version"}});
  EXPECT_EQ(arm.status, 0) << arm.err;
  EXPECT_EQ(arm.out, native.out);
}

// `list` on both builds, with the same stand-in lsusb: same status, same
// document, same warnings. The listing has bytes that are not UTF-8 and a
// name that is: char is unsigned on Arm and signed here.
struct ListCase {
  std::string name;
  std::vector<std::string> args;
  std::string listing;
  std::string lsusb_exit = "0";
};

const std::string kListing =
    "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
    "Bus 001 Device 004: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n"
    "Bus 002 Device 003: ID 2e8a:0003 Raspberry Pi RP2 Boot\n"
    "Bus 002 Device 005: ID 10c4:ea60 Silicon Labs CP210x \xff\xfe UART Brücke\n";

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class Arm64Lists : public Arm64, public testing::WithParamInterface<ListCase> {};

TEST_P(Arm64Lists, TheSameAsThisMachinesBuild) {
  const ListCase& c = GetParam();
  TempDir dir;
  const RunOptions options = {
      .args = c.args,
      .env = {{"PATH", path_with(doubles_dir())},
              {"TAVRIX_FAKE_LSUSB", dir.write("listing", c.listing).string()},
              {"TAVRIX_FAKE_LSUSB_EXIT", c.lsusb_exit},
              {"TAVRIX_FAKE_LSUSB_STDERR", c.lsusb_exit == "0" ? "" : "lsusb: cannot open /dev/bus/usb\n"},
              {"TAVRIX_USB_DEMO", std::nullopt}},
  };
  RunResult native = run_tavrix(options);
  RunResult arm = run_arm64(options);
  ASSERT_EQ(native.status, 0) << native.err;
  EXPECT_EQ(arm.status, native.status);
  EXPECT_EQ(arm.out, native.out);
  EXPECT_EQ(arm.err, native.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arm64Lists,
                         testing::Values(ListCase{"DemoWithoutDevicesHere", {"list", "--demo"}, ""},
                                         ListCase{"DemoWithDevicesHere", {"list", "--demo"}, kListing},
                                         ListCase{"Live", {"list"}, kListing},
                                         ListCase{"LsusbFailing", {"list", "--demo"}, kListing, "1"}),
                         [](const auto& info) { return info.param.name; });

// The dashboard itself runs on the Pi: it serves, answers as this machine's
// build does, and ends cleanly when asked.
TEST_F(Arm64, DashboardAnswersHealthAndShutsDown) {
  Server native;
  Server arm({.program = arm64_program(), .ready_timeout_ms = 60000});
  ASSERT_TRUE(native.ready()) << native.err();
  ASSERT_TRUE(arm.ready()) << arm.err();

  HttpReply health = request(arm.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, request(native.port(), "GET", "/health").body);

  EXPECT_EQ(request(arm.port(), "POST", "/shutdown").status, 200);
  EXPECT_EQ(arm.wait_exit(30000), 0) << arm.err();
}

// An agent on the Pi reports its devices to a dashboard built for this
// machine, and the dashboard shows them as the Pi's.
TEST_F(Arm64, AgentReportIsAcceptedByThisMachinesDashboard) {
  const std::string token = "arm64-test-token-0123456789abcdef";
  Server dashboard({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", token}}});
  ASSERT_TRUE(dashboard.ready()) << dashboard.err();

  TempDir dir;
  RunResult agent = run_arm64(
      {.args = {"agent", "workcell-rpi-001", "--once", "--source", "lsusb", "--server",
                "http://127.0.0.1:" + std::to_string(dashboard.port())},
       .env = {{"PATH", path_with(doubles_dir())},
               {"TAVRIX_FAKE_LSUSB", dir.write("listing", kListing).string()},
               {"TAVRIX_USB_AGENT_TOKEN", token}}});
  EXPECT_EQ(agent.status, 0) << agent.out << agent.err;

  const nlohmann::json state = nlohmann::json::parse(request(dashboard.port(), "GET", "/state").body);
  std::vector<std::string> reported;
  for (const auto& device : state.at("devices")) {
    if (device.at("source_id") == "workcell-rpi-001") reported.push_back(device.at("id").get<std::string>());
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"workcell-rpi-001:0483:374b", "workcell-rpi-001:2e8a:0003",
                                                "workcell-rpi-001:10c4:ea60"}));
}

}  // namespace
}  // namespace tavrix::test
