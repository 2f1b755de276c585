// Reset, test, class override and sniff carried out where the device is
// mounted, seen from the dashboard: the test plays the agents of the laptop
// (which reports the device, attached to its WSL2) and of that WSL2 (which
// carries out the steps), and uploads the captures a sniff would make.
#include "support/http_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

constexpr const char* kToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;
constexpr const char* kDevice = "laptop:2e8a:0003";

Json laptop_report() {
  return {{"host_id", "laptop"},
          {"interval_ms", 60000},
          {"devices", Json::array({{{"vid", 0x2E8A},
                                    {"pid", 3},
                                    {"name", "RP2 Boot"},
                                    {"serial", "E660C0D1C7332A28"},
                                    {"class", "USB device"},
                                    {"bus_id", "2-4"},
                                    {"mounted_on", "laptop-wsl2"}}})}};
}

Json wsl_report(bool executes) {
  return {{"host_id", "laptop-wsl2"}, {"interval_ms", 60000}, {"executes", executes}, {"devices", Json::array()}};
}

// A pcap file header (microseconds, little-endian, link type 220) and `fill` bytes after it.
std::string pcap_file(std::size_t fill = 16) {
  std::string file("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8);
  file += std::string(8, '\0');
  file += std::string("\x00\x00\x04\x00\xDC\x00\x00\x00", 8);
  file += std::string(fill, 'p');
  return file;
}

class CarriedOperations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    HttpReply reported = report(laptop_report());
    ASSERT_EQ(reported.status, 200) << reported.body;
  }

  int port() const { return server_.port(); }
  HttpReply report(const Json& body) { return request(port(), "POST", "/agents/report", body.dump(), {kBearer}); }
  HttpReply operation(const std::string& path, Json body) {
    body["device_id"] = kDevice;
    return request(port(), "POST", path, body.dump());
  }
  Json state() { return Json::parse(request(port(), "GET", "/state").body); }
  Json newest_entry() { return state()["actions"][0]; }
  Json take_work() {
    HttpReply work = request(port(), "GET", "/agents/work?host_id=laptop-wsl2&wait=0", "", {kBearer});
    EXPECT_EQ(work.status, 200) << work.body;
    return Json::parse(work.body)["steps"];
  }
  // The one step handed out next (steps run one after the other).
  Json next_step() {
    Json steps;
    for (int i = 0; i < 100 && (steps = take_work()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(steps.size(), 1u) << steps;
    return steps.empty() ? Json::object() : steps[0];
  }
  HttpReply outcome(const Json& step, const char* status, const std::string& output) {
    return request(port(), "POST", "/agents/outcome",
                   Json{{"host_id", "laptop-wsl2"},
                        {"step_id", step["id"]},
                        {"status", status},
                        {"exit_status", 0},
                        {"output", output}}
                       .dump(),
                   {kBearer});
  }
  HttpReply upload(const std::string& step_id, const std::string& body, const std::string& host = "laptop-wsl2",
                   bool token = true) {
    std::vector<std::string> headers{"Content-Type: application/vnd.tcpdump.pcap"};
    if (token) headers.push_back(kBearer);
    return request(port(), "POST", "/agents/capture?host_id=" + host + "&step_id=" + step_id, body, headers);
  }
  Json settled_entry() {
    for (int i = 0; i < 200; ++i) {
      Json entry = newest_entry();
      if (entry.value("outcome", "") != "running") return entry;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return newest_entry();
  }
  // Takes the sniff plan's first step (usbmon_load), reports it done and hands back the usb_sniff step.
  Json sniff_step(int seconds = 10) {
    EXPECT_EQ(operation("/sniff", {{"seconds", seconds}}).status, 200);
    EXPECT_EQ(outcome(next_step(), "done", "").status, 200);
    return next_step();
  }

  Server server_{{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}}}};
};

// The answer a dashboard gives whether or not the operation is carried out.
std::string queued_answer(const std::string& command, const std::string& op) {
  return R"({"command":")" + command + R"(","device_id":"laptop:2e8a:0003","ok":true,"op":")" + op +
         R"(","status":"queued"})";
}

