// Reset, test, class override and sniff carried out where the device is
// mounted, seen from the dashboard: the test plays the agents of the laptop
// (which reports the device, attached to its WSL2) and of that WSL2 (which
// carries out the steps), and uploads the captures a sniff would make.
#include "devices/agent_tokens.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/tls_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// A pcap file of `size` bytes in all whose bytes after the header vary, so a
// copy with bytes lost or reordered shows.
std::string varied_pcap(std::size_t size, unsigned seed = 0) {
  std::string file = pcap_file(size - 24);
  for (std::size_t i = 24; i < file.size(); ++i) file[i] = static_cast<char>((i * 7 + seed) % 251);
  return file;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the server ended connection `fd` (within `timeout_ms`): a read
// finds its end or a reset.
bool ended_by_server(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The head of a capture upload: `query` after the '?', `lines` (each ending
// in CRLF) for credentials and framing.
std::string capture_head(const std::string& query, const std::string& lines) {
  return "POST /agents/capture?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: application/vnd.tcpdump.pcap\r\n" + lines + "\r\n";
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
  HttpReply operation(const std::string& path, Json body, const std::string& device = kDevice) {
    body["device_id"] = device;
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
  Json sniff_step(int seconds = 10, const std::string& device = kDevice) {
    EXPECT_EQ(operation("/sniff", {{"seconds", seconds}}, device).status, 200);
    EXPECT_EQ(outcome(next_step(), "done", "").status, 200);
    return next_step();
  }
  // The laptop reports `count` boards in all, each attached to its WSL2: their device ids, kDevice first.
  std::vector<std::string> boards(int count) {
    Json report = laptop_report();
    std::vector<std::string> ids{kDevice};
    for (int i = 1; i < count; ++i) {
      Json board = report["devices"][0];
      board["pid"] = 0x10 + i;
      board["serial"] = "E660C0D1C7332A" + std::to_string(10 + i);
      board["bus_id"] = "2-" + std::to_string(4 + i);
      report["devices"].push_back(board);
      ids.push_back(fmt_id(0x10 + i));
    }
    EXPECT_EQ(this->report(report).status, 200);
    return ids;
  }
  static std::string fmt_id(int pid) {
    char id[32];
    std::snprintf(id, sizeof id, "laptop:2e8a:%04x", pid);
    return id;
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

TEST_F(CarriedOperations, ALargeCaptureComesOverTlsAsOverHttp) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const std::string step_id = sniff_step(3)["id"];
  // Large enough to be read as it comes, in many TLS records.
  const std::string file = pcap_file(4 * 1024 * 1024);
  const TlsReply stored = tls_request(port(), "POST", "/agents/capture?host_id=laptop-wsl2&step_id=" + step_id, file,
                                      {"Content-Type: application/vnd.tcpdump.pcap", kBearer});
  ASSERT_EQ(stored.reply.status, 200) << stored.failure << stored.reply.body;
  const std::string path = Json::parse(stored.reply.body)["path"];
  const TlsReply served = tls_request(port(), "GET", path, "", {kBearer});
  EXPECT_EQ(served.reply.status, 200);
  EXPECT_EQ(served.reply.body, file);
  EXPECT_EQ(request(port(), "GET", path).body, file);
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
  // One capture per sniff: a second would only push other captures out of the store.
  HttpReply first = upload(sniff["id"], pcap_file(1));
  ASSERT_EQ(first.status, 200);
  HttpReply second = upload(sniff["id"], pcap_file(2));
  EXPECT_EQ(second.status, 409);
  const std::string step_id = sniff["id"];
  EXPECT_EQ(Json::parse(second.body), (Json{{"error", "step " + step_id + " has its capture already"}}));
  EXPECT_EQ(newest_entry()["steps"][1]["capture"], Json::parse(first.body)["path"]);
  EXPECT_EQ(request(port(), "GET", Json::parse(first.body)["path"].get<std::string>()).body, pcap_file(1));
}

TEST_F(CarriedOperations, TheLargestCaptureGoesThroughAndTheTenthNewestIsTheOldestKept) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  // Each capture is its own sniff's: the step ends before the next sniff of the board.
  auto sniff_and_upload = [&](const std::string& body) {
    const Json sniff = sniff_step();
    HttpReply stored = upload(sniff["id"], body);
    EXPECT_EQ(outcome(sniff, "done", "").status, 200);
    EXPECT_EQ(settled_entry()["outcome"], "done");
    return stored;
  };
  const std::string big = pcap_file(16 * 1024 * 1024 - 24);
  HttpReply largest = sniff_and_upload(big);
  ASSERT_EQ(largest.status, 200) << largest.body;
  const std::string first = Json::parse(largest.body)["path"];
  EXPECT_EQ(request(port(), "GET", first).body, big);

  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    HttpReply stored = sniff_and_upload(pcap_file(static_cast<std::size_t>(i)));
    ASSERT_EQ(stored.status, 200);
    paths.push_back(Json::parse(stored.body)["path"]);
  }
  EXPECT_EQ(request(port(), "GET", first).status, 404) << "the eleventh pushes the first out";
  for (const std::string& path : paths) {
    HttpReply kept = request(port(), "GET", path);
    EXPECT_EQ(kept.status, 200) << path;
  }
}

TEST_F(CarriedOperations, CaptureHeadsAreJudgedBeforeTheirBodies) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const std::vector<std::string> ids = boards(3);
  // A sniff under way, one that has its capture, one that ended, and a
  // plan at its load step.
  const std::string running = sniff_step(10, ids[0])["id"];
  const std::string captured = sniff_step(10, ids[1])["id"];
  ASSERT_EQ(upload(captured, pcap_file()).status, 200);
  const Json ended_sniff = sniff_step(10, ids[2]);
  ASSERT_EQ(outcome(ended_sniff, "done", "").status, 200);
  const std::string ended = ended_sniff["id"];
  ASSERT_EQ(operation("/sniff", {{"seconds", 10}}, ids[2]).status, 200);
  const std::string loading = next_step()["id"];

  const std::string wsl = "host_id=laptop-wsl2&step_id=";
  const std::string token = kBearer + "\r\n";
  const std::string largest = "Content-Length: 16777216\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string laptop_token = "Authorization: Bearer " + devices::host_token(kToken, "laptop").value() + "\r\n";
  const std::string no_token = "agent token missing or wrong";
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no token", capture_head(wsl + running, largest), 401, no_token},
      {"a wrong token", capture_head(wsl + running, "Authorization: Bearer 0123\r\n" + largest), 401, no_token},
      {"the laptop's own token, for a step of its WSL2", capture_head(wsl + running, laptop_token + largest), 401,
       "the token is laptop's, not laptop-wsl2's"},
      {"no host", capture_head("step_id=" + running, token + largest), 400,
       "host_id: give ?host_id= one of the hosts that may report"},
      {"no step", capture_head("host_id=laptop-wsl2", token + largest), 400,
       "step_id: give ?step_id= the sniffing step the capture belongs to"},
      {"another host's step", capture_head("host_id=laptop&step_id=" + running, token + largest), 404,
       "unknown step: " + running},
      {"a step that is not a sniff", capture_head(wsl + loading, token + largest), 404, "unknown step: " + loading},
      {"a step of an earlier run", capture_head(wsl + "s1-1", token + largest), 409,
       "unknown step: it was handed out before this dashboard started"},
      {"a step that ended", capture_head(wsl + ended, token + largest), 409, "step " + ended + " already ended"},
      {"a sniff that has its capture", capture_head(wsl + captured, token + largest), 409,
       "step " + captured + " has its capture already"},
      {"the same, chunked", capture_head(wsl + captured, token + chunked), 409,
       "step " + captured + " has its capture already"},
      {"a declared length over 16 MiB", capture_head(wsl + running, token + "Content-Length: 16777217\r\n"), 413,
       "read body: larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the head goes out: an answer that waited for the body would never come.
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.head));
    const HttpReply refused = read_reply(fd, 10000);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(Json::parse(refused.body.empty() ? "null" : refused.body), (Json{{"error", c.error}}));
    EXPECT_TRUE(ended_by_server(fd, 10000)) << "the connection is closed after the answer";
    ::close(fd);
  }

  // The control: the running sniff's head is let in, and its body taken.
  const std::string file = varied_pcap(64 * 1024);
  const int fd = connect_to(port());
  ASSERT_TRUE(send_all(fd, capture_head(wsl + running, token + "Expect: 100-continue\r\nContent-Length: " +
                                                           std::to_string(file.size()) + "\r\n")));
  EXPECT_EQ(read_reply(fd, 10000).status, 100);
  ASSERT_TRUE(send_all(fd, file));
  const HttpReply stored = read_reply(fd, 10000);
  ::close(fd);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(request(port(), "GET", Json::parse(stored.body)["path"].get<std::string>()).body, file);
}

