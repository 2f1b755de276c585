// Requests that need the inventory share scans: one lsusb run serves every
// request waiting when it starts, no answer is older than its request, and
// waiting requests complete in the order they arrived.
#include "support/http_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

constexpr const char* kStLink = "Bus 001 Device 002: ID 0483:374b ST-LINK\n";
constexpr const char* kPico = "Bus 001 Device 003: ID 2e8a:0003 Pico\n";

// A demo server whose stand-in lsusb logs each run and takes `delay` seconds.
ServerOptions slow_lsusb(const TempDir& dir, const char* delay) {
  return {.lsusb_listing = kStLink,
          .env = {{"TAVRIX_FAKE_LSUSB_LOG", (dir.path() / "runs").string()}, {"TAVRIX_FAKE_LSUSB_DELAY", delay}}};
}

int runs(const TempDir& dir) {
  const std::string log = read_file(dir.path() / "runs");
  return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

void wait_for_runs(const TempDir& dir, int count) {
  for (int i = 0; i < 300 && runs(dir) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::vector<std::string> device_ids(const Json& doc) {
  std::vector<std::string> ids;
  for (const Json& d : doc["devices"]) {
    if (d["source_id"] == "this-container") ids.push_back(d["id"]);
  }
  return ids;
}

TEST(SharedScans, ConcurrentRequestsShareLsusbRuns) {
  TempDir dir;
  Server server(slow_lsusb(dir, "0.3"));
  ASSERT_TRUE(server.ready());
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(start_request(server.port(), "GET", i % 2 ? "/state" : "/health"));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    HttpReply reply = read_reply(waiting[i]);
    ::close(waiting[i]);
    ASSERT_EQ(reply.status, 200);
    const Json doc = Json::parse(reply.body);
    if (i % 2) EXPECT_EQ(device_ids(doc), std::vector<std::string>{"this-container:0483:374b"});
    else EXPECT_EQ(doc["devices"], 6);
  }
  EXPECT_LE(runs(dir), 3);
}

TEST(SharedScans, OneRunPerRequestOneAfterAnotherAndNoneForOtherRoutes) {
  TempDir dir;
  Server server(slow_lsusb(dir, "0"));
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string device = R"({"device_id":"laptop:2e8a:0003")";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    int scans;  // lsusb runs it causes
  };
  const Case cases[] = {
      {"GET", "/state", "", 200, 1},
      {"GET", "/health", "", 200, 1},
      {"POST", "/refresh", "", 200, 1},
      {"POST", "/mount", device + R"(,"target_id":"laptop-wsl2"})", 200, 1},
      {"POST", "/reset", device + "}", 200, 1},
      {"POST", "/unmount", R"({"device_id":"nope"})", 404, 1},
      {"GET", "/", "", 200, 0},
      {"GET", "/console", "", 200, 0},
      {"POST", "/mount", "{oops", 400, 0},
      {"POST", "/sniff", "{}", 400, 0},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(request(port, c.method, c.path, c.body).status, c.status);
    expected += c.scans;
    EXPECT_EQ(runs(dir), expected);
  }
}

TEST(SharedScans, AnAnswerIsNeverOlderThanItsRequest) {
  TempDir dir;
  Server server(slow_lsusb(dir, "0.5"));
  ASSERT_TRUE(server.ready());
  const int first = start_request(server.port(), "GET", "/state");
  wait_for_runs(dir, 1);
  // The running scan has read its listing already; a request arriving now
  // must wait for the next scan, which sees the new one.
  const auto listing = server.dir().path() / "lsusb-listing";
  server.dir().write("lsusb-listing.new", kPico);
  std::filesystem::rename(server.dir().path() / "lsusb-listing.new", listing);
  const int second = start_request(server.port(), "GET", "/state");
  const Json old_doc = Json::parse(read_reply(first).body);
  const Json new_doc = Json::parse(read_reply(second).body);
  ::close(first);
  ::close(second);
  EXPECT_EQ(device_ids(old_doc), std::vector<std::string>{"this-container:0483:374b"});
  EXPECT_EQ(device_ids(new_doc), std::vector<std::string>{"this-container:2e8a:0003"});
  EXPECT_EQ(runs(dir), 2);
}

TEST(SharedScans, WaitingRequestsCompleteInArrivalOrder) {
  TempDir dir;
  Server server(slow_lsusb(dir, "0.3"));
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string id = "laptop:2e8a:0003";
  // Each on its own connection, none waiting for the one before.
  const std::pair<const char*, std::string> sent[] = {
      {"/mount", R"({"device_id":")" + id + R"(","target_id":"laptop-wsl2"})"},
      {"/reset", R"({"device_id":")" + id + R"("})"},
      {"/unmount", R"({"device_id":")" + id + R"("})"},
      {"/mount", R"({"device_id":")" + id + R"(","target_id":"this-container"})"},
      {"/state", ""},
  };
  std::vector<int> waiting;
  for (const auto& [path, body] : sent) {
    waiting.push_back(start_request(port, body.empty() ? "GET" : "POST", path, body));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<HttpReply> replies;
  for (int fd : waiting) {
    replies.push_back(read_reply(fd));
    ::close(fd);
  }
  // The reset saw the first mount (it is allowed only on a Linux target), and
  // the state sent last sees every change before it, in order.
  for (const HttpReply& reply : replies) EXPECT_EQ(reply.status, 200) << reply.body;
  const Json state = Json::parse(replies.back().body);
  std::vector<std::string> ops;
  for (const Json& entry : state["actions"]) ops.push_back(entry["op"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"mount", "unmount", "reset", "mount"}));  // newest first
  for (const Json& d : state["devices"]) {
    if (d["id"] == id) {
      EXPECT_EQ(d["mounted_on"], "this-container");
    }
  }
  EXPECT_LT(runs(dir), 5);
}

}  // namespace
}  // namespace tavrix::test
