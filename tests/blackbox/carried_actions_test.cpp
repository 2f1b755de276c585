// Mounts and unmounts that agents carry out, seen from the dashboard: the
// test plays the laptop's agent over the work routes, so every step's fate
// is chosen here. Real agents and stand-in tools are in agent_work_test.
#include "support/http_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

// The dashboard in the fixture is started with this token, and every agent route call sends it
// through kBearer; a report or poll without it is refused with 401, as the work-route test checks.
constexpr const char* kToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

// One RP2 Boot device (vid 0x2E8A, pid 3) on host "laptop" gives the device id "laptop:2e8a:0003"
// that mount() names. executes says whether this agent carries out steps. attached is passed
// through as given. A null bus_id makes the device the "no bus id" refusal case.
Json laptop_report(bool executes, bool attached = false, const Json& bus_id = "2-4") {
  return {{"host_id", "laptop"},
          {"interval_ms", 60000},
          {"executes", executes},
          {"devices", Json::array({{{"vid", 0x2E8A},
                                    {"pid", 3},
                                    {"name", "RP2 Boot"},
                                    {"serial", "E660C0D1C7332A28"},
                                    {"class", "USB device"},
                                    {"bus_id", bus_id},
                                    {"mounted_on", nullptr},
                                    {"attached", attached}}})}};
}

// Each test gets its own dashboard, so action logs, step ids and device state never carry over
// between tests; the helpers play the laptop's agent and a dashboard user over the HTTP routes.
class CarriedActions : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()); }

  int port() const { return server_.port(); }
  // Agent routes send the bearer header, while mount() calls /mount without it, as a dashboard
  // user would.
  HttpReply report(const Json& body) { return request(port(), "POST", "/agents/report", body.dump(), {kBearer}); }
  HttpReply mount(const char* target = "laptop-wsl2") {
    return request(port(), "POST", "/mount", Json{{"device_id", "laptop:2e8a:0003"}, {"target_id", target}}.dump());
  }
  Json state() { return Json::parse(request(port(), "GET", "/state").body); }
  // Only one device is ever reported, so index 0 is always the RP2 Boot device; the tests treat
  // the first element of actions as the newest entry.
  Json device() { return state()["devices"][0]; }
  Json newest_entry() { return state()["actions"][0]; }
  // Takes the laptop's waiting steps as its agent would.
  Json take_work() {
    // wait=0 makes the poll answer at once instead of holding the request open. EXPECT is used
    // because gtest's ASSERT cannot return from a function that yields a value.
    HttpReply work = request(port(), "GET", "/agents/work?host_id=laptop&wait=0", "", {kBearer});
    EXPECT_EQ(work.status, 200) << work.body;
    return Json::parse(work.body)["steps"];
  }
  // The step's own id is echoed back, so a step taken by take_work() is the one whose outcome is
  // recorded; a repeated or unknown id gets 409.
  HttpReply outcome(const Json& step, const char* status, int exit_status, const std::string& output) {
    return request(port(), "POST", "/agents/outcome",
                   Json{{"host_id", "laptop"},
                        {"step_id", step["id"]},
                        {"status", status},
                        {"exit_status", exit_status},
                        {"output", output}}
                       .dump(),
                   {kBearer});
  }
  // Polls until the newest entry's outcome is no longer "running".
  Json settled_entry() {
    // 200 polls of 50 ms cap the wait at about 10 s. After that the still-running entry is
    // returned, so the caller's EXPECT shows "running" rather than hanging.
    for (int i = 0; i < 200; ++i) {
      Json entry = newest_entry();
      if (entry.value("outcome", "") != "running") return entry;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return newest_entry();
  }

  // Built before SetUp runs; the token in its environment is what lets the agent routes accept
  // kBearer.
  Server server_{{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}}}};
};

