// Routes that stand, seen from the dashboard: the test plays the laptop's
// agent (its reports, its work and outcomes), so it decides when the board
// leaves, comes back, and on which port. Real agents re-plugging boards are
// in mount_end_to_end_test and udev_routes_test.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Given to the dashboard in TAVRIX_USB_AGENT_TOKEN and sent back in kBearer on every agent route,
// so the test is accepted as the laptop's agent.
constexpr const char* kToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;
// The dashboard's id of the board: host laptop plus vid 0x2E8A and pid 3, written as lowercase
// four-digit hex.
constexpr const char* kBoard = "laptop:2e8a:0003";

// One board as the laptop reports it; the defaults are a board with a serial on port 2-4, not
// attached. serial is a Json so a case can set it to null, meaning a board without a serial.
struct Board {
  Json serial = "E660C0D1C7332A28";
  std::string bus_id = "2-4";
  bool attached = false;
  Json mounted_on = nullptr;
};

// vid and pid go out as numbers; kBoard is the id the dashboard forms from them.
Json board_json(const Board& b) {
  return {{"vid", 0x2E8A},       {"pid", 3},           {"name", "RP2 Boot"},
          {"serial", b.serial},  {"class", "USB device"}, {"bus_id", b.bus_id},
          {"mounted_on", b.mounted_on}, {"attached", b.attached}};
}

Json laptop_report(const std::vector<Board>& boards) {
  Json devices = Json::array();
  for (const Board& b : boards) devices.push_back(board_json(b));
  // executes is true, so the dashboard hands steps to the laptop, which the test then takes and
  // answers.
  return {{"host_id", "laptop"}, {"interval_ms", 60000}, {"executes", true}, {"devices", devices}};
}

// Each test gets its own state folder. state_ is declared before server_, so server_ is destroyed
// first and the server stops before its folder is removed.
class StandingRoutes : public testing::Test {
 protected:
  void SetUp() override { start(); }

