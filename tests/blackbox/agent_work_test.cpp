// `tavrix-usb agent --execute`: real agents taking steps from a stand-in
// dashboard and carrying them out with the stateful stand-ins for usbipd.exe,
// usbip and tavrix-desktop, which keep their state in one folder and record
// every argument vector they were started with.
#include "support/agent_process.hpp"
#include "support/fake_dashboard.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

// A step as the dashboard hands it out.
Json step(const std::string& id, const std::string& host, const std::string& op, const std::string& command,
          Json values) {
  Json out = {{"id", id},         {"host_id", host}, {"op", op},       {"command", command}, {"bus_id", nullptr},
              {"remote", nullptr}, {"exposed", nullptr}, {"vid", nullptr}, {"pid", nullptr}};
  out.update(values);
  return out;
}

Json attach_wsl(const std::string& id, const std::string& host = "laptop") {
  return step(id, host, "usbipd_attach_wsl", "usbipd attach --wsl --busid 2-4", {{"bus_id", "2-4"}});
}

Json bind(const std::string& id, const std::string& host = "laptop", const std::string& bus = "2-4") {
  return step(id, host, "usbipd_bind", "usbipd bind --busid " + bus, {{"bus_id", bus}});
}

// The calls the stand-ins recorded, one "name arg arg ..." line each.
std::vector<std::string> calls(const TempDir& state) {
  std::vector<std::string> found;
  std::istringstream in(read_file(state.path() / "calls"));
  for (std::string line; std::getline(in, line);) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    found.push_back(line);
  }
  return found;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<Received> of(const std::vector<Received>& requests, const std::string& target) {
  std::vector<Received> found;
  for (const Received& r : requests) {
    if (r.target == target) found.push_back(r);
  }
  return found;
}

// The laptop has the RP2040 at 2-4, shared already.
void seed_laptop(const TempDir& state) {
  state.write("usbipd/devices/2-4", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28")");
  state.write("usbipd/shared/2-4", "9b1e3c52-0d4f-4c1a-9e55-2f0c6a7b8d91");
}

// The report's device at `bus_id`.
Json device_at(const Received& report, const std::string& bus_id) {
  for (const Json& d : report.body["devices"]) {
    if (d["bus_id"] == bus_id) return d;
  }
  return Json();
}

TEST(AgentWork, AStepIsRunOnceItsOutcomeKeptUntilTakenAndAReportFollows) {
  TempDir state;
  seed_laptop(state);
  FakeDashboard dashboard;
  // A long interval: only the step can explain a second report.
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  const std::string started = "OK: reporting 1 USB device of laptop to " + dashboard.url() +
                              " every 60 s (usbipd source)\n"
                              "OK: carrying out the steps of plans that name laptop (usbipd.exe)\n";
  ASSERT_TRUE(agent.wait_for_out(started)) << agent.out() << agent.err();
  std::vector<Received> posts = dashboard.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["executes"], true);
  EXPECT_EQ(device_at(posts[0], "2-4")["attached"], false);
  // The agent waits for work with its token.
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/work?host_id=laptop").empty(); }));
  EXPECT_EQ(of(dashboard.received(), "/agents/work?host_id=laptop")[0].authorization,
            std::string("Bearer ") + kAgentToken);

  // The first attempt to hand back the outcome fails; it is sent again.
  dashboard.fail_outcomes(1, 503, R"({"error":"busy"})");
  dashboard.hand_out("laptop", {attach_wsl("s1765590000000-1")});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) {
    const auto reports = of(all, "/agents/report");
    return reports.size() >= 2;
  }))
      << agent.out() << agent.err();

  posts = dashboard.posts();
  std::vector<std::string> order;
  for (const Received& r : posts) order.push_back(r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"/agents/report", "/agents/outcome", "/agents/outcome", "/agents/report"}));
  const Json outcome = {{"exit_status", 0},
                        {"host_id", "laptop"},
                        {"output",
                         "usbipd: info: Using WSL distribution 'Ubuntu' to attach; the device will be available in "
                         "all WSL 2 distributions.\n"},
                        {"status", "done"},
                        {"step_id", "s1765590000000-1"}};
  EXPECT_EQ(posts[1].body, outcome);
  EXPECT_EQ(posts[2].body, outcome);
  EXPECT_EQ(posts[1].authorization, std::string("Bearer ") + kAgentToken);
  // The report after the step shows what it did.
  const Json device = device_at(posts[3], "2-4");
  EXPECT_EQ(device["attached"], true);
  EXPECT_EQ(device["mounted_on"], "laptop-wsl2");
  EXPECT_EQ(count_of(calls(state), "usbipd.exe attach --wsl --busid 2-4"), 1);

  EXPECT_TRUE(agent.wait_for_out(started + "OK: step s1765590000000-1 done: usbipd attach --wsl --busid 2-4\n"
                                           "OK: the dashboard at " + dashboard.url() +
                                 " answers again; reporting 1 USB device of laptop\n"))
      << agent.out();
  EXPECT_EQ(agent.err(), "WARN: cannot reach the dashboard at " + dashboard.url() +
                             " (it answered 503: busy); trying again after 1, 2, 4 ... at most 30 s\n");
}

