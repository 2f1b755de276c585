// lsusb and tavrix-cli that hang or flood: the server keeps answering, stops
// them at their limits, says so once, and leaves no process behind.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <csignal>
#include <sstream>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kListing = "Bus 001 Device 002: ID 0483:374b ST-LINK\n";

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The pids a stand-in recorded: each run appends "{its pid} {its child's pid}".
std::vector<int> recorded_pids(const std::filesystem::path& file) {
  std::istringstream in(read_file(file));
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// True once the process has ended: gone, or a zombie nobody needs to reap.
bool ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// Waits up to two seconds for every recorded process to end.
bool all_ended(const std::vector<int>& pids) {
  for (int i = 0; i < 200; ++i) {
    if (std::all_of(pids.begin(), pids.end(), ended)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && read_file(file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !read_file(file).empty();
}

bool has_live_device(const Json& doc) {
  for (const Json& d : doc["devices"]) {
    if (d["source_id"] == "this-container") return true;
  }
  return false;
}

// Kills whatever a test left running on purpose (an lsusb still hanging
// when the server was told to shut down).
void kill_all(const std::vector<int>& pids) {
  for (int pid : pids) ::kill(pid, SIGKILL);
}

// A stand-in lsusb whose behaviour a test switches through a mode file.
struct LsusbMode {
  TempDir dir;
  std::filesystem::path mode = dir.path() / "mode";
  std::filesystem::path pids = dir.path() / "pids";
  explicit LsusbMode(const std::string& initial) { set(initial); }
  void set(const std::string& value) const { dir.write("mode", value); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TAVRIX_FAKE_LSUSB_MODE", mode.string()}, {"TAVRIX_FAKE_LSUSB_PIDS", pids.string()}};
  }
};

TEST(HungLsusb, OthersAreServedAtOnceAndTheScanEndsAtTheTimeLimit) {
  LsusbMode lsusb("hang");
  Server server({.lsusb_listing = kListing, .env = lsusb.env()});
  ASSERT_TRUE(server.ready());
  const int port = server.port();

  const auto asked = Clock::now();
  const int waiting = start_request(port, "GET", "/state");
  ASSERT_TRUE(wait_for_file(lsusb.pids));

  // Nothing that needs no inventory waits for the scan.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  const Case at_once[] = {
      {"GET", "/", "", 200},
      {"GET", "/favicon.svg", "", 200},
      {"GET", "/console", "", 200},
      {"POST", "/console", "\"while lsusb hangs\"", 200},
      {"GET", "/nope", "", 404},
      {"POST", "/mount", "{not json", 400},
  };
  for (const Case& c : at_once) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto start = Clock::now();
    EXPECT_EQ(request(port, c.method, c.target, c.body).status, c.status);
    EXPECT_LT(elapsed_ms(start), 2000);  // a hang guard: lsusb hangs for good
  }

  HttpReply state = read_reply(waiting, 20000);
  ::close(waiting);
  const int waited = elapsed_ms(asked);
  EXPECT_GE(waited, 9500);
  EXPECT_LT(waited, 15000);
  ASSERT_EQ(state.status, 200);
  const Json doc = Json::parse(state.body);
  EXPECT_FALSE(has_live_device(doc));
  EXPECT_EQ(doc["devices"].size(), 5u);  // the demo set is still there
  EXPECT_NE(server.err().find("WARN: lsusb did not finish within 10 s; it was stopped and its devices are left out\n"),
            std::string::npos);
  // Both the script and the sleep it started were killed and are gone.
  const std::vector<int> hung = recorded_pids(lsusb.pids);
  EXPECT_EQ(hung.size(), 2u);
  EXPECT_TRUE(all_ended(hung));

  // A working lsusb again: the next scan is normal.
  lsusb.set("");
  EXPECT_TRUE(has_live_device(Json::parse(request(port, "GET", "/state").body)));

  // Shutdown does not wait for a scan either.
  lsusb.set("hang");
  const int another = start_request(port, "GET", "/health");
  ASSERT_TRUE(wait_for_file(lsusb.pids));
  const auto start = Clock::now();
  EXPECT_EQ(request(port, "POST", "/shutdown").status, 200);
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(server.wait_exit(), 0);
  ::close(another);
  EXPECT_TRUE(all_ended(recorded_pids(lsusb.pids)));
}

TEST(HungLsusb, EveryEndingOfTheServerStopsItFirst) {
  struct Case {
    const char* ending;
    int signal;  // sent to the server; 0 for POST /shutdown
    std::optional<int> status;
  };
  const Case cases[] = {
      {"POST /shutdown", 0, 0},
      {"SIGTERM", SIGTERM, -1},
      {"SIGINT", SIGINT, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    LsusbMode lsusb("hang");
    Server server({.lsusb_listing = kListing, .env = lsusb.env()});
    ASSERT_TRUE(server.ready());
    const int waiting = start_request(server.port(), "GET", "/state");
    ASSERT_TRUE(wait_for_file(lsusb.pids));
    const auto start = Clock::now();
    if (c.signal == 0) {
      EXPECT_EQ(request(server.port(), "POST", "/shutdown").status, 200);
    } else {
      ::kill(server.pid(), c.signal);
    }
    EXPECT_EQ(server.wait_exit(2000), c.status);
    EXPECT_EQ(server.killed_by(), c.signal);  // an interrupt still ends it by that signal
    EXPECT_LT(elapsed_ms(start), 2000);
    // The script and the sleep it started are gone; none is left to parent 1.
    const std::vector<int> hung = recorded_pids(lsusb.pids);
    EXPECT_EQ(hung.size(), 2u);
    EXPECT_TRUE(all_ended(hung));
    kill_all(hung);
    ::close(waiting);
  }
}

TEST(LeftBehind, AProgramThatStartsADaemonEndsWhenItExits) {
  // lsusb and tavrix-cli that exit at once but leave a process holding their
  // output open: the run ends with the exit, the output counts, the process
  // lives on.
  LsusbMode lsusb("leave");
  auto env = lsusb.env();
  env["PATH"] = path_with(doubles_dir());
  env["TAVRIX_FAKE_LSUSB"] = lsusb.dir.write("listing", kListing).string();
  const auto start = Clock::now();
  RunResult r = run_tavrix({.args = {"list"}, .env = env});
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json::parse(r.out)["devices"][0]["id"], "this-container:0483:374b");

  TempDir dir;
  const auto cli_pids = dir.path() / "pids";
  Server server({.no_tab = false,
                 .env = {{"TAVRIX_FAKE_WORKSPACE", dir.write("workspace.json", R"({"type":"leaf","id":"p"})").string()},
                         {"TAVRIX_FAKE_CLI_LEAVE", "get add-tab"},
                         {"TAVRIX_FAKE_CLI_PIDS", cli_pids.string()}}});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.err(), "");
  EXPECT_NE(server.out().find("OK: opened Orvane tab 'USB Devices'"), std::string::npos);

  std::vector<int> left = recorded_pids(lsusb.pids);
  const std::vector<int> more = recorded_pids(cli_pids);
  left.insert(left.end(), more.begin(), more.end());
  EXPECT_EQ(left.size(), 3u);
  for (int pid : left) EXPECT_FALSE(ended(pid)) << pid;
  kill_all(left);
}

// The descriptors an lsusb run had open, as the stand-in recorded them: one
// set per run, the stand-in's own script left out.
std::vector<std::set<int>> recorded_descriptors(const std::filesystem::path& file) {
  std::vector<std::set<int>> runs(1);
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      runs.emplace_back();
      continue;
    }
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.ends_with("/lsusb")) continue;
    const auto name = line.rfind(' ', arrow - 1);
    runs.back().insert(std::stoi(line.substr(name + 1, arrow - name - 1)));
  }
  runs.pop_back();
  return runs;
}

