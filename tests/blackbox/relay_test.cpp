// Mounts across machines through the dashboard's relay: the real dashboard
// (this container, with --execute, takes the target's part in-process), real
// agents of the device's machines, a USB/IP server that speaks the wire
// protocol as usbipd-win would, and a usbip stand-in that imports through
// the relay's port and keeps checking URBs through it.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
const std::string kWire = TAVRIX_USBIP_WIRE;

bool eventually(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A USB/IP server on a free loopback port exporting `devices` ("2-4=2e8a:0003"),
// stopped with the test.
class WireServer {
 public:
  explicit WireServer(const std::vector<std::string>& devices) {
    std::vector<std::string> words = {kWire, "serve", "--port", "0", "--ready-file", (dir_.path() / "ready").string()};
    words.insert(words.end(), devices.begin(), devices.end());
    pid_ = start_background(words, {}, (dir_.path() / "out").string(), (dir_.path() / "err").string());
    eventually([&] { return !read_file(dir_.path() / "ready").empty(); }, 10000);
    port_ = std::atoi(read_file(dir_.path() / "ready").c_str());
  }
  ~WireServer() {
    ::kill(pid_, SIGKILL);
    wait_for_end(pid_, 5000);
  }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// The laptop's RP2040 at 2-4, seen by usbipd.exe; its USB/IP server on the wire.
class RelayMount : public testing::TestWithParam<bool> {
 protected:
  RelayMount() {
    state_.write("usbipd/devices/2-4", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28")");
  }

  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    ASSERT_GT(wire_.port(), 0);
    start_laptop();
  }

  // The laptop's agent, over TLS with the dashboard's pin when the case says so.
  void start_laptop(std::string usbip_server = "") {
    if (usbip_server.empty()) usbip_server = "127.0.0.1:" + std::to_string(wire_.port());
    std::vector<std::string> args = {"laptop", "--execute", "--source", "usbipd", "--interval", "1",
                                     "--usbip-server", usbip_server};
    if (GetParam()) {
      std::smatch pin;
      const std::string started = server_.out();
      ASSERT_TRUE(std::regex_search(started, pin, std::regex("key pin (sha256//\\S+)\n"))) << started;
      args.insert(args.end(), {"--server", "https://127.0.0.1:" + std::to_string(server_.port()), "--pin", pin[1].str()});
    } else {
      args.insert(args.end(), {"--server", "http://127.0.0.1:" + std::to_string(server_.port())});
    }
    laptop_.reset();
    laptop_.emplace(AgentOptions{.args = args, .env = {{"TAVRIX_FAKE_STATE_DIR", state_.path().string()}}});
    ASSERT_TRUE(laptop_->wait_for_out("carrying out the steps", 10000)) << laptop_->err();
  }

  RunResult client(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", std::to_string(server_.port()), "--wait"});
    return run_tavrix({.args = std::move(args), .env = {}, .timeout = std::chrono::seconds(90)});
  }

  Json relays() { return Json::parse(request(server_.port(), "GET", "/relays").body)["relays"]; }

  Json device() {
    const Json state = Json::parse(request(server_.port(), "GET", "/state").body);
    for (const Json& d : state["devices"]) {
      if (d["id"] == "laptop:2e8a:0003") return d;
    }
    return nullptr;
  }

  Json last_log_entry() {
    const Json log = Json::parse(request(server_.port(), "GET", "/log").body);
    return log["actions"].empty() ? Json() : log["actions"][0];
  }

  // Good URB round trips the usbip stand-in counted through relay port P.
  long good_pairs(const std::string& bus_id, int port) {
    const std::string text = read_file(state_.path() / "usbip" / "wire" / (bus_id + "-" + std::to_string(port)));
    return text.starts_with("ok ") ? std::atol(text.c_str() + 3) : -1;
  }

  bool broken(const std::string& bus_id, int port) {
    return read_file(state_.path() / "usbip" / "wire" / (bus_id + "-" + std::to_string(port))).starts_with("broken");
  }

  // The relay port the attach named, from the stand-in's calls.
  int relay_port(std::size_t nth = 0) {
    std::istringstream calls(read_file(state_.path() / "calls"));
    std::size_t seen = 0;
    for (std::string line; std::getline(calls, line);) {
      std::smatch port;
      if (std::regex_search(line, port, std::regex("^usbip\t--tcp-port\t(\\d+)\tattach")) && seen++ == nth) {
        return std::stoi(port[1].str());
      }
    }
    return 0;
  }

  std::string log_text() { return server_.out() + server_.err(); }

  TempDir state_;
  WireServer wire_{{"2-4=2e8a:0003"}};
  Server server_{{.args = {"--execute"},
                  .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                          {"TAVRIX_FAKE_STATE_DIR", state_.path().string()},
                          {"XDG_STATE_HOME", state_.path().string()}}}};
  std::optional<AgentProcess> laptop_;
};