  // SetUp calls this, and tests call it again after crash(); XDG_STATE_HOME stays the same folder,
  // so a restarted server finds the route file left behind.
  void start() {
    server_ = std::make_unique<Server>(ServerOptions{
        .args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state_.path().string()}}});
    ASSERT_TRUE(server_->ready()) << server_->err();
  }
  // Ends the dashboard as a crash would: nothing is written on the way out.
  void crash() {
    ::kill(server_->pid(), SIGKILL);
    // Reaps the killed process, so the next start() does not race the old one.
    server_->wait_exit();
  }

  int port() const { return server_->port(); }
  // The route file sits under XDG_STATE_HOME, in the tavrix-usb folder.
  fs::path route_file() const { return state_.path() / "tavrix-usb" / "routes.json"; }
  HttpReply report(const std::vector<Board>& boards) {
    return request(port(), "POST", "/agents/report", laptop_report(boards).dump(), {kBearer});
  }
  HttpReply mount(const std::string& device = kBoard) {
    return request(port(), "POST", "/mount", Json{{"device_id", device}, {"target_id", "laptop-wsl2"}}.dump());
  }
  Json routes() { return Json::parse(request(port(), "GET", "/routes").body)["routes"]; }
  // Actions are listed newest first, so [0] is the most recent entry.
  Json newest_entry() { return Json::parse(request(port(), "GET", "/state").body)["actions"][0]; }
  // The laptop's waiting steps, as its agent takes them; waits up to `wait`
  // for one to arrive.
  Json take_work(std::chrono::milliseconds wait = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (true) {
      // wait=0 asks for the steps waiting now; the test does its own polling every 20 ms.
      HttpReply work = request(port(), "GET", "/agents/work?host_id=laptop&wait=0", "", {kBearer});
      EXPECT_EQ(work.status, 200) << work.body;
      // A failed answer is recorded by the EXPECT above and counts as no steps.
      Json steps = work.status == 200 ? Json::parse(work.body)["steps"] : Json::array();
      // With a wait of 0ms this returns after one poll, whatever it found.
      if (!steps.empty() || std::chrono::steady_clock::now() >= give_up) return steps;
      std::this_thread::sleep_for(20ms);
    }
  }
  void outcome(const Json& step, bool done) {
    // A failure carries exit status 1 and the output an agent would report; a success carries exit
    // status 0 and no output.
    HttpReply r = request(port(), "POST", "/agents/outcome",
                          Json{{"host_id", "laptop"},
                               {"step_id", step["id"]},
                               {"status", done ? "done" : "failed"},
                               {"exit_status", done ? 0 : 1},
                               {"output", done ? "" : "usbipd: error: Device is not shared."}}
                              .dump(),
                          {kBearer});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Carries out the steps handed to the laptop one by one, all done or the
  // first failed, until the entry of their action has settled; answers the
  // ops run.
  std::vector<std::string> carry_out(bool done = true) {
    // The first batch may take up to 10 s to appear; each later batch comes from next_steps, so
    // the loop ends only when the action has settled or stopped handing out steps.
    std::vector<std::string> ops;
    for (Json steps = take_work(); !steps.empty(); steps = next_steps()) {
      for (const Json& step : steps) {
        // Each step is recorded as "op bus_id", for example "usbipd_bind 2-4", before it is
        // answered.
        ops.push_back(step["op"].get<std::string>() + " " + step["bus_id"].get<std::string>());
        outcome(step, done);
      }
    }
    return ops;
  }
  // The next steps of the running action, or none once it has settled.
  Json next_steps() {
    // At most 500 rounds of 20 ms, about 10 s, before giving up with no steps.
    for (int i = 0; i < 500; ++i) {
      Json steps = take_work(0ms);
      // An entry with no outcome field reads as "", so it counts as settled.
      if (!steps.empty() || newest_entry().value("outcome", "") != "running") return steps;
      std::this_thread::sleep_for(20ms);
    }
    return Json::array();
  }
  // A mount carried out to the end, and the two reports after it that show
  // the board attached to WSL2.
  void mounted_route(Board board = {}) {
    ASSERT_EQ(report({board}).status, 200);
    ASSERT_EQ(mount().status, 200);
    // A mount to WSL2 is two steps on the board's bus id: bind, then attach.
    ASSERT_EQ(carry_out(), (std::vector<std::string>{"usbipd_bind " + board.bus_id,
                                                      "usbipd_attach_wsl " + board.bus_id}));
    // The board as the laptop sees it once attached: mounted on laptop-wsl2 and attached.
    board.mounted_on = "laptop-wsl2";
    board.attached = true;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(report({board}).status, 200);
    // Exactly one route stands once the mount has been carried out and reported.
    ASSERT_EQ(routes().size(), 1u);
  }

  TempDir state_;
  std::unique_ptr<Server> server_;
};

TEST_F(StandingRoutes, AMountCarriedOutStandsAndIsKeptInItsFile) {
  ASSERT_EQ(report({Board{}}).status, 200);
  ASSERT_EQ(mount().status, 200);
  // The first step fails, so the mount ends failed; mounted_route below then mounts again on the
  // same server.
  carry_out(false);
  EXPECT_EQ(routes(), Json::array()) << "a failed mount makes no route";

  mounted_route();
  Json route = routes()[0];
  // since_ms is a time the test cannot know, so only its type is checked before it is erased for
  // the exact comparison.
  EXPECT_TRUE(route["since_ms"].is_number_unsigned());
  route.erase("since_ms");
  EXPECT_EQ(route, (Json{{"attempts", 1},
                         {"device_id", kBoard},
                         {"last_outcome", "done"},
                         {"mechanism", "usbipd-attach-wsl"},
                         {"serial", "E660C0D1C7332A28"},
                         {"target_id", "laptop-wsl2"}}));
  struct stat file {};
  ASSERT_EQ(::stat(route_file().c_str(), &file), 0);
  // Only the owner may read or write the route file.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  const Json kept = Json::parse(read_file(route_file()));
  EXPECT_EQ(kept["routes"][0]["target_id"], "laptop-wsl2");
  // The file also keeps the bus id, which the /routes answer above does not show.
  EXPECT_EQ(kept["routes"][0]["bus_id"], "2-4");
  // Nothing but the file, the dashboard's lock and its TLS folder is left in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(route_file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, since directory_iterator gives no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"routes.json", "tavrix-usb.lock", "tls"}));
}

