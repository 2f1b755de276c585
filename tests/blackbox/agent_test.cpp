// `tavrix-usb agent`: real agents reporting to a real dashboard with the
// stand-in lsusb and usbipd.exe, their lines and exit statuses, and how they end.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A dashboard whose environment sets TAVRIX_USB_AGENT_TOKEN to kAgentToken; without that variable
// the dashboard answers agent reports with 404, as a later test checks. A nonzero port is given
// only where a dashboard must come back on an address an agent already uses.
ServerOptions with_token(int port = 0) {
  return {.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}}, .port = port};
}

// The agent prints this exact address in its OK, WARN and ERROR lines, so expected lines are built
// from it and must match it character for character.
std::string url_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A status other than 200 is a non-fatal failure tagged with the target, and the body is still
// parsed. Parsing with exceptions off turns a body that is not JSON into a discarded value rather
// than a throw.
Json get_json(int port, const std::string& target) {
  HttpReply reply = request(port, "GET", target);
  EXPECT_EQ(reply.status, 200) << target;
  return Json::parse(reply.body, nullptr, false);
}

// Keeps the order of state["devices"], so tests that index the result by position depend on the
// order in which the dashboard lists a host's devices.
std::vector<Json> devices_of(const Json& state, const std::string& host) {
  std::vector<Json> found;
  for (const Json& d : state["devices"]) {
    if (d["source_id"] == host) found.push_back(d);
  }
  return found;
}

// A host missing from state["hosts"] counts as offline, so this cannot tell an unknown host from
// one whose agent stopped reporting.
bool online(const Json& state, const std::string& host) {
  for (const Json& h : state["hosts"]) {
    if (h["id"] == host) return h["agent_online"];
  }
  return false;
}

// The row of GET /agents for `host`.
Json agent_row(int port, const std::string& host) {
  // With no matching row the result is a null Json. Indexing that non-const temporary with a key
  // gives null as well, so a check like ["last_report_ms"] == nullptr also passes for a host with
  // no row.
  const Json agents = get_json(port, "/agents");
  for (const Json& row : agents["agents"]) {
    if (row["host_id"] == host) return row;
  }
  return Json();
}

// Polls `done` every 10 ms for up to `timeout_ms`; true once it holds.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  // done() is checked before the clock, so a condition that already holds returns true even with a
  // timeout of 0. After the deadline it is still checked once more after the last sleep before
  // false is returned.
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Replaces a file in one step, so a stand-in never reads half of it.
void replace_file(const std::filesystem::path& file, const std::string& content) {
  // The content goes to a sibling ".next" file, then rename swaps it in. Within one directory,
  // rename replaces the target in one step, so a reader sees the old text or the new text and
  // never a partial one. The inner braces close the stream first, so the bytes are flushed before
  // the rename.
  const std::filesystem::path next = file.string() + ".next";
  { std::ofstream(next, std::ios::binary | std::ios::trunc) << content; }
  std::filesystem::rename(next, file);
}