TEST(AgentWork, StepsThatAreNotThisHostsOrNotSoundAreNotRun) {
  TempDir state;
  seed_laptop(state);
  state.write("usbipd/devices/2-3", R"("Description":"CP2102","InstanceId":"USB\\VID_10C4&PID_EA60\\0001")");
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/report").empty(); }));

  // One answer: another host's step, a sound one, the same again, one whose
  // bus id carries a command, and one the dashboard has forgotten by the
  // time its outcome comes.
  dashboard.hand_out("laptop", {bind("s2", "azure-vm"), bind("s3", "laptop", "2-3"), bind("s3", "laptop", "2-3"),
                                bind("s4", "laptop", "2-3; reboot"), attach_wsl("s5")});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/outcome").size() >= 4; }))
      << agent.out() << agent.err();
  dashboard.fail_outcomes(1, 404, R"({"error":"unknown step: s6"})");
  dashboard.hand_out("laptop", {bind("s6", "laptop", "2-3")});
  ASSERT_TRUE(agent.wait_for_err("WARN: the dashboard dropped the outcome of step s6 (404: unknown step: s6)\n"))
      << agent.err();

  std::vector<Json> outcomes;
  for (const Received& r : of(dashboard.received(), "/agents/outcome")) outcomes.push_back(r.body);
  ASSERT_EQ(outcomes.size(), 5u);  // s3 once; s6 not again once dropped
  const struct {
    const char* step_id;
    const char* status;
    Json exit_status;
    std::string output;
  } expected[] = {
      {"s2", "failed", nullptr,
       "not carried out: the step names host azure-vm, and this agent carries out the steps of laptop"},
      {"s3", "done", 0, ""},
      {"s4", "failed", nullptr, "not carried out: step s4: bus id \"2-3; reboot\" is not a USB bus-port path"},
      {"s5", "done", 0,
       "usbipd: info: Using WSL distribution 'Ubuntu' to attach; the device will be available in all WSL 2 "
       "distributions.\n"},
      // 2-3 was shared by s3.
      {"s6", "skipped", nullptr,
       "nothing to run: 2-3 is shared already (usbipd.exe state shows it with a PersistedGuid)"},
  };
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(expected[i].step_id);
    EXPECT_EQ(outcomes[i]["step_id"], expected[i].step_id);
    EXPECT_EQ(outcomes[i]["host_id"], "laptop");
    EXPECT_EQ(outcomes[i]["status"], expected[i].status);
    EXPECT_EQ(outcomes[i]["exit_status"], expected[i].exit_status);
    EXPECT_EQ(outcomes[i]["output"], expected[i].output);
  }
  // Each sound step ran once; the others never reached a program.
  const std::vector<std::string> ran = calls(state);
  EXPECT_EQ(count_of(ran, "usbipd.exe bind --busid 2-3"), 1);
  EXPECT_EQ(count_of(ran, "usbipd.exe attach --wsl --busid 2-4"), 1);
  EXPECT_EQ(static_cast<std::size_t>(count_of(ran, "usbipd.exe state")), ran.size() - 2)
      << testing::PrintToString(ran);
  const std::string err = agent.err();
  EXPECT_NE(err.find("WARN: step s2 not carried out: the step names host azure-vm, and this agent carries out the "
                     "steps of laptop\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARN: step s3 was handed out again; it is not carried out twice\n"), std::string::npos) << err;
  EXPECT_NE(err.find("WARN: a step the dashboard handed out is not carried out: step s4: bus id \"2-3; reboot\" is "
                     "not a USB bus-port path\n"),
            std::string::npos)
      << err;
}