TEST_F(StandingRoutes, TheBoardBackOnAnotherPortIsAttachedAgainWithItsNewBusId) {
  mounted_route();
  // An empty report means the board is gone from the laptop.
  ASSERT_EQ(report({}).status, 200);  // unplugged
  // The 300 ms wait gives the dashboard time to hand out a step if it wrongly wanted to.
  EXPECT_EQ(take_work(300ms), Json::array()) << "nothing to attach while it is away";
  ASSERT_EQ(report({Board{.bus_id = "2-7"}}).status, 200);
  // Bind and attach now use the new bus id 2-7, not the 2-4 kept in the route.
  EXPECT_EQ(carry_out(), (std::vector<std::string>{"usbipd_bind 2-7", "usbipd_attach_wsl 2-7"}));
  const Json entry = newest_entry();
  EXPECT_EQ(entry["op"], "mount");
  EXPECT_EQ(entry["command"], "[laptop] usbipd bind --busid 2-7 && usbipd attach --wsl --busid 2-7");
  EXPECT_EQ(entry["outcome"], "done");
  // The first mount was attempt 1; this attach after the board came back is attempt 2.
  EXPECT_EQ(routes()[0]["attempts"], 2);
  EXPECT_EQ(routes()[0]["last_outcome"], "done");
  // The report scanned while the attach ran still shows it detached: no reason to attach again.
  ASSERT_EQ(report({Board{.bus_id = "2-7"}}).status, 200);
  EXPECT_EQ(take_work(300ms), Json::array());
}

TEST_F(StandingRoutes, AStrangerIsNeverAttachedForTheRoute) {
  struct Case {
    const char* what;
    Board routed;
    Board stranger;
  };
  // Each case pairs the board the route was made for with a different board that shows up after it
  // leaves; none of them may be taken for the routed board.
  const Case cases[] = {
      {"another serial on the old port", Board{}, Board{.serial = "0000000000000001"}},
      {"a board without a serial on the old port of one with a serial", Board{}, Board{.serial = nullptr}},
      {"a second board without a serial on another port", Board{.serial = nullptr},
       Board{.serial = nullptr, .bus_id = "2-7"}},
      {"a board with a serial on the old port of one without", Board{.serial = nullptr}, Board{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A killed server and a removed folder, so each case starts with no route, no lock and no file
    // left by the case before.
    crash();
    fs::remove_all(route_file().parent_path());
    start();
    mounted_route(c.routed);
    ASSERT_EQ(report({}).status, 200);
    ASSERT_EQ(report({c.stranger}).status, 200);
    // 500 ms without a step: the stranger is not attached.
    EXPECT_EQ(take_work(500ms), Json::array());
    EXPECT_EQ(routes().size(), 1u) << "the route waits for its own board";
  }
}

TEST_F(StandingRoutes, AnUnmountEndsTheRouteWhateverItsOutcome) {
  mounted_route();
  ASSERT_EQ(request(port(), "POST", "/unmount", Json{{"device_id", kBoard}}.dump()).status, 200);
  // The route ends when the unmount is accepted, before any of its steps run.
  EXPECT_EQ(routes(), Json::array()) << "ended at once";
  next_steps();  // the unmount fails: WSL2 carries out nothing here
  // The board shows up again in the report, yet no new attach is handed out for it.
  ASSERT_EQ(report({Board{}}).status, 200);
  EXPECT_EQ(take_work(500ms), Json::array());
  // The ended route is gone from the file as well, not just from /routes.
  EXPECT_EQ(Json::parse(read_file(route_file()))["routes"], Json::array());
}

TEST_F(StandingRoutes, ARouteOutlivesACrashOfTheDashboardAndIsCarriedOut) {
  mounted_route();
  crash();
  start();
  // The restarted server read the route back from the file written before the kill.
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0]["device_id"], kBoard);
  // The laptop rebooted meanwhile: the board is back, attached to nothing.
  ASSERT_EQ(report({Board{.bus_id = "1-3"}}).status, 200);
  // The board is attached again on its new bus id 1-3 with no request from the user.
  EXPECT_EQ(carry_out(), (std::vector<std::string>{"usbipd_bind 1-3", "usbipd_attach_wsl 1-3"}));
}