// The search resumes one character past each match, so overlapping matches count: "aaa" holds "aa"
// twice. An empty part matches at every position from 0 to text.size(), which gives text.size() +
// 1.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// True once the process has ended: gone, or a zombie nobody needs to reap.
bool ended(int pid) {
  // /proc/PID/stat is "pid (comm) state ...". comm can itself contain ')', so the last one is
  // used, and the state letter follows it after a space. With no ')' at all the process counts as
  // ended; otherwise only the Z state does.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// A dashboard stand-in on a free loopback port, for answers the real one
// never gives. It reads each request whole and answers the connections in
// turn with `replies`, the last one again and again, until it is destroyed.
class FakeDashboard {
 public:
  // The listener is opened before the thread starts, so serve() never polls an unset descriptor.
  // replies must not be empty, because serve() indexes replies_.size() - 1.
  explicit FakeDashboard(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = listen_on_loopback(port_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is seen within one 50 ms poll, or after a request being read finishes, which can take up
  // to 5 s of silence. The listener is closed only after join, so the thread never polls a closed
  // descriptor.
  ~FakeDashboard() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Copying is deleted because the thread captures this; a copy would share the thread and close
  // the same listener twice.
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  int port() const { return port_; }
  // The count of connections answered, read from the test thread while serve() increments it on
  // its own thread.
  int answered() const { return answered_; }

 private:
  // Connections are handled one at a time, each reply sent whole before the next accept.
  // SOCK_CLOEXEC keeps the client socket out of agents this process spawns meanwhile. A failed
  // accept simply goes back to polling.
  void serve() {
    while (!stop_) {
      pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      read_request(client);
      // With replies {429, ok}, the first connection gets the 429, and the second and every later
      // one get ok.
      const std::string& reply = replies_[std::min<std::size_t>(answered_, replies_.size() - 1)];
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ++answered_;
      ::close(client);
    }
  }

  // Up to the end of the body its Content-Length announces, so that closing
  // the connection never resets it under an answer not yet read.
  static void read_request(int client) {
    // The header is matched exactly as "Content-Length: ", which is 16 characters, and stoul stops
    // at the "\r". For example, with the blank line ending at offset 100 and a length of 20,
    // reading stops once 124 bytes are in. A request without the header counts as having no body.
    std::string request;
    char buffer[4096];
    while (true) {
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        if (request.size() >= head_end + 4 + body) return;
      }
      pollfd ready{.fd = client, .events = POLLIN, .revents = 0};
      // Five seconds of silence, end of stream or a read error all end the reading; the caller
      // then answers anyway.
      if (::poll(&ready, 1, 5000) <= 0) return;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The list is written only by the constructor, so the serving thread reads it without a lock.
  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the serving thread increments it while the test reads it through answered().
  std::atomic<int> answered_{0};
  // Set by the destructor and read by the serving thread on each pass of its loop.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One whole HTTP answer with a JSON body.
std::string http_reply(const std::string& status_line, const std::string& body) {
  // Content-Length comes from body.size(), and Connection: close tells the client that no second
  // request will be served on this socket.
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The Pi's listing as lsusb prints it: its root hub, a device without a
// vendor name (two spaces after the ids), and one without any name.
constexpr const char* kPiListing =
    "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
    "Bus 001 Device 003: ID 2e8a:0003 Raspberry Pi RP2 Boot\n"
    "Bus 001 Device 004: ID 1a86:7523  USB Serial\n"
    "Bus 001 Device 005: ID 0483:374b\n";

// ---------------------------------------------------------------------------
// The command line

TEST(AgentCommandLine, UsageErrorsSayWhatIsAccepted) {
  // The known host ids in the exact form the unknown-host error lists them.
  const std::string hosts = "laptop, laptop-wsl2, azure-vm, azure-wsl2, workcell-rpi-001";
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"agent"}, "HOST_ID is required"},
      {{"agent", "this-container"},
       "HOST_ID: this-container is the dashboard's own machine: start the dashboard with --execute to carry out "
       "its steps"},
      {{"agent", "rpi"}, "HOST_ID: unknown host \"rpi\"; an agent reports one of: " + hosts},
      {{"agent", "laptop", "--server", "ftp://dash.lan:8896"},
       "--server: ftp://dash.lan:8896: only http:// and https:// addresses are supported, not ftp://"},
      {{"agent", "laptop", "--server", "dash.lan:8896"},
       "--server: dash.lan:8896: not an http:// or https:// address (write it as https://HOST:PORT)"},
      {{"agent", "laptop", "--server", "http://dash.lan:8896/agents"},
       "--server: http://dash.lan:8896/agents: the address of the dashboard has no path, query or fragment"},
      {{"agent", "laptop", "--server", "http://::1:8896"},
       "--server: http://::1:8896: an IPv6 address must be written in brackets, as in http://[::1]:8896"},
      {{"agent", "laptop", "--interval", "0"}, "--interval: \"0\" is not a whole number of seconds from 1 to 60"},
      {{"agent", "laptop", "--interval", "61"}, "--interval: \"61\" is not a whole number of seconds from 1 to 60"},
      {{"agent", "laptop", "--interval", "2.5"}, "--interval: \"2.5\" is not a whole number of seconds from 1 to 60"},
      {{"agent", "laptop", "--source", "wmi"}, "--source: wmi not in {auto,udev,lsusb,usbipd}"},
      {{"agent", "laptop", "--tunnel", "ssh"}, "--tunnel: ssh not in {relay,tavrix-desktop}"},
      {{"agent", "laptop", "--usbip-server", "windows:3240"},
       "--usbip-server: \"windows:3240\" is not HOST:PORT (an IP address and a port from 1 to 65535)"},
      {{"agent", "laptop", "--usbip-server", "127.0.0.1:0"},
       "--usbip-server: \"127.0.0.1:0\" is not HOST:PORT (an IP address and a port from 1 to 65535)"},
      {{"agent", "workcell-rpi-001", "--source", "usbipd"},
       "--source: usbipd reads the devices of a Windows machine (laptop, azure-vm), run from its WSL2; "
       "workcell-rpi-001 is not one"},
  };
  // Every usage error must end with status 2 and nothing on standard output, and only the first
  // line of standard error is compared. The token is set so that only the arguments are at fault.
  // The trace label is the last argument, which is just "agent" for the first case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run_tavrix({.args = c.args, .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
  }
  // A variable's value is held to what its flag takes, and named.
  RunResult r = run_tavrix({.args = {"agent", "laptop"},
                            .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}, {"TAVRIX_USB_USBIP_SERVER", "windows:3240"}}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "TAVRIX_USB_USBIP_SERVER: \"windows:3240\" is not HOST:PORT (an IP address and a port from 1 to 65535)");
}

// Token problems end with status 1, not the usage status 2, and the whole of standard error is
// compared, not only its first line.
TEST(AgentCommandLine, TheTokenComesFromTheEnvironmentOnly) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const std::string make_one = " (make one with: openssl rand -hex 24)\n";
  // Says where the token comes from, for this very host.
  const std::string not_set =
      "ERROR: TAVRIX_USB_AGENT_TOKEN is not set: on the dashboard's machine, \"tavrix-usb invite laptop\" prints "
      "this host's token and how to join\n";
  // An unset token and an empty one get the same message. Fifteen characters is one short of the
  // minimum of 16. A space, or a CR LF that would begin another header line, fails the
  // visible-ASCII rule.
  const struct {
    std::optional<std::string> token;
    std::string err;
  } cases[] = {
      {std::nullopt, not_set},
      {"", not_set},
      {"fifteen-chars!!", "ERROR: TAVRIX_USB_AGENT_TOKEN: 15 characters, at least 16 are needed" + make_one},
      {"0123456789 abcdef0123",
       "ERROR: TAVRIX_USB_AGENT_TOKEN: only visible ASCII characters may be used, no spaces" + make_one},
      {"0123456789abcdef0123\r\nX-Injected: 1",
       "ERROR: TAVRIX_USB_AGENT_TOKEN: only visible ASCII characters may be used, no spaces" + make_one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("(unset)"));
    // PATH includes doubles_dir() so the scan program is found; each run uses --once and so ends
    // after one attempt.
    RunResult r = run_tavrix({.args = {"agent", "laptop", "--server", url_of(server.port()), "--once"},
                              .env = {{"TAVRIX_USB_AGENT_TOKEN", c.token}, {"PATH", path_with(doubles_dir())}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing reached the dashboard.
  EXPECT_EQ(agent_row(server.port(), "laptop")["last_report_ms"], nullptr);
  // And there is no option that would put it where every user can read it.
  RunResult r = run_tavrix({.args = {"agent", "laptop", "--token", kAgentToken}});
  EXPECT_EQ(r.status, 2);
}

// ---------------------------------------------------------------------------
// Sources against a real dashboard

TEST(AgentLsusbSource, TheListingBecomesTheHostsDevices) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const auto listing = dir.write("listing", kPiListing);
  // --source lsusb reads the listing file named by TAVRIX_FAKE_LSUSB, and --interval 1 makes a
  // report each second.
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url_of(server.port()), "--source", "lsusb",
                               "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_LSUSB", listing.string()}}});
  // kPiListing has four lines, but only three devices count: the 1d6b:0002 root hub is left out.
  const std::string started = "OK: reporting 3 USB devices of workcell-rpi-001 to " + url_of(server.port()) +
                              " every 1 s (lsusb source)\n";
  ASSERT_TRUE(agent.wait_for_out(started)) << agent.out() << agent.err();

  Json state = get_json(server.port(), "/state");
  EXPECT_TRUE(online(state, "workcell-rpi-001"));
  const std::vector<Json> devices = devices_of(state, "workcell-rpi-001");
  // The vendor-less line keeps only "USB Serial". The line with no name at all becomes its ids
  // with the product id upper-cased plus " device".
  const std::pair<const char*, const char*> expected[] = {
      {"workcell-rpi-001:2e8a:0003", "Raspberry Pi RP2 Boot"},
      {"workcell-rpi-001:1a86:7523", "USB Serial"},
      {"workcell-rpi-001:0483:374b", "0483:374B device"},
  };
  ASSERT_EQ(devices.size(), std::size(expected));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(devices[i]["id"], expected[i].first);
    EXPECT_EQ(devices[i]["name"], expected[i].second);
    EXPECT_EQ(devices[i]["class"], "USB device");
    EXPECT_EQ(devices[i]["serial"], nullptr);
    EXPECT_EQ(devices[i]["bus_id"], nullptr);  // lsusb's numbers are no bus-port path
    EXPECT_EQ(devices[i]["mounted_on"], nullptr);
    EXPECT_EQ(devices[i]["source_label"], "Workcell rpi-001");
    EXPECT_EQ(devices[i]["location"], "cloud");
    EXPECT_EQ(devices[i]["demo"], false);
  }
  // The reported interval is --interval in milliseconds: 1 s gives 1000.
  EXPECT_EQ(agent_row(server.port(), "workcell-rpi-001")["interval_ms"], 1000);

  // A device plugged in reaches the dashboard with the next report, and the
  // new count is told once.
  replace_file(listing, std::string(kPiListing) + "Bus 001 Device 006: ID 10c4:ea60 CP2102 USB to UART\n");
  ASSERT_TRUE(agent.wait_for_out("OK: workcell-rpi-001 has 4 USB devices now\n", 3000)) << agent.out();
  EXPECT_EQ(devices_of(get_json(server.port(), "/state"), "workcell-rpi-001").size(), 4u);
  EXPECT_EQ(agent.out(), started + "OK: workcell-rpi-001 has 4 USB devices now\n");
  EXPECT_EQ(agent.err(), "");

  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.wait_exit(2000), -1);
  EXPECT_EQ(agent.killed_by(), SIGTERM);
}