TEST_F(CarriedOperations, EachOperationIsHandedToTheMountHostWithItsValues) {
  struct Case {
    const char* path;
    Json body;
    const char* op;
    const char* command;
    std::vector<Json> steps;  // what the agent is handed, in order, beyond id, command and host_id
  };
  auto values = [](const char* op, Json driver, Json seconds, Json serial) {
    return Json{{"bus_id", nullptr}, {"driver", driver},   {"exposed", nullptr}, {"op", op},
                {"pid", 3},          {"remote", nullptr}, {"seconds", seconds}, {"serial", serial},
                {"vid", 0x2E8A}};
  };
  const Json none = nullptr;
  const Json serial = "E660C0D1C7332A28";
  const Case cases[] = {
      {"/reset", Json::object(), "reset", "[laptop-wsl2] usb reset ioctl on 2E8A:0003 (detach+reattach)",
       {values("usb_reset", none, none, serial)}},
      {"/test", Json::object(), "test", "[laptop-wsl2] lsusb -v -d 2E8A:0003 + enumerate/echo health check",
       {values("usb_test", none, none, serial)}},
      {"/class-override", Json::object(), "class_override", nullptr,
       {values("class_override", "usbhid", none, serial)}},
      {"/class-override", {{"class", "storage"}}, "class_override", nullptr,
       {values("class_override", "usb-storage", none, serial)}},
      {"/class-override", {{"class", "serial"}}, "class_override", nullptr,
       {values("class_override", "cdc_acm", none, serial)}},
      {"/sniff", Json::object(), "sniff", nullptr,
       {Json{{"bus_id", nullptr}, {"driver", nullptr}, {"exposed", nullptr}, {"op", "usbmon_load"},
             {"pid", nullptr}, {"remote", nullptr}, {"seconds", nullptr}, {"serial", nullptr}, {"vid", nullptr}},
        values("usb_sniff", none, 10, serial)}},
      {"/sniff", {{"seconds", 60}}, "sniff", nullptr,
       {Json{{"bus_id", nullptr}, {"driver", nullptr}, {"exposed", nullptr}, {"op", "usbmon_load"},
             {"pid", nullptr}, {"remote", nullptr}, {"seconds", nullptr}, {"serial", nullptr}, {"vid", nullptr}},
        values("usb_sniff", none, 60, serial)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    // Recorded only while the WSL2 host carries out nothing ...
    ASSERT_EQ(report(wsl_report(false)).status, 200);
    HttpReply recorded = operation(c.path, c.body);
    ASSERT_EQ(recorded.status, 200) << recorded.body;
    const Json plain = newest_entry();
    EXPECT_EQ(plain.size(), 7u) << plain;
    EXPECT_EQ(plain["status"], "queued");
    if (c.command != nullptr) {
      EXPECT_EQ(recorded.body, queued_answer(c.command, c.op));
    }

    // ... and carried out, with the same answer, once it does.
    ASSERT_EQ(report(wsl_report(true)).status, 200);
    HttpReply carried = operation(c.path, c.body);
    // The answer adds the id its log entry carries, for following it.
    Json answer = Json::parse(carried.body);
    Json entry = newest_entry();
    ASSERT_TRUE(answer["entry_id"].is_number_unsigned()) << carried.body;
    EXPECT_EQ(entry["entry_id"], answer["entry_id"]);
    answer.erase("entry_id");
    EXPECT_EQ(answer, Json::parse(recorded.body));
    EXPECT_EQ(entry["status"], "queued");
    EXPECT_EQ(entry["outcome"], "running");
    EXPECT_EQ(entry["target"], "laptop-wsl2");
    ASSERT_EQ(entry["steps"].size(), c.steps.size());

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      Json step = next_step();
      const Json taken = step;
      EXPECT_EQ(step["host_id"], "laptop-wsl2");
      EXPECT_EQ(step["command"], entry["steps"][i]["command"]);
      step.erase("id");
      step.erase("command");
      step.erase("host_id");
      EXPECT_EQ(step, c.steps[i]);
      ASSERT_EQ(outcome(taken, "done", "ok\n").status, 200);
    }
    const Json done = settled_entry();
    EXPECT_EQ(done["outcome"], "done");
    EXPECT_EQ(done["status"], "queued");
    EXPECT_EQ(done["steps"].back()["output"], "ok\n");
    EXPECT_EQ(state()["devices"][0]["mounted_on"], "laptop-wsl2") << "an operation leaves the mount state alone";
  }
}

TEST_F(CarriedOperations, ValuesOutsideTheirRangeAreRefusedBeforeAnythingIsLogged) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  const char* kClass = "class must be one of hid, storage, serial";
  const char* kSeconds = "seconds must be a whole number from 1 to 60";
  const Case cases[] = {
      {"/class-override", R"({"device_id":"laptop:2e8a:0003","class":"usbhid"})", kClass},
      {"/class-override", R"({"device_id":"laptop:2e8a:0003","class":"HID"})", kClass},
      {"/class-override", R"({"device_id":"laptop:2e8a:0003","class":2})", kClass},
      {"/class-override", R"({"device_id":"laptop:2e8a:0003","class":null})", kClass},
      {"/class-override", R"({"class":"usbhid"})", "device_id required"},
      {"/class-override", R"({"device_id":"nowhere:0000:0000","class":"tape"})", kClass},
      {"/sniff", R"({"device_id":"laptop:2e8a:0003","seconds":0})", kSeconds},
      {"/sniff", R"({"device_id":"laptop:2e8a:0003","seconds":61})", kSeconds},
      {"/sniff", R"({"device_id":"laptop:2e8a:0003","seconds":-5})", kSeconds},
      {"/sniff", R"({"device_id":"laptop:2e8a:0003","seconds":2.5})", kSeconds},
      {"/sniff", R"({"device_id":"laptop:2e8a:0003","seconds":"10"})", kSeconds},
  };
  const Json before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply refused = request(port(), "POST", c.path, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", c.error}}));
  }
  const Json after = state();
  EXPECT_EQ(after["actions"], before["actions"]);
  EXPECT_EQ(after["state_ts"], before["state_ts"]);
  EXPECT_TRUE(take_work().empty());
}