TEST(AgentWork, NoReportComesFromAScanBegunBeforeAStepEnded) {
  TempDir state;
  seed_laptop(state);
  // Polls wait as long as the real dashboard lets them: a step handed out
  // reaches the agent at once.
  FakeDashboard dashboard(20000);
  // Every scan reads the state, then takes a second to print it.
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "1", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}, {"TAVRIX_FAKE_USBIPD_DELAY", "1"}}});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/report").empty(); }));
  // The step ends while the next scan is still printing what it read before it.
  const int scans = count_of(calls(state), "usbipd.exe state");
  ASSERT_TRUE(dashboard.wait_for([&](const auto&) { return count_of(calls(state), "usbipd.exe state") > scans; }));
  const std::size_t before = dashboard.posts().size();
  dashboard.hand_out("laptop", {attach_wsl("s7")});
  ASSERT_TRUE(dashboard.wait_for(
      [&](const auto&) { return dashboard.posts().size() >= before + 2; }, 15000))
      << agent.out() << agent.err();

  // That scan's report is never sent: the outcome comes first, then reports
  // of scans begun after the step.
  const std::vector<Received> posts = dashboard.posts();
  EXPECT_EQ(posts[before].target, "/agents/outcome");
  for (std::size_t i = before + 1; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, "/agents/report");
    EXPECT_EQ(device_at(posts[i], "2-4")["attached"], true) << "a report from before the step";
  }
}

TEST(AgentWork, ALinuxHostRunsUsbipAndFindsThePortToDetach) {
  TempDir state;
  state.write("usbip/remote/laptop/2-4", "2e8a:0003");
  TempDir dir;
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                               "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                              {"TAVRIX_FAKE_LSUSB", dir.write("listing", "").string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
      << agent.out() << agent.err();
  dashboard.hand_out("laptop-wsl2",
                     {step("s8", "laptop-wsl2", "usbip_attach", "usbip attach -r laptop -b 2-4",
                           {{"remote", "laptop"}, {"bus_id", "2-4"}}),
                      step("s9", "laptop-wsl2", "usbip_detach", "usbip detach (device 2E8A:0003)",
                           {{"vid", 0x2E8A}, {"pid", 0x0003}})});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/outcome").size() >= 2; }))
      << agent.out() << agent.err();
  EXPECT_EQ(calls(state), (std::vector<std::string>{"usbip attach -r laptop -b 2-4", "usbip port",
                                                    "usbip detach -p 0"}));
  const auto outcomes = of(dashboard.received(), "/agents/outcome");
  EXPECT_EQ(outcomes[0].body["status"], "done");
  EXPECT_EQ(outcomes[1].body["status"], "done");
  EXPECT_EQ(outcomes[1].body["output"], "port 0 imported 2E8A:0003\nusbip: info: Port 0 is now detached!\n");
  EXPECT_TRUE(agent.wait_for_out("OK: step s9 done: usbip detach (device 2E8A:0003)\n")) << agent.out();
}

// usbip detach as a dashboard that knows where the board came from hands it out.
Json detach(const std::string& id, const std::string& bus_id, const std::string& remote) {
  return step(id, "laptop-wsl2", "usbip_detach", "usbip detach (device 2E8A:0003)",
              {{"vid", 0x2E8A}, {"pid", 0x0003}, {"bus_id", bus_id}, {"remote", remote}});
}

Json usbip_attach(const std::string& id, const std::string& remote, const std::string& bus_id) {
  return step(id, "laptop-wsl2", "usbip_attach", "usbip attach -r " + remote + " -b " + bus_id,
              {{"remote", remote}, {"bus_id", bus_id}});
}