// What usbipd.exe state prints on the laptop: a device with a serial number,
// one without, one attached to WSL, a remembered one that is not plugged in,
// and an entry that does not parse.
constexpr const char* kLaptopState = R"json({
  "Devices": [
    {"BusId": "2-4", "ClientIPAddress": null, "ClientWslInstance": null, "Description": "USB Mass Storage Device",
     "InstanceId": "USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28", "IsForced": false, "PersistedGuid": null,
     "StubInstanceId": null},
    {"BusId": "2-3", "ClientIPAddress": null, "ClientWslInstance": null,
     "Description": "Silicon Labs CP210x USB to UART Bridge (COM5)", "InstanceId": "USB\\VID_10C4&PID_EA60\\6&2C4B4A0E&0&3",
     "IsForced": false, "PersistedGuid": null, "StubInstanceId": null},
    {"BusId": "2-1", "ClientIPAddress": "172.28.0.2", "ClientWslInstance": "Ubuntu",
     "Description": "ST-Link Debug, USB Mass Storage Device", "InstanceId": "USB\\VID_0483&PID_374B\\066BFF495054",
     "IsForced": false, "PersistedGuid": "9b1e3c52-0d4f-4c1a-9e55-2f0c6a7b8d91", "StubInstanceId": null},
    {"BusId": null, "ClientIPAddress": null, "ClientWslInstance": null, "Description": "USB-SERIAL CH340 (COM3)",
     "InstanceId": "USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&2", "IsForced": false,
     "PersistedGuid": "0c1f2d9e-7a6b-4c3d-8e2f-1a0b9c8d7e6f", "StubInstanceId": null},
    {"BusId": "2-7", "ClientIPAddress": null, "ClientWslInstance": null, "Description": "USB Root Hub (USB 3.0)",
     "InstanceId": "ROOT_HUB30", "IsForced": false, "PersistedGuid": null, "StubInstanceId": null}
  ]
})json";