TEST(ChildDescriptors, OnlyTheStandardOnesWhileClientsComeAndGo) {
  TempDir dir;
  const auto fds = dir.path() / "fds";
  Server server({.lsusb_listing = kListing, .env = {{"TAVRIX_FAKE_LSUSB_FDS", fds.string()}}});
  ASSERT_TRUE(server.ready());
  // Connections opened and dropped around every scan, some idle, some with a
  // request half sent, some waiting for the scan themselves.
  std::vector<int> open;
  for (int round = 0; round < 10; ++round) {
    open.push_back(connect_to(server.port()));
    const int half = connect_to(server.port());
    ASSERT_EQ(::send(half, "GET /state HTTP/1.1\r\n", 22, 0), 22);
    open.push_back(half);
    const int waiting = start_request(server.port(), "GET", "/state");
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
    ::close(waiting);
    if (round % 2 == 1) {
      ::close(open.front());
      open.erase(open.begin());
    }
  }
  for (int fd : open) ::close(fd);
  const auto runs = recorded_descriptors(fds);
  ASSERT_GE(runs.size(), 10u);
  for (const std::set<int>& run : runs) EXPECT_EQ(run, (std::set<int>{0, 1, 2}));
}

// The high-water mark of a process's resident memory, in KiB.
long peak_kib(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(FloodingLsusb, IsStoppedAtTheOutputLimitAndMemoryStaysSmall) {
  LsusbMode lsusb("flood");
  Server server({.lsusb_listing = kListing, .env = lsusb.env()});
  ASSERT_TRUE(server.ready());
  const long peak_before = peak_kib(server.pid());

  HttpReply state = request(server.port(), "GET", "/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_FALSE(has_live_device(Json::parse(state.body)));
  EXPECT_NE(server.err().find("WARN: lsusb printed more than 16 MiB on standard output; it was stopped and its "
                              "devices are left out\n"),
            std::string::npos);
  EXPECT_TRUE(all_ended(recorded_pids(lsusb.pids)));

  // What the flood cost the server at its peak: the capped output (16 MiB,
  // briefly twice while it grows), not the flood.
  EXPECT_LT(peak_kib(server.pid()) - peak_before, 64 * 1024) << "KiB";
}

TEST(FloodingLsusb, ListWarnsAndPrintsTheInventoryWithoutLiveDevices) {
  LsusbMode lsusb("flood");
  auto env = lsusb.env();
  env["PATH"] = path_with(doubles_dir());
  RunResult r = run_tavrix({.args = {"list"}, .env = env});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "WARN: lsusb printed more than 16 MiB on standard output; it was stopped and its devices are "
                   "left out\n");
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["devices"], Json::array());
  EXPECT_EQ(doc["hosts"].size(), 6u);
  EXPECT_TRUE(all_ended(recorded_pids(lsusb.pids)));
}

TEST(HungTavrixCli, TheServerServesAfterTheLimitWithAWarning) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  const auto started = Clock::now();
  Server server({.no_tab = false,
                 .env = {{"TAVRIX_FAKE_CLI_HANG", "get"}, {"TAVRIX_FAKE_CLI_PIDS", pids.string()}},
                 .ready_timeout_ms = 20000});
  ASSERT_TRUE(server.ready());
  EXPECT_GE(elapsed_ms(started), 9500);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(server.err(), "WARN: couldn't open tab: tavrix-cli workspace get did not finish within 10 s; it was "
                          "stopped. Manually: " + url + "\n");
  EXPECT_TRUE(server.out().ends_with("  Press ctrl-c or POST /shutdown to stop.\n"));
  EXPECT_TRUE(all_ended(recorded_pids(pids)));
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tavrix::test