TEST(AgentWork, ADetachOfOneOfTwoLikeBoardsTakesItsOwnPortOnly) {
  // Two RP2040s on the laptop, at 2-4 and 2-3; 2-4 is reached through a
  // tunnel to 127.0.0.1 as well.
  TempDir state;
  state.write("usbip/remote/laptop/2-4", "2e8a:0003");
  state.write("usbip/remote/laptop/2-3", "2e8a:0003");
  state.write("usbip/remote/127.0.0.1/2-4", "2e8a:0003");
  TempDir dir;
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                               "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                              {"TAVRIX_FAKE_LSUSB", dir.write("listing", "").string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
      << agent.out() << agent.err();
  dashboard.hand_out("laptop-wsl2", {usbip_attach("s1", "laptop", "2-4"), usbip_attach("s2", "laptop", "2-3")});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/outcome").size() >= 2; }))
      << agent.out() << agent.err();

  // Each case in turn, on what the ones before left.
  const struct {
    Json step;
    const char* status;
    Json exit_status;
    std::string output;
    std::vector<std::string> calls;
    std::vector<std::string> ports_left;  // the files of the stand-in's vhci ports
  } cases[] = {
      // The board at 2-3 is on port 1: port 0 keeps the other one.
      {detach("s3", "2-3", "laptop"), "done", 0,
       "port 1 imported 2E8A:0003 from 2-3 of laptop\nusbip: info: Port 1 is now detached!\n",
       {"usbip port", "usbip detach -p 1"}, {"0"}},
      // Gone already: nothing to run.
      {detach("s4", "2-3", "laptop"), "done", nullptr,
       "nothing to run: no port of usbip port imported 2E8A:0003 from 2-3 of laptop, so there is nothing to detach",
       {"usbip port"}, {"0"}},
      {usbip_attach("s5", "127.0.0.1", "2-4"), "done", 0, "", {"usbip attach -r 127.0.0.1 -b 2-4"}, {"0", "1"}},
      // Without the remote both ports name 2-4: neither is detached.
      {detach("s6", "2-4", ""), "failed", nullptr,
       "ports 0 and 1 both imported 2E8A:0003 from 2-4; nothing is detached", {"usbip port"}, {"0", "1"}},
  };
  for (const auto& c : cases) {
    const std::string id = c.step["id"];
    SCOPED_TRACE(id);
    std::filesystem::remove(state.path() / "calls");
    const std::size_t before = of(dashboard.received(), "/agents/outcome").size();
    dashboard.hand_out("laptop-wsl2", {c.step});
    ASSERT_TRUE(dashboard.wait_for([&](const auto& all) { return of(all, "/agents/outcome").size() > before; }))
        << agent.out() << agent.err();
    const Json outcome = of(dashboard.received(), "/agents/outcome").back().body;
    EXPECT_EQ(outcome["step_id"], id);
    EXPECT_EQ(outcome["status"], c.status);
    EXPECT_EQ(outcome["exit_status"], c.exit_status);
    EXPECT_EQ(outcome["output"], c.output);
    EXPECT_EQ(calls(state), c.calls);
    std::vector<std::string> ports;
    for (const auto& entry : std::filesystem::directory_iterator(state.path() / "usbip/ports")) {
      ports.push_back(entry.path().filename().string());
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, c.ports_left);
  }
  EXPECT_TRUE(agent.wait_for_err("WARN: step s6 failed: usbip detach (device 2E8A:0003): ports 0 and 1 both imported "
                                 "2E8A:0003 from 2-4; nothing is detached\n"))
      << agent.err();
}

TEST(AgentWork, ABindOfASharedDeviceIsSkippedAndADeniedOneSaysHowToShareIt) {
  TempDir state;
  seed_laptop(state);  // 2-4 shared
  state.write("usbipd/devices/2-3", R"("Description":"CP2102","InstanceId":"USB\\VID_10C4&PID_EA60\\0001")");
  FakeDashboard dashboard;
  // An agent in WSL2 without administrator rights, as it always is.
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}, {"TAVRIX_FAKE_USBIPD_ADMIN", "no"}}});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/report").empty(); }));
  const Json unbind = step("s3", "laptop", "usbipd_unbind", "usbipd unbind --busid 2-4", {{"bus_id", "2-4"}});
  dashboard.hand_out("laptop", {bind("s1", "laptop", "2-4"), bind("s2", "laptop", "2-3"), unbind});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/outcome").size() >= 3; }))
      << agent.out() << agent.err();
  const std::string denied = "usbipd: error: Access denied; this operation requires administrator privileges.\n";
  const std::string hint = "usbipd-win needs an administrator for bind and unbind: run \"usbipd bind --busid ";
  const std::string kept = "\" once in an administrator terminal and the mesh keeps the device shared";
  const struct {
    const char* step_id;
    const char* status;
    Json exit_status;
    std::string output;
  } expected[] = {
      {"s1", "skipped", nullptr,
       "nothing to run: 2-4 is shared already (usbipd.exe state shows it with a PersistedGuid)"},
      {"s2", "failed", 1, denied + hint + "2-3" + kept},
      {"s3", "failed", 1, denied + hint + "2-4" + kept},
  };
  const auto outcomes = of(dashboard.received(), "/agents/outcome");
  ASSERT_EQ(outcomes.size(), 3u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(expected[i].step_id);
    EXPECT_EQ(outcomes[i].body["step_id"], expected[i].step_id);
    EXPECT_EQ(outcomes[i].body["status"], expected[i].status);
    EXPECT_EQ(outcomes[i].body["exit_status"], expected[i].exit_status);
    EXPECT_EQ(outcomes[i].body["output"], expected[i].output);
  }
  // The shared device was only looked at.
  const std::vector<std::string> ran = calls(state);
  EXPECT_EQ(count_of(ran, "usbipd.exe bind --busid 2-4"), 0) << testing::PrintToString(ran);
  EXPECT_EQ(count_of(ran, "usbipd.exe bind --busid 2-3"), 1);
  EXPECT_EQ(count_of(ran, "usbipd.exe unbind --busid 2-4"), 1);
  EXPECT_TRUE(std::filesystem::exists(state.path() / "usbipd/shared/2-4"));
  EXPECT_TRUE(agent.wait_for_out("OK: step s1 skipped: usbipd bind --busid 2-4: nothing to run: 2-4 is shared "
                                 "already (usbipd.exe state shows it with a PersistedGuid)\n"))
      << agent.out();
  EXPECT_TRUE(agent.wait_for_err("WARN: step s2 failed: usbipd bind --busid 2-3: " + hint + "2-3" + kept + "\n"))
      << agent.err();

  // A dashboard from before the word rejects it: the outcome goes again as done.
  dashboard.fail_outcomes(1, 400, R"({"error":"status: must be \"done\" or \"failed\""})");
  dashboard.hand_out("laptop", {bind("s4", "laptop", "2-4")});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/outcome").size() >= 5; }))
      << agent.out() << agent.err();
  const auto again = of(dashboard.received(), "/agents/outcome");
  EXPECT_EQ(again[3].body["status"], "skipped");
  Json as_done = again[3].body;
  as_done["status"] = "done";
  EXPECT_EQ(again[4].body, as_done);
  EXPECT_EQ(agent.wait_exit(300), std::nullopt) << "the agent goes on";
}