// No --source is given, and laptop is a Windows host, so auto picks usbipd.exe. The log file
// receives a line for each run, which the read count below relies on.
TEST(AgentUsbipdSource, TheLaptopsDevicesFromItsWsl) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const auto log = dir.path() / "usbipd.log";
  // `auto` on a Windows host: usbipd.exe.
  AgentProcess agent({.args = {"laptop", "--server", url_of(server.port()), "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_USBIPD_STATE", dir.write("state.json", kLaptopState).string()},
                              {"TAVRIX_FAKE_USBIPD_LOG", log.string()}}});
  // Three of the five entries count. The entry with a null BusId is not plugged in, and ROOT_HUB30
  // fails the InstanceId form.
  const std::string started =
      "OK: reporting 3 USB devices of laptop to " + url_of(server.port()) + " every 1 s (usbipd source)\n";
  ASSERT_TRUE(agent.wait_for_out(started)) << agent.out() << agent.err();

  const struct {
    const char* id;
    const char* name;
    Json serial;
    const char* bus_id;
    Json mounted_on;
  } expected[] = {
      {"laptop:2e8a:0003", "USB Mass Storage Device", "E660C0D1C7332A28", "2-4", nullptr},
      {"laptop:10c4:ea60", "Silicon Labs CP210x USB to UART Bridge (COM5)", nullptr, "2-3", nullptr},
      {"laptop:0483:374b", "ST-Link Debug, USB Mass Storage Device", "066BFF495054", "2-1", "laptop-wsl2"},
  };
  const Json state = get_json(server.port(), "/state");
  EXPECT_TRUE(online(state, "laptop"));
  const std::vector<Json> devices = devices_of(state, "laptop");
  ASSERT_EQ(devices.size(), std::size(expected));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(devices[i]["id"], expected[i].id);
    EXPECT_EQ(devices[i]["name"], expected[i].name);
    EXPECT_EQ(devices[i]["serial"], expected[i].serial);
    EXPECT_EQ(devices[i]["bus_id"], expected[i].bus_id);
    EXPECT_EQ(devices[i]["mounted_on"], expected[i].mounted_on);
    EXPECT_EQ(devices[i]["class"], "USB device");
    EXPECT_EQ(devices[i]["location"], "local");
  }

  // The laptop's real bus id goes into the plan of a mount.
  HttpReply mount = request(server.port(), "POST", "/mount",
                            R"({"device_id":"laptop:2e8a:0003","target_id":"laptop-wsl2"})");
  EXPECT_EQ(mount.status, 200) << mount.body;
  EXPECT_NE(Json::parse(mount.body)["command"].get<std::string>().find("--busid 2-4"), std::string::npos)
      << mount.body;

  // The entry that does not parse is told once, however often it is read.
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(log), "state") >= 3; }));
  EXPECT_EQ(agent.err(),
            "WARN: usbipd.exe state: device 5 (BusId 2-7) left out: InstanceId is not of the form "
            "USB\\VID_xxxx&PID_xxxx\\...\n");
  // The device count did not change, so standard output is still just the start line.
  EXPECT_EQ(agent.out(), started);
}

