// The client commands that show the dashboard (devices, routes, log) and the
// four device operations, against a demo dashboard, against one whose target
// host's agent is played by the test, and from another machine.
#include "support/http_client.hpp"
#include "support/other_machine.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

// Runs one command against the dashboard on port, with --port appended last.
// TAVRIX_USB_AGENT_TOKEN is passed as nullopt in the env map, the same form the cross-machine test
// uses for its no-token case.
RunResult client(std::vector<std::string> args, int port, const std::string& cwd = "") {
  args.push_back("--port");
  args.push_back(std::to_string(port));
  return run_tavrix({.args = args, .env = {{"TAVRIX_USB_AGENT_TOKEN", std::nullopt}}, .cwd = cwd});
}

// Counts the entries in the dashboard's action log, read over HTTP from /log, so a test can tell
// whether a command added one.
std::size_t log_size(int port) { return Json::parse(request(port, "GET", "/log").body)["actions"].size(); }

TEST(ClientViews, DevicesRoutesAndLogOfADemoDashboard) {
  Server server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();

  // The demo dashboard holds five devices. Each line gives id, name, source host, mount state and
  // the actions open to the device, with two spaces between fields.
  RunResult devices = client({"devices"}, port);
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(devices.out,
            "laptop:2e8a:0003  Raspberry Pi RP2040 (BOOTSEL)  from laptop  not mounted  mount to laptop, laptop-wsl2, "
            "this-container, azure-wsl2\n"
            "laptop:0483:374b  ST-Link/V2.1 (STM32 debugger)  from laptop  mounted on laptop-wsl2  unmount\n"
            "laptop:10c4:ea60  CP2102 USB-to-UART Bridge  from laptop  not mounted  mount to laptop, laptop-wsl2, "
            "this-container, azure-wsl2\n"
            "workcell-rpi-001:1a86:7523  CH340 Serial  from workcell-rpi-001  mounted on this-container  unmount\n"
            "azure-vm:0403:6010  FTDI FT2232H (JTAG/serial)  from azure-vm  not mounted  mount to laptop, "
            "laptop-wsl2, this-container, azure-vm, azure-wsl2\n");

  RunResult json = client({"devices", "--json"}, port);
  EXPECT_EQ(json.status, 0);
  // --json prints the devices array exactly as /state holds it. Both sides are parsed first, so
  // key order and spacing do not matter.
  EXPECT_EQ(Json::parse(json.out), Json::parse(request(port, "GET", "/state").body)["devices"]);

  RunResult routes = client({"routes"}, port);
  EXPECT_EQ(routes.status, 0);
  EXPECT_EQ(routes.out, "");
  // With no routes, stdout is empty and a hint goes to stderr, and the status is still 0.
  EXPECT_EQ(routes.err, "Hint: no standing routes: a mount carried out by agents makes one\n");

  // One mount and one reset put two entries in the log. The mount shows as applied and the reset
  // as queued, each followed by an indented line with the host that runs its command in brackets.
  ASSERT_EQ(client({"mount", "laptop:2e8a:0003", "laptop-wsl2"}, port).status, 0);
  ASSERT_EQ(client({"reset", "laptop:0483:374b"}, port).status, 0);
  RunResult log = client({"log"}, port);
  EXPECT_EQ(log.status, 0);
  // The clock time of each entry varies, so the regex accepts any HH:MM:SS and escapes the
  // parentheses and the plus of the fixed text.
  const std::regex shape(
      "[0-9]{2}:[0-9]{2}:[0-9]{2}  mount  Raspberry Pi RP2040 \\(BOOTSEL\\) \\(laptop:2e8a:0003\\) → laptop-wsl2  applied\n"
      "  \\[laptop\\] usbipd bind --busid 2-4 && usbipd attach --wsl --busid 2-4\n"
      "[0-9]{2}:[0-9]{2}:[0-9]{2}  reset  ST-Link/V2.1 \\(STM32 debugger\\) \\(laptop:0483:374b\\) → laptop-wsl2  queued\n"
      "  \\[laptop-wsl2\\] usb reset ioctl on 0483:374B \\(detach\\+reattach\\)\n");
  EXPECT_TRUE(std::regex_match(log.out, shape)) << log.out;
}