TEST_P(RelayMount, TheMountGoesThroughTheRelayAndTheUnmountClosesIt) {
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "this-container"});
  ASSERT_EQ(mounted.status, 0) << mounted.err << mounted.out << laptop_->out() << laptop_->err() << log_text();
  const Json entry = last_log_entry();
  ASSERT_EQ(entry["steps"].size(), 3u) << entry.dump();
  EXPECT_EQ(entry["steps"][1]["command"], "tavrix-desktop tunnel --reverse --expose laptop:3240");
  EXPECT_NE(entry["steps"][1]["output"].get<std::string>().find("answers"), std::string::npos) << entry.dump();
  EXPECT_NE(entry["steps"][2]["output"].get<std::string>().find("through the dashboard's relay"), std::string::npos)
      << entry.dump();
  const int port = relay_port();
  ASSERT_GT(port, 0) << read_file(state_.path() / "calls");
  EXPECT_NE(port, 3240);
  // URBs go both ways through the relay, and keep going.
  ASSERT_TRUE(eventually([&] { return good_pairs("2-4", port) >= 20; })) << read_file(state_.path() / "calls");
  const Json open = relays();
  ASSERT_EQ(open.size(), 1u) << open.dump();
  EXPECT_EQ(open[0]["state"], "open");
  EXPECT_EQ(open[0]["device_id"], "laptop:2e8a:0003");
  EXPECT_EQ(open[0]["source_host"], "laptop");
  EXPECT_EQ(open[0]["target_host"], "this-container");
  EXPECT_EQ(open[0]["bus_id"], "2-4");
  EXPECT_GT(open[0]["bytes_up"].get<std::uint64_t>(), 64u * 20);
  EXPECT_GT(open[0]["bytes_down"].get<std::uint64_t>(), 64u * 20);
  EXPECT_TRUE(eventually([&] { return device()["mounted_on"] == "this-container"; })) << device().dump();
  const long before = good_pairs("2-4", port);
  EXPECT_TRUE(eventually([&] { return good_pairs("2-4", port) >= before + 50; }))
      << read_file(state_.path() / "usbip" / "wire" / ("2-4-" + std::to_string(port))) << log_text() << laptop_->out();

  RunResult unmounted = client({"unmount", "laptop:2e8a:0003"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err << unmounted.out;
  const std::string calls = read_file(state_.path() / "calls");
  EXPECT_NE(calls.find("usbip\tdetach\t-p\t0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("usbipd.exe\tunbind\t--busid\t2-4\n"), std::string::npos) << calls;
  EXPECT_TRUE(eventually([&] { return relays().empty(); })) << relays().dump();
  const std::string id = open[0]["relay_id"];
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(log_text(), std::regex("relay " + id + " of laptop:2e8a:0003 closed after \\d+ s, \\d+ moved: unmounted\n"));
  })) << log_text();
  EXPECT_EQ(read_file(state_.path() / "usbip" / "ports" / "0"), "") << "the relay's port is detached";
}

TEST_P(RelayMount, AKilledOrFrozenSourceClosesTheRelayAndTheRouteAttachesAgain) {
  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "this-container"}).status, 0) << log_text();
  const int first = relay_port();
  ASSERT_TRUE(eventually([&] { return good_pairs("2-4", first) >= 5; }));
  // Frozen: its leg goes silent, and the dashboard gives up on it within 15 s.
  ::kill(laptop_->pid(), SIGSTOP);
  EXPECT_TRUE(eventually([&] { return relays().empty(); }, 30000)) << relays().dump();
  EXPECT_NE(log_text().find("no frame for 15 s"), std::string::npos) << log_text();
  EXPECT_TRUE(eventually([&] { return broken("2-4", first); }));
  ::kill(laptop_->pid(), SIGCONT);
  // The route stands: through a new relay on a new port.
  ASSERT_TRUE(eventually([&] { return relay_port(1) > 0; }, 40000)) << read_file(state_.path() / "calls") << log_text();
  const int second = relay_port(1);
  EXPECT_TRUE(eventually([&] { return good_pairs("2-4", second) >= 5; })) << log_text();
  // Killed: its connections end at once, and so does the relay.
  ::kill(laptop_->pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return broken("2-4", second); })) << log_text();
  EXPECT_TRUE(eventually([&] { return relays().empty(); })) << relays().dump();
}