TEST(AgentUsbipdSource, AScanThatFailsSendsNoReport) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  TempDir no_programs;
  // Each case checks a different failure point: the program is missing, it exits non-zero, its
  // output is not JSON, or the JSON has no Devices array.
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    // For "not JSON" only the start is fixed, because the parser's own message follows it.
    std::string err;  // the start of standard error
  } cases[] = {
      {"usbipd.exe missing",
       {{"PATH", no_programs.path().string()}},
       "ERROR: scan failed: run usbipd.exe: No such file or directory (os error 2)\n"},
      {"usbipd-win too old for state",
       {{"TAVRIX_FAKE_USBIPD_EXIT", "1"},
        {"TAVRIX_FAKE_USBIPD_STDERR", "usbipd: error: Unrecognized command or argument 'state'.\n"}},
       "ERROR: scan failed: usbipd.exe failed with status 1: usbipd: error: Unrecognized command or argument "
       "'state'.\n"},
      {"not JSON",
       {{"TAVRIX_FAKE_USBIPD_STATE", dir.write("text", "BUSID  VID:PID    DEVICE\n").string()}},
       "ERROR: scan failed: usbipd.exe state: not JSON: "},
      {"no device list",
       {{"TAVRIX_FAKE_USBIPD_STATE", dir.write("empty", "{}").string()}},
       "ERROR: scan failed: usbipd.exe state: no Devices array\n"},
  };
  // Every failure is one line: status 1, nothing on standard output, and exactly one newline on
  // standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    // A case that empties PATH keeps it that way; the others get the usual program directory.
    if (!env.contains("PATH")) env["PATH"] = path_with(doubles_dir());
    env["TAVRIX_USB_AGENT_TOKEN"] = kAgentToken;
    RunResult r = run_tavrix({.args = {"agent", "laptop", "--server", url_of(server.port()), "--once"}, .env = env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(count_of(r.err, "\n"), 1);
  }
  // None of the failed scans reached the dashboard.
  EXPECT_EQ(agent_row(server.port(), "laptop")["last_report_ms"], nullptr);

  // Running on, a failing scan is one WARN line and the host stays offline
  // rather than showing no devices; once the scan works, reporting starts.
  const auto state = dir.write("state.json", "{}");
  const auto log = dir.path() / "usbipd.log";
  // azure-vm is a Windows host, so auto uses usbipd.exe, first reading "{}".
  AgentProcess agent({.args = {"azure-vm", "--server", url_of(server.port()), "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_USBIPD_STATE", state.string()}, {"TAVRIX_FAKE_USBIPD_LOG", log.string()}}});
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(log), "state") >= 3; }));
  // Three or more failed scans still give a single WARN line, and the host stays offline instead
  // of being shown with no devices.
  EXPECT_EQ(agent.err(), "WARN: scan failed, no report sent: usbipd.exe state: no Devices array\n");
  EXPECT_EQ(agent.out(), "");
  EXPECT_FALSE(online(get_json(server.port(), "/state"), "azure-vm"));
  // The new state leaves out ClientIPAddress and the other keys, and the device must still be
  // taken, attached to the Ubuntu instance.
  replace_file(state, R"({"Devices":[{"BusId":"3-2","ClientWslInstance":"Ubuntu","Description":"FT2232H",)"
                      R"("InstanceId":"USB\\VID_0403&PID_6010\\FT9AB2CD"}]})");
  // After failed scans the first good report prints the ordinary start line, with the singular
  // "device" for a count of 1.
  ASSERT_TRUE(agent.wait_for_out("OK: reporting 1 USB device of azure-vm to " + url_of(server.port()) +
                                 " every 1 s (usbipd source)\n"))
      << agent.out();
  const Json now = get_json(server.port(), "/state");
  EXPECT_TRUE(online(now, "azure-vm"));
  const std::vector<Json> devices = devices_of(now, "azure-vm");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["mounted_on"], "azure-wsl2");
}

// The 2.5 s delay is longer than the 1 s interval, so each scan outlasts the interval the agent
// was given.
TEST(AgentUsbipdSource, ASlowScanDoesNotTakeTheHostOffline) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  // usbipd.exe takes longer than the interval the agent was given.
  AgentProcess agent({.args = {"azure-vm", "--server", url_of(server.port()), "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_USBIPD_STATE", dir.write("state.json", kLaptopState).string()},
                              {"TAVRIX_FAKE_USBIPD_DELAY", "2.5"}}});
  // The 10 s wait allows for the slow first scan before the first report.
  ASSERT_TRUE(agent.wait_for_out("OK: reporting 3 USB devices of azure-vm", 10000)) << agent.out() << agent.err();
  // Its reports state an interval that three times covers such a scan.
  EXPECT_EQ(agent_row(server.port(), "azure-vm")["interval_ms"], 3000);

  // Online at every look for three scans and more.
  const auto until = Clock::now() + std::chrono::seconds(8);
  int looks = 0;
  while (Clock::now() < until) {
    const Json row = agent_row(server.port(), "azure-vm");
    ASSERT_EQ(row["online"], true) << "offline after " << looks << " looks: " << row.dump();
    ++looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Repeated scans still warn about the root hub entry only once.
  EXPECT_EQ(agent.err(), "WARN: usbipd.exe state: device 5 (BusId 2-7) left out: InstanceId is not of the form "
                         "USB\\VID_xxxx&PID_xxxx\\...\n");
}

