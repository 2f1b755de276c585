// Time from the kernel's add event of a mounted board that came back (on the
// other port each round) to the start of the first program of its re-attach:
// a Pi agent on umockdev's emulated sysfs and uevents, the dashboard carrying
// out this container's part, stand-ins for usbip and tavrix-desktop.
// Prints p50 and p99 over the rounds. Runs under umockdev's preload library.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrix::test;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHub = "/sys/devices/platform/scb/fd500000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0/usb1/1-1";

std::string board_record(const std::string& port, int devnum) {
  return "P: " + (std::string(kHub) + "/" + port).substr(4) + R"(
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=2e8a\n
A: idProduct=0003\n
A: bDeviceClass=00\n
A: busnum=1\n
A: devnum=)" + std::to_string(devnum) + R"(\n
A: product=RP2 Boot\n
A: serial=E660C0D1C7332A28\n
)";
}

bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_us = 1000) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(step_us));
  }
  return true;
}

std::size_t lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  UMockdevTestbed* testbed = umockdev_testbed_new();
  TempDir state;
  { std::ofstream(state.path() / "calls"); }
  for (const char* file : {"usbip/devices/1-1.2", "usbip/devices/1-1.3", "usbip/remote/127.0.0.1/1-1.2",
                           "usbip/remote/127.0.0.1/1-1.3"}) {
    std::filesystem::create_directories((state.path() / file).parent_path());
    std::ofstream(state.path() / file) << "2e8a:0003\n";
  }
  std::string port = "1-1.3";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, board_record(port, 4).c_str(), &error)) {
    std::fprintf(stderr, "testbed: %s\n", error ? error->message : "?");
    return 1;
  }
  Server server({.args = {"--execute"},
                 .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                         {"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                         {"LD_PRELOAD", std::nullopt},
                         {"UMOCKDEV_DIR", std::nullopt}}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url, "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  const auto newest_outcome = [&] {
    const Json s = Json::parse(request(server.port(), "GET", "/state").body, nullptr, false);
    return s.is_object() && !s["actions"].empty() ? s["actions"][0].value("outcome", "") : std::string();
  };
  const auto present = [&] {
    const Json s = Json::parse(request(server.port(), "GET", "/state").body, nullptr, false);
    if (!s.is_object()) return false;
    for (const Json& d : s["devices"]) {
      if (d["id"] == "workcell-rpi-001:2e8a:0003") return true;
    }
    return false;
  };
  if (!server.ready() || !agent.wait_for_out("carrying out the steps", 10000) || !wait_until(present, 10000)) {
    std::fprintf(stderr, "start: %s\n", agent.err().c_str());
    return 1;
  }
  request(server.port(), "POST", "/mount",
          Json{{"device_id", "workcell-rpi-001:2e8a:0003"}, {"target_id", "this-container"}}.dump());
  std::vector<double> ms;
  for (int round = 0; round <= rounds; ++round) {
    if (!wait_until([&] { return newest_outcome() == "done"; }, 20000, 5000)) {
      std::fprintf(stderr, "round %d: the mount did not end done\n", round);
      return 1;
    }
    const std::string path = std::string(kHub) + "/" + port;
    umockdev_testbed_set_attribute(testbed, path.c_str(), "usbip_status", "2\n");
    umockdev_testbed_uevent(testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, path.c_str());
    std::filesystem::remove(state.path() / "usbip/bound" / port);  // unplugging ends the export
    if (!wait_until([&] { return !present(); }, 10000, 5000)) return 1;
    port = port == "1-1.3" ? "1-1.2" : "1-1.3";
    umockdev_testbed_add_from_string(testbed, board_record(port, 5 + round).c_str(), &error);
    const std::size_t calls_before = lines_of(state.path() / "calls");
    const auto added = Clock::now();
    umockdev_testbed_uevent(testbed, (std::string(kHub) + "/" + port).c_str(), "add");
    if (!wait_until([&] { return lines_of(state.path() / "calls") > calls_before; }, 10000)) {
      std::fprintf(stderr, "round %d: no re-attach within 10 s\n", round);
      return 1;
    }
    if (round > 0) {  // the first round warms the caches
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - added).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("add event -> first program of the re-attach, %zu rounds: p50 %.0f ms (target <= 250)   "
              "p99 %.0f ms (target <= 1000)\n",
              ms.size(), at(0.5), at(0.99));
  g_object_unref(testbed);
  return 0;
}