TEST_F(CarriedOperations, ACaptureIsTiedToItsRunningSniffAndServedAsPcap) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const Json sniff = sniff_step(3);
  ASSERT_EQ(sniff["op"], "usb_sniff");
  ASSERT_EQ(sniff["seconds"], 3);
  const std::string step_id = sniff["id"];
  const std::string file = pcap_file(1000);

  HttpReply no_token = upload(step_id, file, "laptop-wsl2", false);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.header("WWW-Authenticate"), "Bearer");

  struct Refusal {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  const std::string query = "/agents/capture?host_id=laptop-wsl2&step_id=";
  const Refusal refusals[] = {
      {"no host", "/agents/capture?step_id=" + step_id, file, 400,
       "host_id: give ?host_id= one of the hosts that may report"},
      {"no step", "/agents/capture?host_id=laptop-wsl2", file, 400,
       "step_id: give ?step_id= the sniffing step the capture belongs to"},
      {"not a pcap", query + step_id, "GIF89a" + std::string(40, '\0'), 400,
       "capture: not a pcap file (too short, or no pcap magic number)"},
      {"too short", query + step_id, pcap_file(0).substr(0, 23), 400,
       "capture: not a pcap file (too short, or no pcap magic number)"},
      {"step of an earlier run", query + "s1-1", file, 409,
       "unknown step: it was handed out before this dashboard started"},
      {"another host's step", "/agents/capture?host_id=laptop&step_id=" + step_id, file, 404,
       "unknown step: " + step_id},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    HttpReply refused =
        request(port(), "POST", r.target, r.body, {kBearer, "Content-Type: application/vnd.tcpdump.pcap"});
    EXPECT_EQ(refused.status, r.status);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", r.error}}));
  }
  HttpReply oversized = send_raw(port(), "POST " + query + step_id +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
                                             "\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(oversized.status, 413);

  HttpReply stored = upload(step_id, file);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json answer = Json::parse(stored.body);
  const std::string id = answer["id"];
  EXPECT_EQ(id[0], 'c');
  EXPECT_EQ(answer["path"], "/captures/" + id + ".pcap");
  EXPECT_EQ(newest_entry()["steps"][1]["capture"], answer["path"]) << "the log links the step to its capture";
  EXPECT_FALSE(newest_entry()["steps"][0].contains("capture"));

  HttpReply served = request(port(), "GET", answer["path"].get<std::string>());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, file);
  EXPECT_EQ(served.header("Content-Type"), "application/vnd.tcpdump.pcap");
  const std::string disposition = served.header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"laptop:2e8a:0003-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".pcap\"")) << disposition;

  ASSERT_EQ(outcome(sniff, "done", "capture: " + answer["path"].get<std::string>() + " (3 packets, 1024 bytes)\n")
                .status,
            200);
  const Json done = settled_entry();
  EXPECT_EQ(done["outcome"], "done");
  EXPECT_EQ(done["steps"][1]["capture"], answer["path"]) << "the link stays once the step ended";
  HttpReply late = upload(step_id, file);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(Json::parse(late.body), (Json{{"error", "step " + step_id + " already ended"}}));

  HttpReply unknown = request(port(), "GET", "/captures/c1-1.pcap");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "unknown capture: c1-1 (only the newest 10 are kept)");
}

