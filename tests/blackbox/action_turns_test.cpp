// Carried-out actions that tell the truth: one at a time per device, each
// followed by its own entry id through GET /log (and by `mount --wait`), and
// never a native mount reported done with nothing moved. The test plays the
// agents over the work routes, so every step's fate is chosen here.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;
constexpr const char* kBoard = "laptop:2e8a:0003";
constexpr const char* kSecondBoard = "laptop:2e8a:0003@2-5";
constexpr const char* kCh340 = "workcell-rpi-001:1a86:7523";
const Json kCh340OnAzure = {{"vid", 0x1A86},         {"pid", 0x7523},      {"name", "CH340"},
                            {"serial", nullptr},     {"class", "CDC serial"}, {"bus_id", "1-1"},
                            {"mounted_on", "azure-wsl2"}, {"attached", true}};

// "{device} has a {op} running since {N} s; wait for its outcome", for any N.
testing::AssertionResult busy_error(const std::string& body, const std::string& device, const std::string& op) {
  const std::string error = Json::parse(body).value("error", "");
  const std::string head = device + " has a " + op + " running since ";
  const std::string tail = " s; wait for its outcome";
  const bool fits = error.size() > head.size() + tail.size() && error.starts_with(head) && error.ends_with(tail) &&
                    error.substr(head.size(), error.size() - head.size() - tail.size()).find_first_not_of(
                        "0123456789") == std::string::npos;
  if (fits) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not the busy error of " << device << ": " << body;
}

Json board(const std::string& serial, const std::string& bus_id, bool attached = false, Json mounted_on = nullptr) {
  return {{"vid", 0x2E8A}, {"pid", 3},          {"name", "RP2 Boot"},       {"serial", serial},
          {"class", "USB device"}, {"bus_id", bus_id}, {"mounted_on", mounted_on}, {"attached", attached}};
}

Json host_report(const std::string& host, bool executes, Json devices = Json::array()) {
  return {{"host_id", host}, {"interval_ms", 60000}, {"executes", executes}, {"devices", std::move(devices)}};
}

class ActionTurns : public testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    server_ = std::make_unique<Server>(ServerOptions{
        .args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state_.path().string()}}});
    ASSERT_TRUE(server_->ready()) << server_->err();
  }

  int port() const { return server_->port(); }
  HttpReply report(const Json& body) { return request(port(), "POST", "/agents/report", body.dump(), {kBearer}); }
  // Two like boards on the laptop, which carries out work.
  void two_boards() {
    ASSERT_EQ(report(host_report("laptop", true,
                                 {board("E660C0D1C7332A28", "2-4"), board("E660C0D1C7332B39", "2-5")}))
                  .status,
              200);
  }
  HttpReply act(const std::string& path, const std::string& device, const std::string& target = "") {
    Json body{{"device_id", device}};
    if (!target.empty()) body["target_id"] = target;
    return request(port(), "POST", path, body.dump());
  }
  Json log() { return Json::parse(request(port(), "GET", "/log").body)["actions"]; }
  HttpReply entry(std::uint64_t id) { return request(port(), "GET", "/log?entry_id=" + std::to_string(id)); }
  Json take_work(const std::string& host, std::chrono::milliseconds wait = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (true) {
      HttpReply work = request(port(), "GET", "/agents/work?host_id=" + host + "&wait=0", "", {kBearer});
      EXPECT_EQ(work.status, 200) << work.body;
      Json steps = work.status == 200 ? Json::parse(work.body)["steps"] : Json::array();
      if (!steps.empty() || std::chrono::steady_clock::now() >= give_up) return steps;
      std::this_thread::sleep_for(20ms);
    }
  }
  HttpReply outcome(const std::string& host, const Json& step, const char* status, const std::string& output = "") {
    return request(port(), "POST", "/agents/outcome",
                   Json{{"host_id", host},
                        {"step_id", step["id"]},
                        {"status", status},
                        {"exit_status", std::string(status) == "failed" ? Json(1) : Json(0)},
                        {"output", output}}
                       .dump(),
                   {kBearer});
  }
  // The entry of `id` once its outcome is in.
  Json settled(std::uint64_t id) {
    for (int i = 0; i < 300; ++i) {
      HttpReply r = entry(id);
      if (r.status != 200) return Json();
      Json e = Json::parse(r.body);
      if (e.value("outcome", "") != "running") return e;
      std::this_thread::sleep_for(20ms);
    }
    return Json();
  }

  TempDir state_;
  std::unique_ptr<Server> server_;
};