TEST(ClientOperations, ADemoDashboardRecordsThemAsThePageDoes) {
  Server server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  // Each row gives the command, its exit status, the exact stdout and stderr, and whether the log
  // must grow by one entry.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool logged;
  } cases[] = {
      {{"reset", "laptop:0483:374b"}, 0,
       "OK: reset of laptop:0483:374b\n  agent command: [laptop-wsl2] usb reset ioctl on 0483:374B (detach+reattach)\n",
       "", true},
      {{"test", "laptop:0483:374b"}, 0,
       "OK: test of laptop:0483:374b\n  agent command: [laptop-wsl2] lsusb -v -d 0483:374B + enumerate/echo health "
       "check\n",
       "", true},
      {{"class-override", "laptop:0483:374b", "--class", "serial"}, 0,
       "OK: class override (serial) of laptop:0483:374b\n  agent command: [laptop-wsl2] echo <driver> > "
       "driver_override ; rebind 0483:374B\n",
       "", true},
      {{"sniff", "laptop:0483:374b", "--seconds", "5"}, 0,
       "OK: sniff of laptop:0483:374b\n  agent command: [laptop-wsl2] modprobe usbmon ; capture usbmonX for "
       "0483:374B → pcap\n",
       "", true},
      // A device that is not on a Linux target: the page's own words, nothing logged.
      {{"reset", "laptop:10c4:ea60"}, 1, "",
       "ERROR: server returned 409: Mount to a Linux target to reset / test / force-class / sniff.\n", false},
      {{"sniff", "laptop:10c4:ea60", "--wait"}, 1, "",
       "ERROR: server returned 409: Mount to a Linux target to reset / test / force-class / sniff.\n", false},
      // Usage errors send nothing.
      {{"class-override", "laptop:0483:374b", "--class", "audio"}, 2, "",
       "--class: audio not in {hid,storage,serial}\nRun with --help for more information.\n", false},
      {{"class-override", "laptop:0483:374b"}, 2, "",
       "--class is required\nRun with --help for more information.\n", false},
      {{"sniff", "laptop:0483:374b", "--seconds", "61"}, 2, "",
       "--seconds: \"61\" is not a whole number of seconds from 1 to 60\nRun with --help for more information.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The log is counted before and after each command. This shows that a 409 refusal or a usage
    // error adds no entry, while each accepted operation adds exactly one.
    const std::size_t before = log_size(port);
    RunResult r = client(c.args, port);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(log_size(port), before + (c.logged ? 1 : 0));
  }
  // With --wait and nothing to carry it out, the dashboard only records it.
  RunResult waited = client({"test", "laptop:0483:374b", "--wait"}, port);
  EXPECT_EQ(waited.status, 0);
  // With --wait and no agent, the command ends in a WARN line on stderr and still exits 0.
  EXPECT_EQ(waited.err, "WARN: no agent carried out this test: the dashboard only recorded it\n");
}