// An agent that carries out the target's part on a machine of its own:
// azure-wsl2, a Linux host whose usbip keeps its state in `dir`.
AgentProcess target_agent(const TempDir& dir, const std::string& server_address, const std::string& pin) {
  std::vector<std::string> args = {"azure-wsl2", "--execute", "--source", "lsusb", "--interval", "1", "--server",
                                   server_address};
  if (!pin.empty()) args.insert(args.end(), {"--pin", pin});
  return AgentProcess({.args = args,
                       .env = {{"TAVRIX_FAKE_STATE_DIR", dir.path().string()},
                               {"TAVRIX_FAKE_LSUSB", dir.write("listing", "").string()}}});
}

TEST_P(RelayMount, TheDashboardGoneClosesTheTargetsEndAndTheRouteAttachesAgainOnceItIsBack) {
  std::smatch pin;
  const std::string started = server_.out();
  if (GetParam()) {
    ASSERT_TRUE(std::regex_search(started, pin, std::regex("key pin (sha256//\\S+)\n")));
  }
  const std::string address =
      (GetParam() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port());
  TempDir azure;
  AgentProcess target = target_agent(azure, address, GetParam() ? pin[1].str() : "");
  ASSERT_TRUE(target.wait_for_out("carrying out the steps", 10000)) << target.err();
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "azure-wsl2"});
  ASSERT_EQ(mounted.status, 0) << mounted.err << log_text() << target.out() << target.err();
  const auto status_file = [&](int nth) {
    std::istringstream calls(read_file(azure.path() / "calls"));
    int seen = 0;
    for (std::string line; std::getline(calls, line);) {
      std::smatch port;
      if (std::regex_search(line, port, std::regex("^usbip\t--tcp-port\t(\\d+)\tattach")) && seen++ == nth) {
        return azure.path() / "usbip" / "wire" / ("2-4-" + port[1].str());
      }
    }
    return std::filesystem::path();
  };
  ASSERT_FALSE(status_file(0).empty()) << read_file(azure.path() / "calls");
  const auto pairs = [&](int nth) {
    const std::string text = read_file(status_file(nth));
    return text.starts_with("ok ") ? std::atol(text.c_str() + 3) : -1L;
  };
  ASSERT_TRUE(eventually([&] { return pairs(0) >= 5; })) << read_file(status_file(0)) << target.out();
  EXPECT_EQ(relays()[0]["target_host"], "azure-wsl2");

  // The dashboard is killed: the target's agent closes its end at once.
  const int port = server_.port();
  ::kill(server_.pid(), SIGKILL);
  server_.wait_exit();
  EXPECT_TRUE(eventually([&] { return read_file(status_file(0)).starts_with("broken"); }))
      << read_file(status_file(0)) << target.out();
  // Started again on its port and folder: the route it kept attaches the board again, through a new relay.
  Server again{{.args = {"--execute"},
                .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken},
                        {"TAVRIX_FAKE_STATE_DIR", state_.path().string()},
                        {"XDG_STATE_HOME", state_.path().string()}},
                .port = port}};
  ASSERT_TRUE(again.ready()) << again.err();
  EXPECT_TRUE(eventually([&] { return !status_file(1).empty() && pairs(1) >= 5; }, 60000))
      << read_file(azure.path() / "calls") << again.out() << target.out() << laptop_->out();
}