// This form has IsWslAttached and no ClientWslInstance key. true maps to laptop-wsl2 and false to
// no mount, with the devices kept in their listed order.
TEST(AgentUsbipdSource, UsbipdWin4AttachmentsAreSeen) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  // usbipd-win 4 and later: IsWslAttached, and no ClientWslInstance at all.
  const auto state = dir.write("state.json", R"json({"Devices": [
    {"BusId": "1-3", "ClientIPAddress": "172.28.0.2", "Description": "ST-Link Debug", "InstanceId":
     "USB\\VID_0483&PID_374B\\066BFF495054", "IsForced": false, "IsWslAttached": true, "PersistedGuid": null},
    {"BusId": "1-4", "ClientIPAddress": null, "Description": "CP2102", "InstanceId":
     "USB\\VID_10C4&PID_EA60\\0001", "IsForced": false, "IsWslAttached": false, "PersistedGuid": null}]})json");
  RunResult r = run_tavrix({.args = {"agent", "laptop", "--server", url_of(server.port()), "--once"},
                            .env = {{"PATH", path_with(doubles_dir())},
                                    {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                                    {"TAVRIX_FAKE_USBIPD_STATE", state.string()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Json> devices = devices_of(get_json(server.port(), "/state"), "laptop");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["mounted_on"], "laptop-wsl2");
  EXPECT_EQ(devices[1]["mounted_on"], nullptr);
}

// ---------------------------------------------------------------------------
// The agent token

TEST(AgentToken, NoChildOfTheAgentOrTheDashboardSeesIt) {
  // env_log is read below as sections headed "--- lsusb", "--- tavrix-cli" and "--- usbipd.exe",
  // holding the environment each of those programs saw.
  TempDir dir;
  const auto env_log = dir.path() / "env";
  // The dashboard runs lsusb for its own devices and tavrix-cli for its tab.
  {
    ServerOptions options = with_token();
    // no_tab = false makes the dashboard run tavrix-cli for its tab as well as lsusb for its own
    // devices.
    options.no_tab = false;
    options.env["TAVRIX_FAKE_ENV"] = env_log.string();
    options.env["TAVRIX_FAKE_WORKSPACE"] = dir.write("workspace.json", R"({"focusedPanelId":"f"})").string();
    Server server(options);
    ASSERT_TRUE(server.ready());
    get_json(server.port(), "/state");
    const int port = server.port();
    // The agent runs lsusb or usbipd.exe.
    for (const char* source : {"lsusb", "usbipd"}) {
      RunResult r = run_tavrix({.args = {"agent", "laptop", "--server", url_of(port), "--source", source, "--once"},
                                .env = {{"PATH", path_with(doubles_dir())},
                                        {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                                        {"TAVRIX_FAKE_ENV", env_log.string()},
                                        {"TAVRIX_FAKE_USBIPD_STATE", dir.write("state.json", R"({"Devices":[]})").string()}}});
      EXPECT_EQ(r.status, 0) << source << ": " << r.err;
    }
    // Both read the token nonetheless: the agent's reports were taken.
    EXPECT_EQ(agent_row(port, "laptop")["online"], true);
  }
  const std::string seen = read_file(env_log);
  // At least two lsusb sections, one from the agent and at least one from the dashboard, and at
  // least one tavrix-cli section from the dashboard.
  EXPECT_GE(count_of(seen, "--- lsusb\n"), 2) << seen;
  EXPECT_GE(count_of(seen, "--- tavrix-cli\n"), 1) << seen;
  EXPECT_EQ(count_of(seen, "--- usbipd.exe\n"), 1) << seen;
  // The rest of the environment reached the children; only the token was removed, both by name and
  // by value.
  EXPECT_NE(seen.find("\nTAVRIX_FAKE_ENV="), std::string::npos);  // the rest of the environment is there
  EXPECT_EQ(seen.find("TAVRIX_USB_AGENT_TOKEN"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kAgentToken), std::string::npos);
}

// ---------------------------------------------------------------------------
// Lines and statuses

TEST(AgentLines, ADashboardThatStartsLateOrGoesAwayIsWaitedFor) {
  TempDir dir;
  // Nothing listens on this port yet, so the agent's connection is refused until the dashboard
  // starts.
  const int port = free_port();
  const std::string url = url_of(port);
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url, "--source", "lsusb", "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_LSUSB", dir.write("listing", kPiListing).string()}}});
  // The WARN line gives the retry delays, doubling from 1 s up to a cap of 30 s.
  const std::string warn = "WARN: cannot reach the dashboard at " + url +
                           " (connect: Connection refused); trying again after 1, 2, 4 ... at most 30 s\n";
  ASSERT_TRUE(agent.wait_for_err(warn)) << agent.err();

  // std::optional lets the dashboard be destroyed and built again on the same port while the agent
  // keeps running.
  std::optional<Server> server;
  server.emplace(with_token(port));
  ASSERT_TRUE(server->ready());
  const std::string started = "OK: reporting 3 USB devices of workcell-rpi-001 to " + url + " every 1 s (lsusb source)\n";
  ASSERT_TRUE(agent.wait_for_out(started, 5000)) << agent.out() << agent.err();
  // Several refused attempts within one outage still give a single WARN line.
  EXPECT_EQ(agent.err(), warn);  // one line per outage, not one per attempt

  // The dashboard goes away and comes back on the same port.
  server.reset();
  ASSERT_TRUE(agent.wait_for_err(warn + warn)) << agent.err();
  server.emplace(with_token(port));
  ASSERT_TRUE(server->ready());
  const std::string back = "OK: the dashboard at " + url + " answers again; reporting 3 USB devices of workcell-rpi-001\n";
  ASSERT_TRUE(agent.wait_for_out(started + back, 5000)) << agent.out();
  EXPECT_EQ(agent.err(), warn + warn);
  EXPECT_TRUE(online(get_json(server->port(), "/state"), "workcell-rpi-001"));
}