TEST_F(ActionTurns, TwoMountsRacingForOneDeviceLetExactlyOneRun) {
  two_boards();
  const std::size_t logged = log().size();
  auto first = std::async(std::launch::async, [&] { return act("/mount", kBoard, "laptop-wsl2"); });
  auto second = std::async(std::launch::async, [&] { return act("/mount", kBoard, "laptop-wsl2"); });
  const HttpReply a = first.get();
  const HttpReply b = second.get();
  ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << "\n" << b.body;
  const HttpReply& refused = a.status == 200 ? b : a;
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(busy_error(refused.body, kBoard, "mount"));
  EXPECT_EQ(Json::parse(refused.body).size(), 1u);
  EXPECT_EQ(log().size(), logged + 1) << "the refused one logs nothing";
}

TEST_F(ActionTurns, ADeviceIsBusyUntilItsOutcomeIsInAndOtherBoardsAreNot) {
  two_boards();
  const HttpReply mounted = act("/mount", kBoard, "laptop-wsl2");
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  const std::uint64_t id = Json::parse(mounted.body)["entry_id"];
  const std::size_t logged = log().size();

  // Every action on the same board waits its turn; unmount, reset and the
  // other operations alike. The other board of the same kind is free.
  struct Case {
    const char* path;
    const char* target;
  };
  for (const Case& c : {Case{"/unmount", ""}, Case{"/reset", ""}, Case{"/sniff", ""}, Case{"/mount", "laptop-wsl2"}}) {
    SCOPED_TRACE(c.path);
    HttpReply r = act(c.path, kBoard, c.target);
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(busy_error(r.body, kBoard, "mount"));
  }
  EXPECT_EQ(log().size(), logged);
  const HttpReply other = act("/mount", kSecondBoard, "laptop-wsl2");
  EXPECT_EQ(other.status, 200) << other.body;

  // The bind fails: the entry says so, and the board is free at once.
  Json steps = take_work("laptop");
  ASSERT_FALSE(steps.empty());
  for (const Json& step : steps) {
    if (step["bus_id"] == "2-4") {
      ASSERT_EQ(outcome("laptop", step, "failed", "usbipd: error: busy\n").status, 200);
    }
  }
  EXPECT_EQ(settled(id)["outcome"], "failed");
  EXPECT_EQ(act("/mount", kBoard, "laptop-wsl2").status, 200);
}