TEST_F(CarriedOperations, OnlyARunningSniffStepTakesACapture) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  ASSERT_EQ(operation("/sniff", Json::object()).status, 200);
  const Json load = next_step();
  ASSERT_EQ(load["op"], "usbmon_load");
  HttpReply not_a_sniff = upload(load["id"], pcap_file());
  EXPECT_EQ(not_a_sniff.status, 404) << "a capture belongs to a usb_sniff step";
  ASSERT_EQ(outcome(load, "failed", "modprobe: FATAL\n").status, 200);
  // After " ; " the sniff runs whatever became of the load.
  const Json sniff = next_step();
  ASSERT_EQ(sniff["op"], "usb_sniff");
  // A second upload replaces the link: the newest capture of the step counts.
  ASSERT_EQ(upload(sniff["id"], pcap_file(1)).status, 200);
  HttpReply second = upload(sniff["id"], pcap_file(2));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(newest_entry()["steps"][1]["capture"], Json::parse(second.body)["path"]);
}

TEST_F(CarriedOperations, TheLargestCaptureGoesThroughAndTheTenthNewestIsTheOldestKept) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const Json sniff = sniff_step();
  const std::string big = pcap_file(16 * 1024 * 1024 - 24);
  HttpReply largest = upload(sniff["id"], big);
  ASSERT_EQ(largest.status, 200) << largest.body;
  const std::string first = Json::parse(largest.body)["path"];
  EXPECT_EQ(request(port(), "GET", first).body.size(), big.size());

  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    HttpReply stored = upload(sniff["id"], pcap_file(static_cast<std::size_t>(i)));
    ASSERT_EQ(stored.status, 200);
    paths.push_back(Json::parse(stored.body)["path"]);
  }
  EXPECT_EQ(request(port(), "GET", first).status, 404) << "the eleventh pushes the first out";
  for (const std::string& path : paths) {
    HttpReply kept = request(port(), "GET", path);
    EXPECT_EQ(kept.status, 200) << path;
  }
}

TEST(CaptureRoutes, WithoutReportsAnUploadIsRefusedBeforeItsBodyIsRead) {
  Server server({.args = {"--demo"}});
  ASSERT_TRUE(server.ready());
  // Only the head is sent: the answer cannot wait for 16 MiB that never come.
  HttpReply refused = send_raw(server.port(),
                               "POST /agents/capture?host_id=laptop&step_id=s1-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 16777216\r\n\r\n");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"unknown endpoint: POST /agents/capture"})");
  EXPECT_EQ(request(server.port(), "GET", "/captures/c1-1.pcap").status, 404);
}

}  // namespace
}  // namespace tavrix::test