TEST_F(StandingRoutes, ARouteThatKeepsFailingBacksOffAndStartsAgainWhenTheBoardReturns) {
  mounted_route();
  // The board is shown plugged in but not attached, so the route hands out an attach.
  ASSERT_EQ(report({Board{}}).status, 200);  // detached outside the dashboard
  auto failed_at = std::chrono::steady_clock::now();
  // Only one step is run: the first failure settles the action.
  ASSERT_EQ(carry_out(false).size(), 1u);
  for (auto back_off : {1s, 2s}) {
    failed_at = std::chrono::steady_clock::now();
    // Waits up to ten times the back-off, so a slow machine still passes while too early an
    // attempt is caught below.
    const Json steps = take_work(back_off * 10);
    ASSERT_EQ(steps.size(), 1u);
    // 100 ms of slack below the expected back-off.
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, back_off - 100ms) << "tried again too soon";
    outcome(steps[0], false);
  }
  // The mount was attempt 1, the failed attach 2, and the two retries in the loop 3 and 4.
  EXPECT_EQ(routes()[0]["attempts"], 4);
  EXPECT_EQ(routes()[0]["last_outcome"], "failed");
  // Gone and back: the next attempt does not wait out the 4 s back-off.
  ASSERT_EQ(report({}).status, 200);
  const auto back = std::chrono::steady_clock::now();
  // The board coming back after being gone resets the back-off, so the attempt comes at once.
  ASSERT_EQ(report({Board{}}).status, 200);
  ASSERT_EQ(take_work(3s).size(), 1u);
  // The next back-off would have been 4 s; anything under 3 s shows it was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3s);
}