TEST_F(CarriedOperations, UploadsBeyondWhatTheDashboardReadsAtOnceAreToldToComeBack) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const std::vector<std::string> ids = boards(5);
  std::vector<std::string> steps;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    steps.push_back(sniff_step(60, ids[i])["id"]);
    files.push_back(varied_pcap(16 * 1024 * 1024, static_cast<unsigned>(i)));
  }
  // Five agents at once, each with the largest capture. The heads all go
  // out before any body, and each asks to hear first whether it may send.
  struct Upload {
    HttpReply first;  // 100 Continue, or the refusal
    HttpReply last;   // the answer to the body, when it was sent
  };
  std::vector<Upload> uploads(ids.size());
  std::latch heads_answered(static_cast<std::ptrdiff_t>(ids.size()));
  std::vector<std::thread> agents;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    agents.emplace_back([&, i] {
      const int fd = connect_to(port());
      send_all(fd, capture_head("host_id=laptop-wsl2&step_id=" + steps[i],
                                kBearer + "\r\nExpect: 100-continue\r\nContent-Length: " +
                                    std::to_string(files[i].size()) + "\r\n"));
      uploads[i].first = read_reply(fd, 10000);
      heads_answered.arrive_and_wait();
      if (uploads[i].first.status == 100 && send_all(fd, files[i])) uploads[i].last = read_reply(fd, 60000);
      ::close(fd);
    });
  }
  for (std::thread& agent : agents) agent.join();

  std::vector<std::size_t> refused;
  std::vector<std::string> paths(ids.size());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(i);
    if (uploads[i].first.status == 503) {
      refused.push_back(i);
      EXPECT_EQ(uploads[i].first.header("Retry-After"), "5");
      EXPECT_EQ(uploads[i].first.body, R"({"error":"the dashboard is reading other uploads; try again in 5 s"})");
      continue;
    }
    EXPECT_EQ(uploads[i].first.status, 100);
    ASSERT_EQ(uploads[i].last.status, 200) << uploads[i].last.body;
    paths[i] = Json::parse(uploads[i].last.body)["path"];
  }
  EXPECT_GE(refused.size(), 1u);
  EXPECT_GE(ids.size() - refused.size(), 3u);

  // Once the others are in, those told to come back are taken.
  for (std::size_t i : refused) {
    HttpReply again = upload(steps[i], files[i]);
    ASSERT_EQ(again.status, 200) << again.body;
    paths[i] = Json::parse(again.body)["path"];
  }
  // The store keeps 64 MiB: the newest four of these, byte for byte.
  int kept = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    HttpReply served = request(port(), "GET", paths[i]);
    if (served.status != 200) continue;
    ++kept;
    EXPECT_TRUE(served.body == files[i]) << "capture " << i << " differs from what was sent";
  }
  EXPECT_EQ(kept, 4);
}

