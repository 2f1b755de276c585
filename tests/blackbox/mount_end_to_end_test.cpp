// A mount carried out end to end: the real dashboard, a real agent of the
// laptop with --execute, the dashboard's own --execute for this container,
// and stand-ins for usbipd.exe, usbip and tavrix-desktop that keep their
// state in one folder and record every argument vector.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

class MountEndToEnd : public testing::Test {
 protected:
  MountEndToEnd() {
    state_.write("usbipd/devices/2-4", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28")");
    // What the laptop exposes through the tunnel, seen from this container.
    state_.write("usbip/remote/127.0.0.1/2-4", "2e8a:0003");
  }

  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    // The laptop's agent goes over TLS, pinning the dashboard's key; the WSL2's over plain loopback.
    std::smatch pin;
    const std::string started = server_.out();
    ASSERT_TRUE(std::regex_search(started, pin, std::regex("key pin (sha256//\\S+)\n"))) << started;
    // It keeps the desktop program's tunnel, as agents may ask: the plans
    // then run as written, with no relay in between.
    agent_.emplace(AgentOptions{.args = {"laptop", "--execute", "--source", "usbipd", "--interval", "1", "--server",
                                         "https://127.0.0.1:" + std::to_string(server_.port()), "--pin", pin[1].str(),
                                         "--tunnel", "tavrix-desktop"},
                                .env = {{"TAVRIX_FAKE_STATE_DIR", state_.path().string()}}});
    ASSERT_TRUE(agent_->wait_for_out("carrying out the steps", 10000)) << agent_->err();
    // The laptop's WSL2 detaches what it imported when a WSL mount ends.
    wsl_agent_.emplace(AgentOptions{.args = {"laptop-wsl2", "--execute", "--source", "lsusb", "--interval", "1",
                                             "--server", "http://127.0.0.1:" + std::to_string(server_.port())},
                                    .env = {{"TAVRIX_FAKE_STATE_DIR", state_.path().string()},
                                            {"TAVRIX_FAKE_LSUSB", state_.write("wsl-listing", "").string()}}});
    ASSERT_TRUE(wsl_agent_->wait_for_out("carrying out the steps", 10000)) << wsl_agent_->err();
  }

  RunResult client(std::vector<std::string> args) {
    args.push_back("--port");
    args.push_back(std::to_string(server_.port()));
    args.push_back("--wait");
    return run_tavrix({.args = std::move(args), .env = {}, .timeout = std::chrono::seconds(90)});
  }

  // What the stand-ins were asked to do, one "name arg ..." line each.
  std::vector<std::string> calls() const {
    std::vector<std::string> found;
    std::istringstream in(read_file(state_.path() / "calls"));
    for (std::string line; std::getline(in, line);) {
      std::replace(line.begin(), line.end(), '\t', ' ');
      if (line != "usbipd.exe state") found.push_back(line);  // the agent's scans
    }
    return found;
  }

  Json device() {
    const Json state = Json::parse(request(server_.port(), "GET", "/state").body);
    for (const Json& d : state["devices"]) {
      if (d["id"] == "laptop:2e8a:0003") return d;
    }
    return nullptr;
  }

  TempDir state_;
  Server server_{{.args = {"--execute"},
                  .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}, {"TAVRIX_FAKE_STATE_DIR", state_.path().string()}}}};
  std::optional<AgentProcess> agent_;
  std::optional<AgentProcess> wsl_agent_;
};

TEST_F(MountEndToEnd, AttachToWslAndBackOut) {
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "laptop-wsl2"});
  EXPECT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(mounted.out,
            "OK: mounted laptop:2e8a:0003 → laptop-wsl2 (carried out)\n"
            "  agent command: [laptop] usbipd bind --busid 2-4 && usbipd attach --wsl --busid 2-4\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"usbipd.exe bind --busid 2-4", "usbipd.exe attach --wsl --busid 2-4"}));
  // The agent's own report says where the device went.
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    reported = device()["mounted_on"] == "laptop-wsl2";
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reported) << device().dump();

  RunResult unmounted = client({"unmount", "laptop:2e8a:0003"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_NE(unmounted.out.find("OK: unmounted laptop:2e8a:0003 (carried out)"), std::string::npos) << unmounted.out;
  // The stand-ins imported nothing into laptop-wsl2 through usbip, so its
  // detach found nothing to do and the unbind ran on the laptop.
  const auto after = calls();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
            (std::vector<std::string>{"usbip port", "usbipd.exe unbind --busid 2-4"}));
  EXPECT_EQ(device()["mounted_on"], nullptr);
}

TEST_F(MountEndToEnd, AMountedBoardPluggedBackOnAnotherPortIsAttachedAgain) {
  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "laptop-wsl2"}).status, 0);
  const auto until = [&](const char* what, auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done()) << what << "\n" << device().dump() << "\n" << agent_->err();
  };
  until("attached", [&] { return device()["mounted_on"] == "laptop-wsl2"; });
  // Pulled out: usbipd-win forgets the port's attachment and sharing.
  for (const char* gone : {"usbipd/devices/2-4", "usbipd/attached/2-4", "usbipd/shared/2-4"}) {
    std::filesystem::remove(state_.path() / gone);
  }
  until("gone", [&] { return device().is_null(); });
  // Back, on another port.
  state_.write("usbipd/devices/2-7", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28")");
  // The dashboard shows the mount while its steps run: the stand-in says when they ran.
  until("attached again", [&] {
    const auto all = calls();
    return std::find(all.begin(), all.end(), "usbipd.exe attach --wsl --busid 2-7") != all.end();
  });
  EXPECT_EQ(device()["bus_id"], "2-7");
  EXPECT_EQ(device()["mounted_on"], "laptop-wsl2");
  const auto all = calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{"usbipd.exe bind --busid 2-7", "usbipd.exe attach --wsl --busid 2-7"}));
}