// A refusal ends the agent with status 1 even without --once. A wrong token and a dashboard with
// no agent token each get their own message.
TEST(AgentLines, ADashboardThatRefusesTheReportsEndsTheAgent) {
  TempDir dir;
  const auto listing = dir.write("listing", kPiListing);
  struct Case {
    const char* what;
    ServerOptions server;
    const char* token;
    std::string err;  // with {url} for the dashboard's address
  };
  const Case cases[] = {
      {"a wrong token", with_token(), "another-token-0123456789", "ERROR: the dashboard refused the agent token\n"},
      {"reports not switched on", {.args = {}},
       kAgentToken,
       "ERROR: the dashboard at {url} takes no agent reports (404 for POST /agents/report): start it with "
       "TAVRIX_USB_AGENT_TOKEN set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.server);
    ASSERT_TRUE(server.ready());
    std::string err = c.err;
    // Only the first "{url}" is replaced with the dashboard's address.
    if (auto at = err.find("{url}"); at != std::string::npos) err.replace(at, 5, url_of(server.port()));
    // Not --once: a refusal is not retried.
    AgentProcess agent({.args = {"workcell-rpi-001", "--server", url_of(server.port()), "--source", "lsusb"},
                        .env = {{"TAVRIX_FAKE_LSUSB", listing.string()}, {"TAVRIX_USB_AGENT_TOKEN", c.token}}});
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), err);
  }
}