TEST_F(StandingRoutes, ATargetNoLongerOfferedEndsTheRouteWithAWarning) {
  crash();
  // A route to a Windows machine, which the routing matrix blocks for this board.
  const Json file = {{"version", 1},
                     {"routes", {{{"attempts", 1},       {"bus_id", "2-4"},       {"device_id", kBoard},
                                  {"last_outcome", "done"}, {"mechanism", "usbip-win-client"},
                                  {"pid", "0003"},       {"serial", "E660C0D1C7332A28"}, {"since_ms", 1},
                                  {"source_id", "laptop"}, {"target_id", "azure-vm"}, {"vid", "2E8A"}}}}};
  fs::create_directories(route_file().parent_path());
  // The file is written while no dashboard runs, so the restart is the first to read it.
  ASSERT_TRUE(std::ofstream(route_file()) << file.dump());
  start();
  ASSERT_EQ(routes().size(), 1u);
  ASSERT_EQ(report({Board{}}).status, 200);
  // Polls up to 100 × 20 ms, about 2 s, for the route to end after the report.
  for (int i = 0; i < 100 && !routes().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(routes(), Json::array());
  EXPECT_NE(server_->err().find("WARN"), std::string::npos);
  EXPECT_NE(server_->err().find("the route of laptop:2e8a:0003 to azure-vm ended: azure-vm is no longer offered for it"),
            std::string::npos)
      << server_->err();
  // No step for the ended route is handed to the laptop.
  EXPECT_EQ(take_work(300ms), Json::array());
}

// The laptop's agent says the attach was done, yet its reports keep showing
// the board detached: each such attempt failed, and the route backs off as
// for any failure instead of attaching again on every report.
TEST_F(StandingRoutes, ADoneAttachThatNeverShowsIsAFailureThatBacksOff) {
  ASSERT_EQ(report({Board{}}).status, 200);
  ASSERT_EQ(mount().status, 200);
  // Bind and attach both reported done.
  ASSERT_EQ(carry_out().size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> attempts;
  bool seen_failed = false;
  // For 6 s a detached board is reported every ~100 ms, and every step handed out is reported
  // done.
  while (std::chrono::steady_clock::now() - start < 6s) {
    ASSERT_EQ(report({Board{}}).status, 200);
    const Json steps = take_work(0ms);
    if (!steps.empty()) {
      attempts.push_back(std::chrono::steady_clock::now() - start);
      for (const Json& step : steps) outcome(step, true);
      // Steps after the first batch of an attempt are drained the same way until its action
      // settles.
      for (Json more = next_steps(); !more.empty(); more = next_steps()) {
        for (const Json& step : more) outcome(step, true);
      }
    }
    // The route must turn failed at some point, even though each step said done.
    seen_failed = seen_failed || routes()[0]["last_outcome"] == "failed";
    std::this_thread::sleep_for(100ms);
  }
  // 1 s, then 2 s, then 4 s of back-off: two attempts in these 6 s, where an
  // attempt per report or two would have made dozens.
  EXPECT_GE(attempts.size(), 1u);
  EXPECT_LE(attempts.size(), 3u);
  if (attempts.size() >= 2) {
    // 200 ms of slack below the 2 s second back-off.
    EXPECT_GE(attempts[1] - attempts[0], 2s - 200ms) << "the second back-off is 2 s";
  }
  EXPECT_TRUE(seen_failed);
  // The log keeps what the steps said: every one of those mounts was done.
  const Json log = Json::parse(request(port(), "GET", "/log").body);
  // The action log keeps the outcomes the steps reported, while the route records its own
  // failures.
  for (const Json& entry : log["actions"]) {
    EXPECT_EQ(entry["outcome"], "done") << entry;
  }
}

// A route ends while its board is away, by DELETE /routes or by `unmount`,
// and nothing is attached when the board comes back.
TEST_F(StandingRoutes, ARouteEndsWhileItsBoardIsAway) {
  for (const bool by_command : {false, true}) {
    SCOPED_TRACE(by_command ? "tavrix-usb unmount" : "DELETE /routes");
    crash();
    fs::remove_all(route_file().parent_path());
    start();
    mounted_route();
    ASSERT_EQ(report({}).status, 200);  // unplugged
    if (by_command) {
      // The CLI is pointed at this test's dashboard by --port.
      const RunResult ended = run_tavrix({.args = {"unmount", kBoard, "--port", std::to_string(port())}});
      EXPECT_EQ(ended.status, 0) << ended.err;
      EXPECT_EQ(ended.out, std::string("OK: the route of ") + kBoard + " ended; the device is not plugged in now\n");
      EXPECT_EQ(ended.err, "");
    } else {
      HttpReply ended = request(port(), "DELETE", std::string("/routes?device_id=") + kBoard);
      EXPECT_EQ(ended.status, 200);
      EXPECT_EQ(ended.body, std::string(R"({"ended":")") + kBoard + "\"}");
      // A second DELETE of the same route finds none and answers 404.
      HttpReply again = request(port(), "DELETE", std::string("/routes?device_id=") + kBoard);
      EXPECT_EQ(again.status, 404);
      EXPECT_EQ(again.body, std::string(R"({"error":"no route of )") + kBoard + "\"}");
    }
    EXPECT_EQ(routes(), Json::array());
    EXPECT_EQ(Json::parse(read_file(route_file()))["routes"], Json::array());
    // The board back in a report is not attached: the route no longer exists.
    ASSERT_EQ(report({Board{}}).status, 200);
    EXPECT_EQ(take_work(500ms), Json::array()) << "the returning board is left alone";
  }
}

// The user shared the board before the mount (the bind had nothing to do):
// the unmount detaches it but keeps the share. A share the mount made is undone.
TEST_F(StandingRoutes, AShareMadeBeforeTheMountIsKeptByItsUnmount) {
  for (const bool shared_before : {true, false}) {
    SCOPED_TRACE(shared_before ? "shared before" : "shared by the mount");
    crash();
    fs::remove_all(route_file().parent_path());
    start();
    // laptop-wsl2 is reported as a host of its own with no devices, so it can be handed the detach
    // step of the unmount below.
    ASSERT_EQ(request(port(), "POST", "/agents/report",
                      Json{{"host_id", "laptop-wsl2"}, {"interval_ms", 60000}, {"executes", true},
                           {"devices", Json::array()}}
                          .dump(),
                      {kBearer})
                  .status,
              200);
    ASSERT_EQ(report({Board{}}).status, 200);
    ASSERT_EQ(mount().status, 200);
    // Only the bind comes first; the attach waits for its outcome.
    const Json bind = take_work();
    ASSERT_EQ(bind.size(), 1u);
    // A skipped bind has no exit status, so it is sent as null; a done bind sends 0.
    HttpReply told = request(port(), "POST", "/agents/outcome",
                             Json{{"host_id", "laptop"},
                                  {"step_id", bind[0]["id"]},
                                  {"status", shared_before ? "skipped" : "done"},
                                  {"exit_status", shared_before ? Json(nullptr) : Json(0)},
                                  {"output", shared_before ? "nothing to run: 2-4 is shared already" : ""}}
                                 .dump(),
                             {kBearer});
    ASSERT_EQ(told.status, 200) << told.body;
    ASSERT_EQ(carry_out(), (std::vector<std::string>{"usbipd_attach_wsl 2-4"})) << "a skipped bind lets the attach run";
    EXPECT_EQ(newest_entry()["steps"][0]["status"], shared_before ? "skipped" : "done");
    ASSERT_EQ(report({Board{.attached = true, .mounted_on = "laptop-wsl2"}}).status, 200);
    ASSERT_EQ(routes().size(), 1u);
    // The route file keeps whether the share existed before the mount; the unmount decides on
    // unbinding from it.
    EXPECT_EQ(Json::parse(read_file(route_file()))["routes"][0]["shared_before"], shared_before);

    ASSERT_EQ(request(port(), "POST", "/unmount", Json{{"device_id", kBoard}}.dump()).status, 200);
    // wait=5 lets the dashboard hold the request until the detach step is ready.
    HttpReply detach = request(port(), "GET", "/agents/work?host_id=laptop-wsl2&wait=5", "", {kBearer});
    const Json detach_steps = Json::parse(detach.body)["steps"];
    ASSERT_EQ(detach_steps.size(), 1u);
    EXPECT_EQ(detach_steps[0]["op"], "usbip_detach");
    EXPECT_EQ(detach_steps[0]["bus_id"], "2-4");
    ASSERT_EQ(request(port(), "POST", "/agents/outcome",
                      Json{{"host_id", "laptop-wsl2"}, {"step_id", detach_steps[0]["id"]}, {"status", "done"},
                           {"exit_status", 0}, {"output", ""}}
                          .dump(),
                      {kBearer})
                  .status,
              200);
    // Only 500 ms when nothing is expected, to keep the case short; up to 10 s when an unbind
    // should come.
    const Json unbind = take_work(shared_before ? 500ms : 10s);
    if (shared_before) {
      EXPECT_EQ(unbind, Json::array()) << "nothing to undo";
      // If steps were still handed out, entry is null and the expectations below fail.
      const Json entry = next_steps().empty() ? newest_entry() : Json();
      EXPECT_EQ(entry["outcome"], "done");
      // The second step of the unmount, the unbind, is recorded as skipped with its reason.
      EXPECT_EQ(entry["steps"][1]["status"], "skipped");
      EXPECT_EQ(entry["steps"][1]["output"], "kept shared: it was shared before this mount");
    } else {
      ASSERT_EQ(unbind.size(), 1u);
      EXPECT_EQ(unbind[0]["op"], "usbipd_unbind");
      outcome(unbind[0], true);
    }
  }
}

TEST(RouteFile, ADamagedFileIsKeptAsideAndTheDashboardStartsWithoutRoutes) {
  const Json good = {{"attempts", 1},         {"bus_id", "2-4"},  {"device_id", kBoard},
                     {"last_outcome", "done"}, {"mechanism", "usbipd-attach-wsl"}, {"pid", "0003"},
                     {"serial", nullptr},      {"since_ms", 1},   {"source_id", "laptop"},
                     {"target_id", "laptop-wsl2"}, {"vid", "2E8A"}};
  // A route to a host the dashboard does not know.
  Json gone_host = good;
  gone_host["target_id"] = "old-laptop";
  Json newer = good;
  newer["target_id"] = "this-container";
  newer["mechanism"] = "reverse-tunnel";
  // The same board to another target with since_ms 9, later than good's 1, so it counts as the
  // newer route.
  newer["since_ms"] = 9;
  struct Case {
    const char* what;
    std::string text;
    bool aside;
    std::size_t routes;
    const char* warning;
  };
  // The whole file is kept aside only when it cannot be used as a whole; a single bad route is
  // dropped with a warning and the rest is kept.
  const Case cases[] = {
      {"not JSON", "{\"routes\": [", true, 0, "cannot be used (not JSON); moved aside to "},
      {"bytes that are not UTF-8", "\xff\xfe", true, 0, "cannot be used (not UTF-8)"},
      {"a route of the wrong shape", Json{{"version", 1}, {"routes", {{{"device_id", 5}}}}}.dump(), true, 0,
       "cannot be used (route 0: device_id is missing or not a string)"},
      {"a route to a host that is gone", Json{{"version", 1}, {"routes", {gone_host, good}}}.dump(), false, 1,
       "the route of laptop:2e8a:0003 to old-laptop is dropped: host old-laptop no longer exists"},
      {"two routes of one board", Json{{"version", 1}, {"routes", {newer, good}}}.dump(), false, 1,
       "the route of laptop:2e8a:0003 to laptop-wsl2 is dropped: the file holds a newer route of the same "
       "device, to this-container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    fs::create_directories(state.path() / "tavrix-usb");
    const fs::path file = state.path() / "tavrix-usb" / "routes.json";
    // ofstream writes the bytes unchanged, including the ones that are not UTF-8.
    ASSERT_TRUE(std::ofstream(file) << c.text);
    Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_EQ(Json::parse(request(server.port(), "GET", "/routes").body)["routes"].size(), c.routes);
    EXPECT_NE(server.err().find(c.warning), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("WARN"), std::string::npos);
    bool kept_aside = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      // A file kept aside counts only if it holds exactly the text that was written.
      if (entry.path().filename().string().starts_with("routes.json.bad-")) {
        kept_aside = read_file(entry.path()) == c.text;
      }
    }
    EXPECT_EQ(kept_aside, c.aside);
  }
}

// A fifo once hung the start and a huge file was read whole: anything but a
// small regular file is moved aside unread, and the dashboard starts.
TEST(RouteFile, AnythingButASmallRegularFileIsMovedAsideUnread) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  // Each case makes something other than a small regular file at the route file's path, and pairs
  // it with the reason the warning must give.
  const Case cases[] = {
      {"a fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "a fifo, not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "a folder, not a regular file"},
      {"a 2 MiB file", [](const fs::path& f) { std::ofstream(f) << std::string(2 * 1024 * 1024, ' '); },
       "2097152 bytes, more than the 1 MiB it may hold"},
      {"a link", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f); },
       "a symbolic link, which is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    fs::create_directories(state.path() / "tavrix-usb");
    const fs::path file = state.path() / "tavrix-usb" / "routes.json";
    c.make(file);
    Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_EQ(request(server.port(), "GET", "/routes").body, R"({"routes":[]})");
    EXPECT_NE(server.err().find(c.reason), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("moved aside to "), std::string::npos) << server.err();
    // symlink_status does not follow a link, so a link left in place would still count here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "moved aside, not left in the way";
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      aside += entry.path().filename().string().starts_with("routes.json.bad-");
    }
    // Exactly one routes.json.bad- entry holds what was moved aside.
    EXPECT_EQ(aside, 1);
  }
}