TEST_F(MountEndToEnd, TheOperationsRunWhereTheBoardIsMounted) {
  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "laptop-wsl2"}).status, 0);
  // In WSL2 the board sits on the vhci controller's bus.
  state_.write("wsl-listing", "Bus 003 Device 002: ID 2e8a:0003 Raspberry Pi RP2 Boot\n");
  const auto operate = [&](const char* path, const Json& body) {
    const HttpReply answer = request(server_.port(), "POST", path, body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    Json entry;
    for (int i = 0; i < 300; ++i) {
      entry = Json::parse(request(server_.port(), "GET", "/state").body)["actions"][0];
      if (entry.value("outcome", "") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return entry;
  };
  const Json reset = operate("/reset", {{"device_id", "laptop:2e8a:0003"}});
  EXPECT_EQ(reset["status"], "queued");
  EXPECT_EQ(reset["outcome"], "done") << reset.dump();
  EXPECT_EQ(reset["steps"][0]["host"], "laptop-wsl2");
  const auto all = calls();
  EXPECT_NE(std::find(all.begin(), all.end(), "usbreset 003/002"), all.end());
  // This container has no usbmon: the capture fails and says why.
  const Json sniff = operate("/sniff", {{"device_id", "laptop:2e8a:0003"}, {"seconds", 1}});
  EXPECT_EQ(sniff["outcome"], "failed") << sniff.dump();
  EXPECT_NE(sniff["steps"][1]["output"].get<std::string>().find("usbmon is not available on laptop-wsl2: "),
            std::string::npos)
      << sniff.dump();
}

TEST_F(MountEndToEnd, TheTunnelPlanRunsOnTwoHostsAndItsUnmountUndoesIt) {
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "this-container"});
  EXPECT_EQ(mounted.status, 0) << mounted.err << mounted.out << agent_->out() << agent_->err();
  EXPECT_EQ(calls(), (std::vector<std::string>{"usbipd.exe bind --busid 2-4",
                                               "tavrix-desktop tunnel --reverse --expose laptop:3240",
                                               "usbip attach -r 127.0.0.1 -b 2-4"}));
  RunResult unmounted = client({"unmount", "laptop:2e8a:0003"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err << unmounted.out << agent_->out() << agent_->err();
  const auto after = calls();
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(after.begin() + 3, after.end()),
            (std::vector<std::string>{"usbip port", "usbip detach -p 0", "usbipd.exe unbind --busid 2-4"}));
}

TEST_F(MountEndToEnd, AFailingStepFailsTheWaitAndRestoresTheMountState) {
  // The tunnel cannot be opened: the attach still runs (" ; ") and finds
  // nothing; the outcome is failed and the device is not shown mounted.
  state_.write("usbip/remote/127.0.0.1/2-4", "");
  std::filesystem::remove(state_.path() / "usbip/remote/127.0.0.1/2-4");
  RunResult mounted = client({"mount", "laptop:2e8a:0003", "this-container"});
  EXPECT_EQ(mounted.status, 1);
  EXPECT_EQ(mounted.out, "");
  EXPECT_EQ(mounted.err,
            "ERROR: the mount of laptop:2e8a:0003 failed on this-container: usbip attach -r 127.0.0.1 -b 2-4: "
            "usbip: error: Attach Request for 2-4 failed - Device not found\n");
  EXPECT_EQ(device()["mounted_on"], nullptr);
}

// Two boards of one kind imported into this container: the unmount of one
// detaches its own port and leaves the other board attached.
TEST_F(MountEndToEnd, TheUnmountOfOneOfTwoLikeBoardsDetachesOnlyItsOwnPort) {
  state_.write("usbipd/devices/2-5", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332B39")");
  state_.write("usbip/remote/127.0.0.1/2-5", "2e8a:0003");
  const auto second_reported = [&] {
    const Json state = Json::parse(request(server_.port(), "GET", "/state").body);
    for (const Json& d : state["devices"]) {
      if (d["id"] == "laptop:2e8a:0003@2-5") return true;
    }
    return false;
  };
  for (int i = 0; i < 100 && !second_reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(second_reported()) << request(server_.port(), "GET", "/state").body;
  for (const char* board : {"laptop:2e8a:0003", "laptop:2e8a:0003@2-5"}) {
    RunResult mounted = client({"mount", board, "this-container"});
    ASSERT_EQ(mounted.status, 0) << board << "\n" << mounted.err;
  }
  ASSERT_TRUE(std::filesystem::exists(state_.path() / "usbip/ports/0"));
  ASSERT_TRUE(std::filesystem::exists(state_.path() / "usbip/ports/1"));

  RunResult unmounted = client({"unmount", "laptop:2e8a:0003@2-5"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  const auto ran = calls();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "usbip detach -p 1"), ran.end()) << read_file(state_.path() / "calls");
  EXPECT_EQ(std::find(ran.begin(), ran.end(), "usbip detach -p 0"), ran.end()) << "the other board's port";
  EXPECT_TRUE(std::filesystem::exists(state_.path() / "usbip/ports/0")) << "the other board stays attached";
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "usbip/ports/1"));
  EXPECT_EQ(ran.back(), "usbipd.exe unbind --busid 2-5");
}

}  // namespace
}  // namespace tavrix::test