TEST(ClientViews, LogFollowPrintsNewEntriesUntilInterrupted) {
  Server server;
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const std::string out = (dir.path() / "out").string();
  // log --follow runs in the background with its stdout and stderr sent to files in dir, so the
  // test can read what it has printed while it keeps running.
  const int pid = start_background({TAVRIX_BINARY, "log", "--follow", "--port", std::to_string(server.port())}, {},
                                   out, (dir.path() / "err").string());
  // Polls the output file for text up to 100 times, 100 ms apart, which is about ten seconds.
  const auto printed = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (read_file(out).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // The entries are made through the HTTP API directly, not through the client, so only the
  // follower can have printed them.
  ASSERT_EQ(request(server.port(), "POST", "/mount", R"({"device_id":"laptop:2e8a:0003","target_id":"laptop-wsl2"})").status,
            200);
  EXPECT_TRUE(printed("mount  Raspberry Pi RP2040 (BOOTSEL) (laptop:2e8a:0003) → laptop-wsl2  applied")) << read_file(out);
  ASSERT_EQ(request(server.port(), "POST", "/test", R"({"device_id":"laptop:0483:374b"})").status, 200);
  EXPECT_TRUE(printed("test  ST-Link/V2.1 (STM32 debugger)")) << read_file(out);
  const std::string text = read_file(out);
  // The first and the last position of the mount text are equal only when it appears once, so an
  // entry printed twice fails here.
  EXPECT_EQ(text.find("mount  Raspberry"), text.rfind("mount  Raspberry")) << "an entry is printed once";
  ::kill(pid, SIGINT);
  // SIGINT must end the follower, which then exits with status 0 within the 5000 given to
  // wait_for_end.
  const auto ended = wait_for_end(pid, 5000);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
}

// The dashboard with the test as the agents of the laptop (which reports the
// board, attached to its WSL2) and of that WSL2 (which carries out steps).
class CarriedClientOperations : public testing::Test {
 protected:
  // The same string server_ is started with as TAVRIX_USB_AGENT_TOKEN, so every agent() request
  // carries the dashboard's own secret.
  static constexpr const char* kSecret = "5ffe0522dba041c479870962a46a79a7b7a17abb";
  static constexpr const char* kDevice = "laptop:2e8a:0003";

  // Reports two hosts before each test. The laptop lists the board as already mounted on
  // laptop-wsl2, and laptop-wsl2 reports no devices but has executes set, so operations on the
  // board become steps that laptop-wsl2 is handed.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    const Json laptop{{"host_id", "laptop"},
                      {"interval_ms", 60000},
                      {"devices", Json::array({{{"vid", 0x2E8A},
                                                {"pid", 3},
                                                {"name", "RP2 Boot"},
                                                {"serial", "E660C0D1C7332A28"},
                                                {"class", "USB device"},
                                                {"bus_id", "2-4"},
                                                {"mounted_on", "laptop-wsl2"}}})}};
    const Json wsl{{"host_id", "laptop-wsl2"}, {"interval_ms", 60000}, {"executes", true}, {"devices", Json::array()}};
    ASSERT_EQ(agent("POST", "/agents/report", laptop.dump()).status, 200);
    ASSERT_EQ(agent("POST", "/agents/report", wsl.dump()).status, 200);
  }

  // Sends a request as an agent would, adding a Bearer header with kSecret after any headers
  // given.
  HttpReply agent(const std::string& method, const std::string& target, const std::string& body,
                  std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Authorization: Bearer ") + kSecret);
    return request(server_.port(), method, target, body, headers);
  }
  // The one step handed out next.
  Json next_step() {
    // Asks for work with wait=0 up to 200 times, 20 ms apart, and returns the first step. The
    // client command runs on another thread, so its step may not be queued yet on the first ask.
    for (int i = 0; i < 200; ++i) {
      HttpReply work = agent("GET", "/agents/work?host_id=laptop-wsl2&wait=0", "");
      Json steps = Json::parse(work.body)["steps"];
      if (!steps.empty()) return steps[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no step handed out";
    return Json::object();
  }
  void finish(const Json& step, const char* status, const std::string& output) {
    // Reports a step's outcome for laptop-wsl2, with exit status 0 for done and 1 for any other
    // status.
    const Json body{{"host_id", "laptop-wsl2"}, {"step_id", step["id"]}, {"status", status},
                    {"exit_status", std::string(status) == "done" ? 0 : 1}, {"output", output}};
    ASSERT_EQ(agent("POST", "/agents/outcome", body.dump()).status, 200);
  }
  // The command run in the background, as a user would wait on it.
  std::future<RunResult> start(std::vector<std::string> args, const std::string& cwd = "") {
    args.push_back("--port");
    args.push_back(std::to_string(server_.port()));
    // std::launch::async runs the command on its own thread at once, so the test can hand out and
    // finish its steps while the command waits. The lambda copies args and cwd, and the timeout is
    // 60 seconds.
    return std::async(std::launch::async, [args, cwd] {
      return run_tavrix({.args = args, .env = {{"TAVRIX_USB_AGENT_TOKEN", std::nullopt}}, .cwd = cwd,
                         .timeout = std::chrono::seconds(60)});
    });
  }

  // Built before SetUp runs, with kSecret as TAVRIX_USB_AGENT_TOKEN, so the dashboard accepts the
  // agent() calls.
  Server server_{{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}}};
};

TEST_F(CarriedClientOperations, WaitEndsWithTheOutcome) {
  const struct {
    std::vector<std::string> args;
    const char* status;  // of the one step
    int exit;
    std::string said;  // the OK line, or the ERROR line
  } cases[] = {
      {{"reset", kDevice, "--wait"}, "done", 0, "OK: reset of laptop:2e8a:0003 (carried out)\n"},
      {{"test", kDevice, "--wait"}, "done", 0, "OK: test of laptop:2e8a:0003 (carried out)\n"},
      {{"class-override", kDevice, "--class", "hid", "--wait"}, "failed", 1,
       "ERROR: the class override of laptop:2e8a:0003 failed on laptop-wsl2: "},
      {{"reset", kDevice, "--wait"}, "failed", 1, "ERROR: the reset of laptop:2e8a:0003 failed on laptop-wsl2: "},
  };
  // Every case starts the command, finishes its one step with the row's status and a fixed output,
  // and then waits for the command to end.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto running = start(c.args);
    const Json step = next_step();
    // The output has two lines, and the error keeps only the last. A failure therefore reads the
    // ERROR text, the step's command, a colon, and ioctl: No such device.
    finish(step, c.status, "usbreset: resetting\nioctl: No such device\n");
    RunResult r = running.get();
    EXPECT_EQ(r.status, c.exit);
    if (c.exit == 0) {
      // Success needs only the OK line at the start, and more lines may follow it.
      EXPECT_TRUE(r.out.starts_with(c.said)) << r.out;
    } else {
      EXPECT_EQ(r.err, c.said + step["command"].get<std::string>() + ": ioctl: No such device\n");
    }
  }
}