// --once prints "reported", in the past tense, where the running agent prints "reporting".
TEST(AgentLines, OnceScansOnceAndSaysWhetherTheDashboardTookIt) {
  TempDir dir;
  const auto listing = dir.write("listing", kPiListing);
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  // A host name is resolved like any other.
  const std::string by_name = "http://localhost:" + std::to_string(server.port());
  RunResult ok = run_tavrix({.args = {"agent", "workcell-rpi-001", "--server", by_name, "--source", "lsusb", "--once"},
                             .env = {{"PATH", path_with(doubles_dir())},
                                     {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                                     {"TAVRIX_FAKE_LSUSB", listing.string()}}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "OK: reported 3 USB devices of workcell-rpi-001 to " + by_name + "\n");
  EXPECT_EQ(ok.err, "");
  const Json row = agent_row(server.port(), "workcell-rpi-001");
  EXPECT_EQ(row["devices"], 3);
  EXPECT_EQ(row["online"], true);

  // Nothing listens on a fresh free port. With --once, the unreachable dashboard is an ERROR with
  // status 1 instead of a WARN and a retry.
  const int nobody = free_port();
  RunResult unreachable =
      run_tavrix({.args = {"agent", "workcell-rpi-001", "--server", url_of(nobody), "--source", "lsusb", "--once"},
                  .env = {{"PATH", path_with(doubles_dir())},
                          {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                          {"TAVRIX_FAKE_LSUSB", listing.string()}}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.err,
            "ERROR: could not reach the dashboard at " + url_of(nobody) + " (connect: Connection refused)\n");
}

// FakeDashboard sends answers the real dashboard never gives: an interim 100 before the real
// answer, a 429 with an error text, a body of 100 KiB against a 64 KiB limit, and an error field
// with control characters.
TEST(AgentLines, AnswersTheRealDashboardNeverGivesAreReadRight) {
  TempDir dir;
  const auto listing = dir.write("listing", kPiListing);
  const std::string ok = http_reply("200 OK", R"({"devices":3,"host_id":"workcell-rpi-001","ok":true})");
  const struct {
    const char* what;
    std::vector<std::string> replies;
    int status;
    std::string out;  // with {url} for the dashboard's address
    std::string err;
  } cases[] = {
      {"an interim 100 Continue first", {"HTTP/1.1 100 Continue\r\n\r\n" + ok}, 0,
       "OK: reported 3 USB devices of workcell-rpi-001 to {url}\n", ""},
      {"asked to come back later", {http_reply("429 Too Many Requests", R"({"error":"slow down"})")}, 1, "",
       "ERROR: could not reach the dashboard at {url} (it answered 429 Too Many Requests: slow down)\n"},
      {"an answer larger than any dashboard's",
       {http_reply("200 OK", "{\"ok\":true,\"pad\":\"" + std::string(100 * 1024, 'x') + "\"}")}, 1, "",
       "ERROR: could not reach the dashboard at {url} (read response: the body is larger than 64 KiB)\n"},
      {"control characters in its error",
       {http_reply("400 Bad Request", R"({"error":"\u001b]0;owned\u0007bad\nOK: forged"})")}, 1, "",
       "ERROR: the dashboard rejected the report: \\x1b]0;owned\\x07bad\\nOK: forged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDashboard dashboard(c.replies);
    const std::string url = url_of(dashboard.port());
    // Replaces only the first "{url}", which is enough because each expected line holds at most
    // one.
    auto with_url = [&](std::string text) {
      if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
      return text;
    };
    RunResult r = run_tavrix({.args = {"agent", "workcell-rpi-001", "--server", url, "--source", "lsusb", "--once"},
                              .env = {{"PATH", path_with(doubles_dir())},
                                      {"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                                      {"TAVRIX_FAKE_LSUSB", listing.string()}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, with_url(c.out));
    EXPECT_EQ(r.err, with_url(c.err));
  }

  // Running on, 429 is waited out like a dashboard that is down.
  FakeDashboard busy({http_reply("429 Too Many Requests", ""), ok});
  const std::string url = url_of(busy.port());
  AgentProcess agent({.args = {"workcell-rpi-001", "--server", url, "--source", "lsusb", "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_LSUSB", listing.string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: reporting 3 USB devices of workcell-rpi-001 to " + url, 5000))
      << agent.out() << agent.err();
  // A running agent treats 429 like a dashboard that is down: one WARN line with the backoff, then
  // the start line once the ok answer comes.
  EXPECT_EQ(agent.err(), "WARN: cannot reach the dashboard at " + url +
                             " (it answered 429 Too Many Requests); trying again after 1, 2, 4 ... at most 30 s\n");
}

TEST(AgentLines, WhatUsbipdSaysIsShownEscapedOnItsOwnLine) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const std::string url = url_of(server.port());
  // Text from usbipd.exe reaches standard error only with its control characters escaped, so it
  // cannot start a line of its own or change the terminal.
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"a BusId that would start a line of its own",
       {{"TAVRIX_FAKE_USBIPD_STATE",
         dir.write("state.json", R"json({"Devices": [
            {"BusId": "2-4\nOK: forged", "Description": "x\u001b[2J", "InstanceId": "USB\\VID_2E8A&PID_0003\\E6"},
            {"BusId": "2-1\u001b]0;owned\u0007", "Description": "y", "InstanceId": "USB\\VID_0483&PID_374B\\06"},
            {"BusId": "2-3", "Description": "z\nOK: forged", "InstanceId": "USB\\VID_10C4&PID_EA60\\01"}]})json")
             .string()}},
       0, "OK: reported 1 USB device of laptop to " + url + "\n",
       "WARN: usbipd.exe state: device 1 (BusId 2-4\\nOK: forged) left out: BusId is not a USB bus-port path\n"
       "WARN: usbipd.exe state: device 2 (BusId 2-1\\x1b]0;owned\\x07) left out: BusId is not a USB bus-port path\n"},
      {"a complaint with a window title and a second line",
       {{"TAVRIX_FAKE_USBIPD_EXIT", "1"}, {"TAVRIX_FAKE_USBIPD_STDERR", "\x1b]0;owned\x07" "denied\r\nOK: forged\n"}},
       1, "", "ERROR: scan failed: usbipd.exe failed with status 1: \\x1b]0;owned\\x07" "denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    env["PATH"] = path_with(doubles_dir());
    env["TAVRIX_USB_AGENT_TOKEN"] = kAgentToken;
    RunResult r = run_tavrix({.args = {"agent", "laptop", "--server", url, "--once"}, .env = env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Nothing answers on the free port, but lsusb hangs before any report is tried. Each signal must
// end the agent by that signal within 2 s.
TEST(AgentSignals, InterruptAndTerminateEndItAtOnceWithWhatItStarted) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const auto pids = dir.path() / "pids";
    // lsusb hangs, with a sleep of its own: the agent waits for its scan.
    AgentProcess agent({.args = {"workcell-rpi-001", "--server", url_of(free_port()), "--source", "lsusb"},
                        .env = {{"TAVRIX_FAKE_LSUSB_MODE", dir.write("mode", "hang").string()},
                                {"TAVRIX_FAKE_LSUSB_PIDS", pids.string()}}});
    // A non-empty pids file shows the hanging lsusb has started, so the signal arrives while the
    // agent waits on its scan.
    ASSERT_TRUE(wait_until([&] { return !read_file(pids).empty(); }));
    const auto start = Clock::now();
    ::kill(agent.pid(), signal);
    EXPECT_EQ(agent.wait_exit(2000), -1);
    EXPECT_EQ(agent.killed_by(), signal);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    std::istringstream in(read_file(pids));
    std::vector<int> hung;
    for (int pid; in >> pid;) hung.push_back(pid);
    // Two pids: the hanging lsusb and the sleep it started. Both must end within 2 s after the
    // agent does, and a zombie counts as ended.
    ASSERT_EQ(hung.size(), 2u);
    EXPECT_TRUE(wait_until([&] { return std::all_of(hung.begin(), hung.end(), ended); }, 2000));
    // SIGKILL afterwards clears either process if the check above failed, so none outlives the
    // test.
    for (const int pid : hung) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tavrix::test