TEST_F(CarriedOperations, AnUploadTakesAsLongAsItKeepsComingWhileItsStepRuns) {
  ASSERT_EQ(report(wsl_report(true)).status, 200);
  const std::vector<std::string> ids = boards(2);
  // The dashboard waits 30 s past a sniff's seconds for its outcome.
  const std::string steady = sniff_step(60, ids[0])["id"];
  const std::string brief = sniff_step(1, ids[1])["id"];
  const auto handed = std::chrono::steady_clock::now();

  // Sends `body` under `head` in pieces of `piece` bytes, one every
  // `every`, and stops once the server answers or ends the connection;
  // the answer (status 0 when it ended it without one) and the bytes sent.
  struct Sent {
    HttpReply reply;
    std::size_t bytes = 0;
  };
  auto trickle = [&](const std::string& step, const std::string& body, std::size_t piece,
                     std::chrono::milliseconds every) {
    Sent sent;
    const int fd = connect_to(port());
    send_all(fd, capture_head("host_id=laptop-wsl2&step_id=" + step,
                              kBearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::this_thread::sleep_until(start + every * (at / piece));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // answered or closed early
      if (!send_all(fd, std::string_view(body).substr(at, piece))) break;
      sent.bytes = std::min(body.size(), at + piece);
    }
    sent.reply = read_reply(fd, 30000);
    ::close(fd);
    return sent;
  };

  // 3 MiB at 64 KiB/s: about 48 s, well past the idle timeout, never 30 s without a byte.
  const std::string file = varied_pcap(3 * 1024 * 1024);
  Sent slow;
  std::thread agent([&] { slow = trickle(steady, file, 8 * 1024, std::chrono::milliseconds(125)); });
  // 2 KiB/s of 3 MiB would take 25 minutes: its step times out first, and the upload with it.
  const Sent cut = trickle(brief, varied_pcap(3 * 1024 * 1024, 1), 1024, std::chrono::milliseconds(500));
  const auto cut_after = std::chrono::steady_clock::now() - handed;
  agent.join();

  ASSERT_EQ(slow.reply.status, 200) << slow.reply.body;
  EXPECT_EQ(slow.bytes, file.size());
  EXPECT_EQ(request(port(), "GET", Json::parse(slow.reply.body)["path"].get<std::string>()).body, file);

  EXPECT_EQ(cut.reply.status, 0) << cut.reply.body;
  EXPECT_LT(cut.bytes, 200u * 1024);
  EXPECT_GE(cut_after, std::chrono::seconds(30)) << "kept while its step ran";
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