TEST(AgentWork, AnOutcomeOfAStepFromBeforeADashboardRestartIsDroppedWithOneLine) {
  TempDir state;
  seed_laptop(state);
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "60", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/report").empty(); }));
  dashboard.fail_outcomes(1, 409, R"({"error":"unknown step: it was handed out before this dashboard started"})");
  dashboard.hand_out("laptop", {attach_wsl("s17-4")});
  const std::string dropped =
      "WARN: step s17-4 (done) was handed out before this dashboard started; its outcome is dropped\n";
  ASSERT_TRUE(agent.wait_for_err(dropped)) << agent.err();

  // The agent goes on with the next step, and a report after them.
  const std::size_t reports = of(dashboard.received(), "/agents/report").size();
  dashboard.hand_out("laptop", {bind("s17-5")});
  ASSERT_TRUE(dashboard.wait_for([&](const auto& all) {
    return of(all, "/agents/outcome").size() >= 2 && of(all, "/agents/report").size() > reports;
  }))
      << agent.out() << agent.err();
  // Kept for another attempt, s17-4 would have gone again before s17-5.
  std::vector<std::string> sent;
  for (const Received& r : of(dashboard.received(), "/agents/outcome")) sent.push_back(r.body["step_id"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"s17-4", "s17-5"}));
  EXPECT_EQ(agent.err(), dropped);
}

// The target laptop-wsl2 imported an RP2040 and two ST-Links from the laptop:
// they hang on its vhci bus 3, under addresses of their own there.
constexpr const char* kTargetListing =
    "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
    "Bus 003 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
    "Bus 003 Device 002: ID 2e8a:0003 Raspberry Pi RP2 Boot\n"
    "Bus 003 Device 004: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n"
    "Bus 003 Device 005: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n";
constexpr const char* kTargetVerbose =
    "\n"
    "Bus 003 Device 002: ID 2e8a:0003 Raspberry Pi RP2 Boot\n"
    "Device Descriptor:\n"
    "  idVendor           0x2e8a Raspberry Pi\n"
    "  idProduct          0x0003 \n"
    "  iProduct                2 RP2 Boot\n"
    "  iSerial                 3 E660C0D1C7332A28\n"
    "\n"
    "Bus 003 Device 004: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n"
    "Device Descriptor:\n"
    "  iSerial                 3 066BFF495054\n"
    "\n"
    "Bus 003 Device 005: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n"
    "Device Descriptor:\n"
    "  iSerial                 3 0670FF535254\n";

// A device operation's step on laptop-wsl2.
Json operation(const std::string& id, const std::string& op, int vid, int pid, Json values = Json::object()) {
  Json out = step(id, "laptop-wsl2", op, op, {{"vid", vid}, {"pid", pid}, {"serial", nullptr}, {"driver", nullptr},
                                              {"seconds", nullptr}});
  out.update(values);
  return out;
}

bool usbmon_here() {
  return std::filesystem::exists("/sys/module/usbmon") || std::filesystem::exists("/dev/usbmon0");
}