TEST_F(ActionTurns, TheLogIsReadWholeAndEachCarriedEntryByItsId) {
  two_boards();
  const HttpReply mounted = act("/mount", kBoard, "laptop-wsl2");
  ASSERT_EQ(mounted.status, 200);
  const Json answer = Json::parse(mounted.body);
  ASSERT_TRUE(answer["entry_id"].is_number_unsigned()) << mounted.body;
  const std::uint64_t id = answer["entry_id"];

  HttpReply found = entry(id);
  ASSERT_EQ(found.status, 200);
  const Json own = Json::parse(found.body);
  EXPECT_EQ(own["entry_id"], id);
  EXPECT_EQ(own["op"], "mount");
  EXPECT_EQ(own["outcome"], "running");
  EXPECT_EQ(log()[0], own);

  // Actions that are only recorded have no id: the tests of a board the
  // workcell (which records only) shows mounted on azure-wsl2, where no agent
  // runs. 105 of them push the mount out of the log, which keeps 100.
  ASSERT_EQ(report(host_report("workcell-rpi-001", false, {kCh340OnAzure})).status, 200);
  for (int i = 0; i < 105; ++i) {
    HttpReply r = act("/test", kCh340);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_FALSE(Json::parse(r.body).contains("entry_id")) << "recorded only: no id";
  }
  const Json whole = log();
  EXPECT_EQ(whole.size(), 100u);
  EXPECT_GT(whole[0]["ts"].get<std::uint64_t>(), 0u);
  EXPECT_GE(whole[0]["ts"], whole[99]["ts"]) << "newest first";

  struct Case {
    std::string query;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {std::to_string(id), 404, "entry " + std::to_string(id) + " has left the log, which keeps the newest 100 entries"},
      {"17", 404, "entry 17 is unknown to this dashboard: it was made before this dashboard started"},
      {"x1", 400, "entry_id: give the whole number a carried-out action answered with"},
      {"", 400, "entry_id: give the whole number a carried-out action answered with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = request(port(), "GET", "/log?entry_id=" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}}));
  }
}

// `mount --wait` follows its own entry, however many others are logged.
TEST_F(ActionTurns, WaitReportsAFailedMountWhateverElseIsLogged) {
  for (int others : {25, 105}) {
    SCOPED_TRACE(others);
    ServerOptions options{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}}};
    Server server(options);
    ASSERT_TRUE(server.ready());
    server_.reset();  // the fixture's own dashboard is not needed here
    const int p = server.port();
    auto send = [&](const std::string& method, const std::string& path, const Json& body, bool agent = false) {
      return request(p, method, path, body.is_null() ? "" : body.dump(),
                     agent ? std::vector<std::string>{kBearer} : std::vector<std::string>{});
    };
    ASSERT_EQ(send("POST", "/agents/report",
                   host_report("laptop", true, {board("E660C0D1C7332A28", "2-4"), board("E660C0D1C7332B39", "2-5")}),
                   true)
                  .status,
              200);
    // The test board has its own entry in a log that others fill meanwhile.
    ASSERT_EQ(send("POST", "/agents/report", host_report("workcell-rpi-001", false, {kCh340OnAzure}), true).status,
              200);
    auto waiting = std::async(std::launch::async, [&] {
      return run_tavrix({.args = {"mount", kBoard, "laptop-wsl2", "--port", std::to_string(p), "--wait"},
                         .timeout = std::chrono::seconds(60)});
    });
    Json steps;
    for (int i = 0; i < 500 && steps.empty(); ++i) {
      HttpReply work = send("GET", "/agents/work?host_id=laptop&wait=0", Json(), true);
      steps = Json::parse(work.body)["steps"];
      if (steps.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(steps.size(), 1u);
    for (int i = 0; i < others; ++i) {
      ASSERT_EQ(send("POST", "/test", Json{{"device_id", kCh340}}).status, 200);
    }
    ASSERT_EQ(send("POST", "/agents/outcome",
                   Json{{"host_id", "laptop"},
                        {"step_id", steps[0]["id"]},
                        {"status", "failed"},
                        {"exit_status", 1},
                        {"output", "usbipd: warning: one\nusbipd: error: Device is in use.\n"}},
                   true)
                  .status,
              200);
    const RunResult client = waiting.get();
    if (others <= 95) {
      EXPECT_EQ(client.status, 1) << client.out << client.err;
      EXPECT_EQ(client.out, "");
      EXPECT_EQ(client.err, std::string("ERROR: the mount of ") + kBoard +
                                " failed on laptop: usbipd bind --busid 2-4: usbipd: error: Device is in use.\n");
    } else {
      // Pushed out of the log before the client saw its outcome, or seen
      // failed: never a success.
      EXPECT_EQ(client.status, 1) << client.out << client.err;
      EXPECT_EQ(client.out, "");
      EXPECT_TRUE(client.err.find("failed on laptop") != std::string::npos ||
                  client.err.find("left the dashboard's log before its outcome came") != std::string::npos)
          << client.err;
    }
  }
}

TEST_F(ActionTurns, WaitAcrossARestartEndsWithAnUnknownOutcomeAndTheOldStepIsRefused) {
  two_boards();
  auto waiting = std::async(std::launch::async, [&] {
    return run_tavrix({.args = {"mount", kBoard, "laptop-wsl2", "--port", std::to_string(port()), "--wait"},
                       .timeout = std::chrono::seconds(60)});
  });
  const Json steps = take_work("laptop");
  ASSERT_EQ(steps.size(), 1u);
  // The dashboard goes away mid-mount and a new one takes its port.
  const int old_port = port();
  server_.reset();
  server_ = std::make_unique<Server>(ServerOptions{
      .args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state_.path().string()}},
      .port = old_port});
  ASSERT_TRUE(server_->ready()) << server_->err();
  const RunResult client = waiting.get();
  EXPECT_EQ(client.status, 1);
  EXPECT_NE(client.err.find("ERROR: the dashboard on port " + std::to_string(old_port) +
                            " no longer knows the mount of " + kBoard),
            std::string::npos)
      << client.err;
  EXPECT_NE(client.err.find("is unknown: look at the device"), std::string::npos) << client.err;

  // Its agent's late outcome is refused as one of an earlier run.
  HttpReply late = outcome("laptop", steps[0], "done");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"error":"unknown step: it was handed out before this dashboard started"})");
}