TEST_P(RelayMount, TwoDevicesOfTwoMachinesGoToOneTargetEachThroughItsOwnRelay) {
  // The Azure VM's FTDI board at 1-3, behind a USB/IP server of its own.
  TempDir azure;
  azure.write("usbipd/devices/1-3", R"("Description":"FT2232H","InstanceId":"USB\\VID_0403&PID_6010\\FT55AA01")");
  WireServer azure_wire({"1-3=0403:6010"});
  std::vector<std::string> args = {"azure-vm", "--execute", "--source", "usbipd", "--interval", "1",
                                   "--usbip-server", "127.0.0.1:" + std::to_string(azure_wire.port()),
                                   "--server", "http://127.0.0.1:" + std::to_string(server_.port())};
  AgentProcess vm({.args = args, .env = {{"TAVRIX_FAKE_STATE_DIR", azure.path().string()}}});
  ASSERT_TRUE(vm.wait_for_out("carrying out the steps", 10000)) << vm.err();

  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "this-container"}).status, 0) << log_text();
  RunResult second = client({"mount", "azure-vm:0403:6010", "this-container"});
  ASSERT_EQ(second.status, 0) << second.err << log_text() << vm.out() << vm.err();
  const int laptop_port = relay_port(0);
  const int vm_port = relay_port(1);
  EXPECT_NE(laptop_port, vm_port);
  EXPECT_TRUE(eventually([&] { return good_pairs("2-4", laptop_port) >= 20 && good_pairs("1-3", vm_port) >= 20; }))
      << read_file(state_.path() / "calls") << log_text();
  const Json open = relays();
  ASSERT_EQ(open.size(), 2u) << open.dump();
  EXPECT_EQ(open[0]["device_id"], "laptop:2e8a:0003");
  EXPECT_EQ(open[1]["device_id"], "azure-vm:0403:6010");
  EXPECT_EQ(open[1]["source_host"], "azure-vm");
}

// A host's own token, made from the dashboard's secret.
std::string host_token(const std::string& host) {
  const RunResult made = run_tavrix({.args = {"agent-token", host}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}}});
  std::string token = made.out;
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

TEST_P(RelayMount, EveryWrongLegIsRefusedAndTheRelayInPlaceGoesOn) {
  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "this-container"}).status, 0) << log_text();
  const int port = relay_port();
  ASSERT_TRUE(eventually([&] { return good_pairs("2-4", port) >= 5; }));
  const std::string id = relays()[0]["relay_id"];
  const std::string laptop = host_token("laptop");
  const std::string container = host_token("this-container");
  struct Case {
    const char* what;
    std::string host;
    std::string relay;
    std::string token;  // empty: none
    int status;
  };
  const Case cases[] = {
      {"no token", "laptop", id, "", 401},
      {"another host's token", "laptop", id, host_token("azure-wsl2"), 401},
      {"the source's token for the target's end", "this-container", id, laptop, 401},
      {"an unknown relay", "laptop", "AAAAAAAAAAAAAAAAAAAAAA", laptop, 404},
      {"the source's end a second time", "laptop", id, laptop, 409},
      // This container's end is the dashboard's own: no token opens it.
      {"the target's end, held in the dashboard", "this-container", id, container, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw = "GET /agents/relay?host_id=" + c.host + "&relay_id=" + c.relay +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!c.token.empty()) raw += "Authorization: Bearer " + c.token + "\r\n";
    const HttpReply reply = send_raw(server_.port(), raw + "\r\n");
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  const long before = good_pairs("2-4", port);
  EXPECT_TRUE(eventually([&] { return good_pairs("2-4", port) >= before + 20; })) << log_text();
  ASSERT_EQ(relays().size(), 1u);
  EXPECT_EQ(relays()[0]["state"], "open");
}

TEST_P(RelayMount, WithoutAUsbipServerTheTunnelStepSaysSo) {
  start_laptop("127.0.0.1:1");
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "this-container"});
  EXPECT_EQ(mounted.status, 1);
  const Json entry = last_log_entry();
  EXPECT_EQ(entry["steps"][1]["status"], "failed") << entry.dump();
  EXPECT_EQ(entry["steps"][1]["output"],
            "no USB/IP server answers at 127.0.0.1:1 (Connection refused): is usbipd running there?");
  EXPECT_EQ(entry["steps"][2]["output"], "not attached: no relay without the tunnel step of laptop") << entry.dump();
  EXPECT_TRUE(relays().empty());
}

INSTANTIATE_TEST_SUITE_P(Legs, RelayMount, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "OverTls" : "Plain"; });

}  // namespace
}  // namespace tavrix::test