TEST(AgentWork, TheDeviceOperationsFindTheDeviceByIdsAndSerialWhereItSits) {
  TempDir state;
  TempDir dir;
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                               "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                              {"TAVRIX_FAKE_LSUSB", dir.write("listing", kTargetListing).string()},
                              {"TAVRIX_FAKE_LSUSB_VERBOSE", dir.write("verbose", kTargetVerbose).string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
      << agent.out() << agent.err();
  const bool loaded = usbmon_here();
  const std::string rp2040 = "2E8A:0003 at 003/002\n";
  const struct {
    Json step;
    const char* status;
    Json exit_status;
    std::string output;
    std::vector<std::string> calls;
  } cases[] = {
      {operation("s1", "usb_reset", 0x2E8A, 0x0003), "done", 0, rp2040 + "Resetting 003/002 ... ok\n",
       {"usbreset 003/002"}},
      {operation("s2", "usb_test", 0x2E8A, 0x0003), "done", 0, rp2040 + kTargetVerbose, {"lsusb -v -d 2e8a:0003"}},
      // Two boards of one VID:PID: the serial chooses.
      {operation("s3", "usb_reset", 0x0483, 0x374B, {{"serial", "0670FF535254"}}), "done", 0,
       "0483:374B at 003/005\nResetting 003/005 ... ok\n", {"lsusb -v -d 0483:374b", "usbreset 003/005"}},
      {operation("s4", "usb_test", 0x0483, 0x374B), "failed", nullptr,
       "find 0483:374B: lsusb lists 2 devices 0483:374b (at 003/004, 003/005) and the step names no serial to choose "
       "by",
       {}},
      {operation("s5", "usb_reset", 0x0483, 0x374B, {{"serial", "E660C0D1C7332A28"}}), "failed", nullptr,
       "find 0483:374B: lsusb lists 2 devices 0483:374b and none of them has serial \"E660C0D1C7332A28\" (003/004 "
       "\"066BFF495054\", 003/005 \"0670FF535254\")",
       {"lsusb -v -d 0483:374b"}},
      {operation("s6", "usb_reset", 0x10C4, 0xEA60), "failed", nullptr,
       "find 10C4:EA60: lsusb lists no device 10c4:ea60 on this host", {}},
      // This machine has no sysfs entry for the device, so no interface to rebind.
      {operation("s7", "class_override", 0x2E8A, 0x0003, {{"driver", "usbhid"}}), "failed", nullptr,
       rp2040 + "sysfs shows no interfaces of the device at 003/002, so no driver can be bound to them", {}},
      {step("s8", "laptop-wsl2", "usbmon_load", "modprobe usbmon", Json::object()), "done",
       loaded ? Json(nullptr) : Json(0), loaded ? "nothing to run: usbmon is loaded already" : "",
       loaded ? std::vector<std::string>{} : std::vector<std::string>{"modprobe usbmon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step["id"].get<std::string>());
    std::filesystem::remove(state.path() / "calls");
    const std::size_t before = of(dashboard.received(), "/agents/outcome").size();
    dashboard.hand_out("laptop-wsl2", {c.step});
    ASSERT_TRUE(dashboard.wait_for([&](const auto& all) { return of(all, "/agents/outcome").size() > before; }))
        << agent.out() << agent.err();
    const Json outcome = of(dashboard.received(), "/agents/outcome").back().body;
    EXPECT_EQ(outcome["step_id"], c.step["id"]);
    EXPECT_EQ(outcome["status"], c.status);
    EXPECT_EQ(outcome["exit_status"], c.exit_status);
    EXPECT_EQ(outcome["output"], c.output);
    EXPECT_EQ(calls(state), c.calls);
  }
}

TEST(AgentWork, ASniffWithoutUsbmonFailsAndSaysWhy) {
  TempDir state;
  TempDir dir;
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                               "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                              {"TAVRIX_FAKE_LSUSB", dir.write("listing", kTargetListing).string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
      << agent.out() << agent.err();
  dashboard.hand_out("laptop-wsl2", {operation("s9", "usb_sniff", 0x2E8A, 0x0003, {{"seconds", 1}})});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/outcome").empty(); }, 20000))
      << agent.out() << agent.err();
  const Json outcome = of(dashboard.received(), "/agents/outcome")[0].body;
  const std::string output = outcome["output"];
  const auto uploads = of(dashboard.received(), "/agents/capture?host_id=laptop-wsl2&step_id=s9");
  if (std::filesystem::exists("/dev/usbmon3") && ::geteuid() == 0) {
    // A machine with usbmon: a capture of nothing (no device has that
    // address on bus 3), uploaded before the outcome that names it.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].content_type, "application/vnd.tcpdump.pcap");
    EXPECT_EQ(uploads[0].authorization, std::string("Bearer ") + kAgentToken);
    EXPECT_EQ(uploads[0].raw_body.size(), 24u);
    EXPECT_EQ(outcome["status"], "done");
    EXPECT_TRUE(output.ends_with("\ncapture: /captures/c1-1.pcap (0 packets, 24 bytes)")) << output;
    return;
  }
  // This container: no usbmon to open.
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(outcome["status"], "failed");
  EXPECT_EQ(outcome["exit_status"], nullptr);
  const std::string expected = "2E8A:0003 at 003/002\nusbmon is not available on laptop-wsl2: usbmon3: ";
  EXPECT_TRUE(output.starts_with(expected) && output.size() > expected.size()) << output;
  EXPECT_TRUE(agent.wait_for_err("WARN: step s9 failed: capture usbmonX for 2E8A:0003 \u2192 pcap: usbmon is not "
                                 "available on laptop-wsl2: usbmon3: "))
      << agent.err();
}

// libpcap is opened when a capture starts, by its run-time name on the
// library path: a stand-in found there captures; a library that is missing,
// or lacks a function the capture calls, fails the step with one line.
TEST(AgentWork, ACaptureOpensLibpcapWhenItStartsAndSaysWhyItCannot) {
  const std::string standin_dir = TAVRIX_STANDIN_LIBPCAP_DIR;
  const std::string nowhere = standin_dir + "/no-such-dir/libpcap.so.0.8";
  const std::string rp2040 = "2E8A:0003 at 003/002\n";
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::string output;  // the whole of it when failed, its end when done
    std::size_t upload;  // bytes of the pcap file uploaded, 0 for none
  } cases[] = {
      // Three of usbmon3's packets are the device's (003/002): a file header and three records.
      {"the stand-in on the library path", {{"LD_LIBRARY_PATH", standin_dir}},
       "captured 3 packets of the device at 003/002 on usbmon3 for 1 s\ncapture: /captures/c1-1.pcap (3 packets, "
       "288 bytes)",
       24 + 3 * (16 + 72)},
      {"no library", {{"TAVRIX_USB_LIBPCAP", nowhere}},
       rp2040 + "cannot capture on laptop-wsl2: load libpcap: " + nowhere +
           ": cannot open shared object file: No such file or directory",
       0},
      {"a library without pcap_set_immediate_mode", {{"TAVRIX_USB_LIBPCAP", TAVRIX_PARTIAL_LIBPCAP}},
       rp2040 + "cannot capture on laptop-wsl2: load libpcap: " + TAVRIX_PARTIAL_LIBPCAP +
           ": undefined symbol: pcap_set_immediate_mode",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    TempDir dir;
    FakeDashboard dashboard;
    auto env = c.env;
    env["TAVRIX_FAKE_STATE_DIR"] = state.path().string();
    env["TAVRIX_FAKE_LSUSB"] = dir.write("listing", kTargetListing).string();
    AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                                 "--execute"},
                        .env = env});
    ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
        << agent.out() << agent.err();
    dashboard.hand_out("laptop-wsl2", {operation("s9", "usb_sniff", 0x2E8A, 0x0003, {{"seconds", 1}})});
    ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/outcome").empty(); }, 20000))
        << agent.out() << agent.err();
    const Json outcome = of(dashboard.received(), "/agents/outcome")[0].body;
    const std::string output = outcome["output"];
    const auto uploads = of(dashboard.received(), "/agents/capture?host_id=laptop-wsl2&step_id=s9");
    if (c.upload > 0) {
      EXPECT_EQ(outcome["status"], "done");
      EXPECT_TRUE(output.starts_with(rp2040) && output.ends_with(c.output)) << output;
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].raw_body.size(), c.upload);
      EXPECT_EQ(agent.err(), "");
    } else {
      EXPECT_EQ(outcome["status"], "failed");
      EXPECT_EQ(outcome["exit_status"], nullptr);
      EXPECT_EQ(output, c.output);
      EXPECT_TRUE(uploads.empty());
      // One line about it, and the agent goes on.
      const std::string line = "WARN: step s9 failed: capture usbmonX for 2E8A:0003 \u2192 pcap: " +
                               c.output.substr(rp2040.size()) + "\n";
      EXPECT_TRUE(agent.wait_for_err(line)) << agent.err();
      EXPECT_EQ(agent.err(), line);
    }
    EXPECT_FALSE(agent.wait_exit(0).has_value());
  }
}