// With executes false, the dashboard only records the mount: it answers with the command text and
// sets mounted_on at once.
TEST_F(CarriedActions, ARecordOnlyDashboardAnswersAndLogsAsBefore) {
  ASSERT_EQ(report(laptop_report(false)).status, 200);
  HttpReply mounted = mount();
  ASSERT_EQ(mounted.status, 200);
  EXPECT_EQ(mounted.body,
            R"({"command":"[laptop] usbipd bind --busid 2-4 && usbipd attach --wsl --busid 2-4","device_id":)"
            R"("laptop:2e8a:0003","mechanism":"usbipd-attach-wsl","mounted_on":"laptop-wsl2","ok":true})");
  const Json entry = newest_entry();
  EXPECT_FALSE(entry.contains("outcome"));
  EXPECT_FALSE(entry.contains("steps"));
  // Exactly eight fields, so any step or outcome field leaking into record-only entries fails
  // here.
  EXPECT_EQ(entry.size(), 8u);
  EXPECT_EQ(device()["mounted_on"], "laptop-wsl2");
}

TEST_F(CarriedActions, StepsGoToTheAgentInOrderAndTheEntryFollowsThem) {
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  HttpReply mounted = mount();
  ASSERT_EQ(mounted.status, 200);
  // The answer is the one a record-only dashboard gives.
  EXPECT_EQ(Json::parse(mounted.body)["mounted_on"], "laptop-wsl2");
  Json entry = newest_entry();
  EXPECT_EQ(entry["outcome"], "running");
  EXPECT_EQ(entry["steps"][0], (Json{{"command", "usbipd bind --busid 2-4"},
                                     {"exit_status", nullptr},
                                     {"host", "laptop"},
                                     {"output", ""},
                                     {"status", "waiting"}}));
  EXPECT_EQ(device()["mounted_on"], "laptop-wsl2") << "set at once, as before";

  Json steps = take_work();
  ASSERT_EQ(steps.size(), 1u) << "the second waits for the first (&&)";
  EXPECT_EQ(steps[0]["op"], "usbipd_bind");
  EXPECT_EQ(steps[0]["bus_id"], "2-4");
  EXPECT_EQ(newest_entry()["steps"][0]["status"], "running");
  EXPECT_EQ(outcome(steps[0], "done", 0, "usbipd: info: Device with busid '2-4' was shared.\n").status, 200);
  // A second outcome for a step that already ended is refused, so an entry cannot be rewritten
  // after the fact.
  EXPECT_EQ(outcome(steps[0], "done", 0, "again").status, 409) << "an outcome counts once";

  steps = take_work();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["op"], "usbipd_attach_wsl");
  // The output carries ANSI colour sequences; the entry keeps only "attached".
  ASSERT_EQ(outcome(steps[0], "done", 0, "\x1b[32mattached\x1b[0m").status, 200);
  entry = settled_entry();
  EXPECT_EQ(entry["outcome"], "done");
  EXPECT_EQ(entry["steps"][1]["output"], "attached") << "escape sequences stripped";
  EXPECT_EQ(entry["steps"][1]["exit_status"], 0);

  // The first report after the steps may have been scanned before the last
  // of them ended: it does not undo the mount.
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  EXPECT_EQ(device()["mounted_on"], "laptop-wsl2");
  // From the next one on, the agent's word decides: attached to WSL2.
  Json after = laptop_report(true);
  after["devices"][0]["mounted_on"] = "laptop-wsl2";
  ASSERT_EQ(report(after).status, 200);
  EXPECT_EQ(device()["mounted_on"], "laptop-wsl2");
  // Pulled out of WSL2 outside the dashboard: the mount stands as a route,
  // so the dashboard carries it out again.
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  // The re-issue happens asynchronously after the report, so up to 100 polls of 20 ms (about 2 s)
  // wait for the first step to come back.
  Json again = Json::array();
  for (int i = 0; i < 100 && again.empty(); ++i) {
    again = take_work();
    if (again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["op"], "usbipd_bind");
  EXPECT_EQ(newest_entry()["op"], "mount");
  EXPECT_EQ(newest_entry()["outcome"], "running");
}

TEST_F(CarriedActions, AFailedStepSkipsTheRestAndRestoresTheMountState) {
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  // Kept so the test can check at the end that the failed mount bumps state_ts, signalling clients
  // that the device's mount state changed back.
  const std::uint64_t before = state()["state_ts"];
  ASSERT_EQ(mount().status, 200);
  Json steps = take_work();
  ASSERT_EQ(steps.size(), 1u);
  // Failing the first step of the bind-then-attach pair must skip the attach, end the entry as
  // failed and clear mounted_on.
  ASSERT_EQ(outcome(steps[0], "failed", 1, "usbipd: error: Access denied.\nrun as administrator\n").status, 200);
  const Json entry = settled_entry();
  EXPECT_EQ(entry["outcome"], "failed");
  EXPECT_EQ(entry["steps"][0]["status"], "failed");
  EXPECT_EQ(entry["steps"][0]["exit_status"], 1);
  EXPECT_EQ(entry["steps"][1]["status"], "skipped");
  const Json now = state();
  EXPECT_EQ(now["devices"][0]["mounted_on"], nullptr) << "a failure is never shown as a mount";
  EXPECT_GT(now["state_ts"].get<std::uint64_t>(), before);
  EXPECT_TRUE(take_work().empty()) << "nothing of the failed plan is handed out";
}