// Text from the file reaches a WARN line escaped, never as terminal controls.
TEST(RouteFile, ItsTextIsEscapedInWarnings) {
  TempDir state;
  fs::create_directories(state.path() / "tavrix-usb");
  // The device_id holds an escape sequence, a BEL and a newline, and target old-laptop makes the
  // route dropped with a warning that names it.
  const Json route = {{"attempts", 1},         {"bus_id", "2-4"},  {"device_id", "laptop:2e8a:0003\x1b]0;owned\a\n"},
                      {"last_outcome", "done"}, {"mechanism", "usbipd-attach-wsl"}, {"pid", "0003"},
                      {"serial", nullptr},      {"since_ms", 1},   {"source_id", "laptop"},
                      {"target_id", "old-laptop"}, {"vid", "2E8A"}};
  const std::string text = Json{{"version", 1}, {"routes", {route}}}.dump();
  ASSERT_TRUE(std::ofstream(state.path() / "tavrix-usb" / "routes.json") << text);
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
  ASSERT_TRUE(server.ready());
  // Control bytes appear as \x1b, \x07 and \n written out in text.
  EXPECT_NE(server.err().find("WARN: the route of laptop:2e8a:0003\\x1b]0;owned\\x07\\n to old-laptop is dropped"),
            std::string::npos)
      << server.err();
  EXPECT_EQ(server.err().find('\x1b'), std::string::npos);
  EXPECT_EQ(server.err().find('\a'), std::string::npos);
}