TEST(AgentWork, ACaptureOfAStepFromBeforeADashboardRestartEndsTheStepWithOneLineAboutIt) {
  if (!std::filesystem::exists("/dev/usbmon3") || ::geteuid() != 0) {
    GTEST_SKIP() << "needs usbmon and root to capture anything to upload";
  }
  TempDir state;
  TempDir dir;
  FakeDashboard dashboard;
  dashboard.refuse_captures(409, R"({"error":"unknown step: it was handed out before this dashboard started"})");
  AgentProcess agent({.args = {"laptop-wsl2", "--server", dashboard.url(), "--source", "lsusb", "--interval", "60",
                               "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                              {"TAVRIX_FAKE_LSUSB", dir.write("listing", kTargetListing).string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: carrying out the steps of plans that name laptop-wsl2 (usbip)\n"))
      << agent.out() << agent.err();
  dashboard.hand_out("laptop-wsl2", {operation("s9", "usb_sniff", 0x2E8A, 0x0003, {{"seconds", 1}})});
  const std::string dropped =
      "WARN: step s9 (failed) was handed out before this dashboard started; its outcome is dropped\n";
  ASSERT_TRUE(agent.wait_for_err(dropped, 20000)) << agent.err();
  // The next step's outcome goes; the capture's step sends none, and its upload is not tried again.
  dashboard.hand_out("laptop-wsl2", {step("s10", "laptop-wsl2", "native_rebind",
                                          "(native) re-bind 2E8A:0003 to the host driver",
                                          {{"vid", 0x2E8A}, {"pid", 0x0003}})});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return !of(all, "/agents/outcome").empty(); }))
      << agent.out() << agent.err();
  const auto outcomes = of(dashboard.received(), "/agents/outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].body["step_id"], "s10");
  EXPECT_EQ(of(dashboard.received(), "/agents/capture?host_id=laptop-wsl2&step_id=s9").size(), 1u);
  const std::string err = agent.err();
  EXPECT_TRUE(err.starts_with("WARN: step s9 failed: capture usbmonX for 2E8A:0003 \u2192 pcap: upload the capture: "
                              "the dashboard answered 409: unknown step: it was handed out before this dashboard "
                              "started\n" + dropped))
      << err;
  EXPECT_EQ(err.find(dropped), err.rfind(dropped)) << err;
}