// Mounting to this-container gives a three-step plan. The container step fails because no agent
// there executes, and the two laptop steps before it are skipped instead of run.
TEST_F(CarriedActions, AHostThatCannotCarryOutItsStepRunsNothing) {
  // The tunnel plan names the laptop, whose agent executes, and this
  // container, which does not (no app --execute).
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  ASSERT_EQ(mount("this-container").status, 200);
  const Json entry = settled_entry();
  EXPECT_EQ(entry["outcome"], "failed");
  ASSERT_EQ(entry["steps"].size(), 3u);
  EXPECT_EQ(entry["steps"][0]["status"], "skipped");
  EXPECT_EQ(entry["steps"][1]["status"], "skipped");
  EXPECT_EQ(entry["steps"][2]["status"], "failed");
  EXPECT_EQ(entry["steps"][2]["output"], "no agent carries out work on this-container (start it with --execute)");
  EXPECT_TRUE(take_work().empty());
  EXPECT_EQ(device()["mounted_on"], nullptr);
}

TEST_F(CarriedActions, WhatCannotBeCarriedOutIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    Json report;
    const char* error;
  };
  // A copy of an executing report whose only device is classed "Hub", which the dashboard refuses
  // to export.
  Json hub = laptop_report(true);
  hub["devices"][0]["class"] = "Hub";
  const Case cases[] = {
      {"no bus id", laptop_report(true, false, nullptr),
       "laptop:2e8a:0003 has no known bus id, so no agent can act on it: start the agent of laptop with --source "
       "udev (lsusb does not tell bus ids)"},
      {"a hub", hub,
       "laptop:2e8a:0003 is a USB hub, and a hub cannot be exported (the kernel's usbip-host never binds one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(report(c.report).status, 200);
    // Counted before the mount so the test can check that a refusal adds no action entry.
    const std::size_t logged = state()["actions"].size();
    HttpReply refused = mount();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", c.error}}));
    EXPECT_EQ(state()["actions"].size(), logged);
  }
}

// In order: no bearer gives 401, an unreported host gives 400, an outcome without fields gives
// 400, an unknown step id gives 409 with an explanation, and wait=21 gives 400.
TEST_F(CarriedActions, TheWorkRoutesCheckTheirCallers) {
  ASSERT_EQ(report(laptop_report(true)).status, 200);
  EXPECT_EQ(request(port(), "GET", "/agents/work?host_id=laptop").status, 401);
  EXPECT_EQ(request(port(), "GET", "/agents/work?host_id=nas", "", {kBearer}).status, 400);
  EXPECT_EQ(request(port(), "POST", "/agents/outcome", "{}", {kBearer}).status, 400);
  // Ids never repeat across runs: one this run never handed out is an earlier run's.
  HttpReply unknown = outcome(Json{{"id", "s1-1"}}, "done", 0, "");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, R"({"error":"unknown step: it was handed out before this dashboard started"})");
  EXPECT_EQ(request(port(), "GET", "/agents/work?host_id=laptop&wait=21", "", {kBearer}).status, 400);
  // An idle poll is answered empty when its wait is over, not left hanging.
  HttpReply idle = request(port(), "GET", "/agents/work?host_id=laptop&wait=1", "", {kBearer});
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, R"({"steps":[]})");
  // A step that arrives while the agent waits is handed over at once.
  const int waiting = start_request(port(), "GET", "/agents/work?host_id=laptop&wait=20", "", {kBearer});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(mount().status, 200);
  HttpReply handed = read_reply(waiting);
  ::close(waiting);
  EXPECT_EQ(Json::parse(handed.body)["steps"][0]["op"], "usbipd_bind");
}

}  // namespace
}  // namespace tavrix::test