// Two dashboards on one state folder would overwrite each other's routes.
TEST(StateFolder, ASecondDashboardOnTheSameFolderEndsBeforeItBinds) {
  TempDir state;
  Server first({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
  ASSERT_TRUE(first.ready());
  const fs::path folder = state.path() / "tavrix-usb";
  const std::string lock_text = read_file(folder / "tavrix-usb.lock");
  // The lock file holds the pid of the dashboard that owns the folder, followed by a newline.
  EXPECT_EQ(lock_text, std::to_string(first.pid()) + "\n");
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(folder)) before.push_back(entry.path().filename().string());

  // A port nobody uses, so a bind would have succeeded if the second dashboard had tried one.
  const int port = free_port();
  const RunResult second = run_tavrix({.args = {"app", "--no-tab", "--port", std::to_string(port)},
                                       .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken},
                                               {"XDG_STATE_HOME", state.path().string()},
                                               {"PATH", path_with(doubles_dir())}}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "ERROR: another dashboard (pid " + std::to_string(first.pid()) + ") keeps its routes in " +
                            folder.string() + "; give this one another XDG_STATE_HOME\n");
  // Status 0 from the helper means no server answered on the port.
  EXPECT_EQ(request(port, "GET", "/health").status, 0) << "it never bound its port";
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(folder)) after.push_back(entry.path().filename().string());
  // The refused dashboard created, removed and rewrote nothing in the folder, the lock included.
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(folder / "tavrix-usb.lock"), lock_text);

  // Demo mode keeps no routes, so it takes no lock.
  Server demo({.args = {"--demo"}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
  // The demo server shares the folder with the first one, yet starts.
  EXPECT_TRUE(demo.ready()) << demo.err();
}

TEST(RouteFile, DemoModeNeitherReadsNorWritesIt) {
  TempDir state;
  fs::create_directories(state.path() / "tavrix-usb");
  const fs::path file = state.path() / "tavrix-usb" / "routes.json";
  ASSERT_TRUE(std::ofstream(file) << "damaged");
  Server server({.args = {"--demo"},
                 .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}, {"XDG_STATE_HOME", state.path().string()}}});
  ASSERT_TRUE(server.ready());
  // A mount in demo mode is accepted but makes no route.
  ASSERT_EQ(request(server.port(), "POST", "/mount",
                    Json{{"device_id", kBoard}, {"target_id", "laptop-wsl2"}}.dump())
                .status,
            200);
  EXPECT_EQ(request(server.port(), "GET", "/routes").body, R"({"routes":[]})");
  EXPECT_EQ(read_file(file), "damaged");
  // The folder still holds only the damaged file: no lock, nothing kept aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // The damaged file was never read, so no warning was printed.
  EXPECT_EQ(server.err().find("WARN"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace tavrix::test