// A native mount keeps a device on its own machine: onto another host that
// carries out work it would be logged done with nothing moved.
TEST_F(ActionTurns, ANativeMountOfAnotherMachinesDeviceIsRefusedWhereAgentsWork) {
  const Json ch340 = {{"vid", 0x1A86}, {"pid", 0x7523}, {"name", "CH340"}, {"serial", nullptr},
                      {"class", "CDC serial"}, {"bus_id", "1-1"}, {"mounted_on", nullptr}, {"attached", false}};
  ASSERT_EQ(report(host_report("workcell-rpi-001", true, {ch340})).status, 200);
  const std::size_t logged = log().size();
  ASSERT_EQ(report(host_report("laptop", true)).status, 200);
  HttpReply refused = act("/mount", "workcell-rpi-001:1a86:7523", "laptop");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"error", "workcell-rpi-001:1a86:7523 is plugged into workcell-rpi-001; a native mount keeps a "
                            "device on its own machine, and laptop has no USB/IP client that agents drive"}}));
  EXPECT_EQ(log().size(), logged);
  EXPECT_EQ(Json::parse(request(port(), "GET", "/routes").body)["routes"].size(), 0u);

  // Where the laptop only records, the mount is recorded as it always was.
  ASSERT_EQ(report(host_report("laptop", false)).status, 200);
  HttpReply recorded = act("/mount", "workcell-rpi-001:1a86:7523", "laptop");
  EXPECT_EQ(recorded.status, 200);
  EXPECT_EQ(recorded.body,
            R"({"command":"[laptop] (native) re-bind 1A86:7523 to the host driver","device_id":)"
            R"("workcell-rpi-001:1a86:7523","mechanism":"native","mounted_on":"laptop","ok":true})");
}

TEST_F(ActionTurns, TheDetachStepNamesTheBoardsOwnBusId) {
  ASSERT_EQ(report(host_report("laptop-wsl2", true)).status, 200);
  ASSERT_EQ(report(host_report("laptop", true,
                               {board("E660C0D1C7332A28", "2-4"),
                                board("E660C0D1C7332B39", "2-5", true, "laptop-wsl2")}))
                .status,
            200);
  HttpReply unmounted = act("/unmount", kSecondBoard);
  ASSERT_EQ(unmounted.status, 200) << unmounted.body;
  const Json steps = take_work("laptop-wsl2");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["op"], "usbip_detach");
  EXPECT_EQ(steps[0]["bus_id"], "2-5");
}

}  // namespace
}  // namespace tavrix::test