TEST(AgentWork, ADashboardThatHandsOutNoWorkStillGetsReports) {
  TempDir state;
  seed_laptop(state);
  FakeDashboard dashboard;
  dashboard.refuse_work(404, R"({"error":"unknown endpoint: GET /agents/work"})");
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "1", "--execute"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(agent.wait_for_err("WARN: the dashboard at " + dashboard.url() +
                                 " hands out no work (404 for GET /agents/work); no step is carried out until it "
                                 "does, and reports go on\n"))
      << agent.err();
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/report").size() >= 3; }));
  EXPECT_EQ(of(dashboard.received(), "/agents/work?host_id=laptop").size(), 1u);  // asked again only after 30 s

  // A refused token ends the agent, as it ends one that only reports.
  FakeDashboard refusing;
  refusing.refuse_work(401, R"({"error":"agent token missing or wrong"})");
  AgentProcess refused({.args = {"laptop", "--server", refusing.url(), "--interval", "60", "--execute"},
                        .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(refused.err(), "ERROR: the dashboard refused the agent token\n");
}

TEST(AgentWork, WithoutTheFlagAnAgentOnlyReports) {
  TempDir state;
  seed_laptop(state);
  FakeDashboard dashboard;
  AgentProcess agent({.args = {"laptop", "--server", dashboard.url(), "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_STATE_DIR", state.path().string()}}});
  ASSERT_TRUE(dashboard.wait_for([](const auto& all) { return of(all, "/agents/report").size() >= 2; }));
  for (const Received& r : dashboard.received()) {
    EXPECT_EQ(r.target, "/agents/report");
    EXPECT_EQ(r.body["executes"], false);
  }
  EXPECT_EQ(agent.out(), "OK: reporting 1 USB device of laptop to " + dashboard.url() + " every 1 s (usbipd source)\n");

  RunResult both = run_tavrix({.args = {"agent", "laptop", "--execute", "--once"}});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.substr(0, both.err.find('\n')),
            "--execute: an agent that carries out steps runs until it is stopped, so it cannot be combined with "
            "--once");
}

}  // namespace
}  // namespace tavrix::test