TEST_F(CarriedClientOperations, SniffWaitSavesTheCapture) {
  // A pcap file header and two packets of 4 and 2 bytes.
  std::string pcap("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8);
  // Together with the 8 bytes before, this makes the 24-byte file header.
  pcap += std::string(8, '\0') + std::string("\x00\x00\x04\x00\xDC\x00\x00\x00", 8);
  for (const std::string& data : {std::string("abcd"), std::string("ef")}) {
    std::string head(16, '\0');
    // Each record header is 16 bytes, with the captured and original lengths at offsets 8 and 12
    // set to the data size. The file is therefore 24 + 20 + 18 = 62 bytes for 2 packets.
    head[8] = head[12] = static_cast<char>(data.size());
    pcap += head + data;
  }
  TempDir dir;
  // Runs once with --output and once without, where the client names the file itself inside its
  // working directory dir.
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "--output" : "the download's own name");
    std::vector<std::string> args{"sniff", kDevice, "--seconds", "2", "--wait"};
    const std::string output = (dir.path() / "board.pcap").string();
    if (named) {
      args.push_back("--output");
      args.push_back(output);
    }
    auto running = start(args, dir.path().string());
    // A sniff gives two steps. The first loads usbmon and is finished with empty output, and the
    // second is the capture.
    finish(next_step(), "done", "");  // usbmon loaded
    const Json sniff = next_step();
    // The capture is uploaded for the sniff step's id before that step is reported done.
    HttpReply upload = agent("POST", "/agents/capture?host_id=laptop-wsl2&step_id=" + sniff["id"].get<std::string>(),
                             pcap, {"Content-Type: application/vnd.tcpdump.pcap"});
    ASSERT_EQ(upload.status, 200) << upload.body;
    finish(sniff, "done", "captured\n");
    RunResult r = running.get();
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(r.out, saved, std::regex("OK: saved (.*): 2 packets, 62 bytes\n$"))) << r.out;
    const std::string path = saved[1].str();
    if (named) {
      EXPECT_EQ(path, output);
    } else {
      // Without --output, the file is named after the device id, then a dash, digits and .pcap,
      // relative to the working directory.
      EXPECT_TRUE(std::regex_match(path, std::regex("laptop:2e8a:0003-[0-9]+\\.pcap"))) << path;
    }
    // The saved bytes must equal the uploaded pcap, and a relative path is read under dir, the
    // command's working directory.
    EXPECT_EQ(read_file(std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : dir.path() / path), pcap);
  }
}

TEST(ClientFromAnotherMachine, OnlyTheSecretDrivesTheDashboard) {
  OtherMachine other;
  // The other machine is a network namespace, which needs root and the ip tool; without them the
  // test is skipped.
  if (!other.ok()) GTEST_SKIP() << "needs root and ip to make a network namespace";
  constexpr const char* kSecret = "7a9da6b22607558339821df165f77b1afc5f67a4";
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready());
  std::smatch found;
  const std::string started = server.out();
  // The dashboard prints its key pin on start. The regex takes the sha256// form with its 44
  // base64 characters, which is later passed to the client as --pin.
  ASSERT_TRUE(std::regex_search(started, found, std::regex("key pin (sha256//[A-Za-z0-9+/=]{44})")));
  const std::string url = "https://" + other.host_address() + ":" + std::to_string(server.port());
  // agent-token laptop prints a host token, of which the first 64 characters are kept. The
  // dashboard must refuse it where its own secret is needed.
  const std::string host_token = run_tavrix({.args = {"agent-token", "laptop"},
                                             .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}})
                                     .out.substr(0, 64);
  const struct {
    std::optional<std::string> token;
    int status;
    std::string said;
  } cases[] = {
      {std::nullopt, 1, "ERROR: server returned 401: "},
      {host_token, 1, "ERROR: server returned 403: this needs the dashboard's secret (not a host's token)\n"},
      {kSecret, 0, "Hint: no devices: plug one in, or start the dashboard with --demo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("no token"));
    // Each run goes through ip netns exec, so the client reaches the dashboard over https at the
    // host's address from inside the other namespace, not over loopback.
    RunResult r = run("ip", {.args = {"netns", "exec", other.name(), TAVRIX_BINARY, "devices", "--server", url,
                                      "--pin", found[1].str()},
                             .env = {{"TAVRIX_USB_AGENT_TOKEN", c.token}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.said)) << r.out << r.err;
  }
  // The secret never crosses the network in the clear.
  const std::string plain = "http://" + other.host_address() + ":" + std::to_string(server.port());
  // Over plain http the client refuses to send the secret and exits 1 with its own message, not a
  // server status.
  RunResult r = run("ip", {.args = {"netns", "exec", other.name(), TAVRIX_BINARY, "devices", "--server", plain},
                           .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: TAVRIX_USB_AGENT_TOKEN would cross the network in the clear to " + plain +
                       ": write the address as https:// and give the dashboard's pin (--pin)\n");
}

}  // namespace
}  // namespace tavrix::test
