// The runner against stateful stand-ins for usbipd.exe, usbip, sudo and
// tavrix-desktop (tests/doubles), first on PATH: each records the argument
// vectors it was started with.
#include "agent/runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix::agent {
namespace {

namespace fs = std::filesystem;
using devices::Step;
using devices::StepOp;
using devices::StepOutcome;
using Call = std::vector<std::string>;

// Appended after sudo's own refusal output when a usbip run is refused. The usbreset case further
// down expects the same text with usbreset in place of usbip.
constexpr const char* kSudoHint =
    "sudo -n refused to run usbip for this user: allow it without a password with the sudoers rule in the "
    "README (Agents, \"usbip needs root\")";

// The one step of a plan.
Step step_of(const std::string& plan) {
  // Parses a one-line plan; the two expectations name the plan when it fails to parse or yields
  // other than one step.
  auto steps = devices::plan_steps(plan);
  EXPECT_TRUE(steps.has_value()) << plan;
  EXPECT_EQ(steps ? steps->size() : 0u, 1u) << plan;
  // An empty Step on failure lets the test go on and report every broken case; with several steps
  // only the first is returned.
  return steps && !steps->empty() ? steps->front() : Step{};
}

// Each test gets a fresh temporary directory for the state of the programs in TAVRIX_TEST_DOUBLES,
// and a PATH that finds those programs first. The programs keep their state in files under
// TAVRIX_FAKE_STATE_DIR, and each run appends its argument vector to the calls file there.
class Runner : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "tavrix-runner-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, which
    // std::string::data() gives since C++17.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    const char* path = std::getenv("PATH");
    // An unset PATH is remembered as empty, so TearDown always has a value to restore.
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(TAVRIX_TEST_DOUBLES) + ":" + old_path_).c_str(), 1);
    ::setenv("TAVRIX_FAKE_STATE_DIR", dir_.c_str(), 1);
    // Every test starts from the same machines described in seed().
    seed();
  }

  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Clears every switch a test may set, so a refusal or a missing device set by one test cannot
    // reach the next.
    for (const char* name : {"TAVRIX_FAKE_STATE_DIR", "TAVRIX_FAKE_SUDO", "TAVRIX_FAKE_USBIPD_ADMIN", "TAVRIX_FAKE_LSUSB",
                             "TAVRIX_FAKE_LSUSB_VERBOSE", "TAVRIX_FAKE_USBRESET"}) {
      ::unsetenv(name);
    }
    // Removes the state, the calls file and any directories a test added.
    fs::remove_all(dir_);
  }

  // The Windows machine shares 2-1 and not 2-4. The Linux machine has 1-1.4
  // plugged in and 1-1.3 exported; it imported 2E8A:0003 from 127.0.0.1 on
  // port 0 and 0483:374B from the laptop on port 1; 127.0.0.1 exports 2-4.
  void seed() {
    // Empties the directory but keeps it, so dir_ stays valid. The calls file goes too, which is
    // why the table tests call seed() for each case and see only that case's runs.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    // Files under usbipd/ hold the Windows machine: the devices usbipd.exe state lists and, under
    // shared, those bound with a persisted GUID.
    write("usbipd/devices/2-4", R"("Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28")");
    write("usbipd/devices/2-1", R"("Description":"ST-Link","InstanceId":"USB\\VID_0483&PID_374B\\066BFF495054")");
    write("usbipd/shared/2-1", "9b1e3c52-0d4f-4c1a-9e55-2f0c6a7b8d91");
    // Files under usbip/ hold the Linux side: plugged-in devices, bound (exported) bus ids, the
    // exports of each remote, and the imported ports.
    write("usbip/devices/1-1.4", "1a86:7523");
    write("usbip/bound/1-1.3", "");
    write("usbip/remote/127.0.0.1/2-4", "2e8a:0003");
    // Each port file holds the imported vid:pid, the remote it came from and the remote bus id,
    // which a detach reads back through usbip port.
    write("usbip/ports/0", "2e8a:0003 127.0.0.1 2-4");
    write("usbip/ports/1", "0483:374b laptop 2-1");
  }

  void write(const std::string& name, const std::string& content) const {
    const fs::path file = dir_ / name;
    fs::create_directories(file.parent_path());
    // Opening an ofstream creates or truncates the file, so write() also replaces an existing
    // entry.
    std::ofstream(file) << content << "\n";
  }

  // The argument vectors of every stand-in run, in order.
  std::vector<Call> calls() const {
    std::vector<Call> found;
    std::ifstream in(dir_ / "calls");
    // One line per run with its words separated by tabs, so an argument containing spaces stays
    // one word; a missing calls file gives no calls.
    for (std::string line; std::getline(in, line);) {
      Call call;
      std::istringstream words(line);
      for (std::string word; std::getline(words, word, '\t');) call.push_back(word);
      found.push_back(call);
    }
    return found;
  }

  // Runs one step to completion on its own io_context and returns the outcome handed to the done
  // callback. The source of device listings is fixed to lsusb, and root is the default privilege.
  static StepOutcome run(const Step& step, HostKind kind, Privilege privilege = Privilege::root) {
    boost::asio::io_context io;
    std::optional<StepOutcome> outcome;
    int calls = 0;
    // The callback counts its calls so that exactly one can be checked after io.run().
    run_step(io, step, kind, SourceKind::lsusb, privilege, [&](StepOutcome o) {
      ++calls;
      outcome = std::move(o);
    });
    // done must arrive from io.run(), not from inside run_step itself.
    EXPECT_FALSE(outcome.has_value()) << "done was called from inside run_step";
    io.run();
    EXPECT_EQ(calls, 1);
    // With no outcome, exit status -99 and the text "no outcome" fail the caller's checks instead
    // of value() throwing.
    return outcome.value_or(StepOutcome{.done = false, .exit_status = -99, .output = "no outcome", .capture = {}});
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(Runner, EachStepRunsItsProgramWithItsOwnArgumentVector) {
  const auto windows = HostKind::windows_host;
  const auto linux_host = HostKind::linux_host;
  const struct {
    const char* plan;
    HostKind kind;
    std::vector<Call> calls;
    bool done;
    // nullopt when no program decided the result: nothing ran, or the step found nothing to do.
    std::optional<int> exit_status;
    std::string output;
  } cases[] = {
      // A Windows machine, its agent in WSL2.
      {"[laptop] usbipd bind --busid 2-4", windows,
       {{"usbipd.exe", "state"}, {"usbipd.exe", "bind", "--busid", "2-4"}}, true, 0, ""},
      {"[laptop] usbipd attach --wsl --busid 2-1", windows, {{"usbipd.exe", "attach", "--wsl", "--busid", "2-1"}},
       true, 0,
       "usbipd: info: Using WSL distribution 'Ubuntu' to attach; the device will be available in all WSL 2 "
       "distributions.\n"},
      {"[laptop] usbipd attach --wsl --busid 2-4", windows, {{"usbipd.exe", "attach", "--wsl", "--busid", "2-4"}},
       false, 1, "usbipd: error: Device is not shared; run 'usbipd bind --busid 2-4' as administrator first.\n"},
      {"[laptop] usbipd unbind --busid 2-1", windows, {{"usbipd.exe", "unbind", "--busid", "2-1"}}, true, 0, ""},
      {"[laptop] tavrix-desktop tunnel --reverse --expose laptop:3240", windows,
       {{"tavrix-desktop", "tunnel", "--reverse", "--expose", "laptop:3240"}}, true, 0,
       "reverse tunnel to laptop:3240 open\n"},
      {"[laptop] usbip attach -r 127.0.0.1 -b 2-4", windows, {}, false, std::nullopt,
       "cannot run here: usbip attach -r 127.0.0.1 -b 2-4 runs on a Linux host with usbip, and this host's steps "
       "run through usbipd.exe of Windows"},
      {"[laptop] usbip detach (device 2E8A:0003)", windows, {}, false, std::nullopt,
       "cannot run here: usbip detach (device 2E8A:0003) runs on a Linux host with usbip, and this host's steps "
       "run through usbipd.exe of Windows"},
      {"[laptop] (native) re-bind 2E8A:0003 to the host driver", windows, {}, true, std::nullopt,
       "nothing to run: 2E8A:0003 stays with this host's own driver"},

      // A Linux machine.
      {"[workcell-rpi-001] usbipd bind --busid 1-1.4", linux_host, {{"usbip", "bind", "-b", "1-1.4"}}, true, 0,
       "usbip: info: bind device on busid 1-1.4: complete\n"},
      {"[workcell-rpi-001] usbipd attach --wsl --busid 1-1.4", linux_host, {}, false, std::nullopt,
       "cannot run here: usbipd attach --wsl --busid 1-1.4 runs on a Windows host with usbipd.exe, and this "
       "host's steps run through usbip of Linux"},
      {"[workcell-rpi-001] usbipd unbind --busid 1-1.3", linux_host, {{"usbip", "unbind", "-b", "1-1.3"}}, true, 0,
       "usbip: info: unbind device on busid 1-1.3: complete\n"},
      {"[workcell-rpi-001] tavrix-desktop tunnel --reverse --expose workcell-rpi-001:3240", linux_host,
       {{"tavrix-desktop", "tunnel", "--reverse", "--expose", "workcell-rpi-001:3240"}}, true, 0,
       "reverse tunnel to workcell-rpi-001:3240 open\n"},
      {"[this-container] usbip attach -r 127.0.0.1 -b 2-4", linux_host,
       {{"usbip", "attach", "-r", "127.0.0.1", "-b", "2-4"}}, true, 0, ""},
      {"[this-container] usbip attach -r laptop -b 2-4", linux_host, {{"usbip", "attach", "-r", "laptop", "-b", "2-4"}},
       false, 1, "usbip: error: tcp connect\n"},
      // The port that imported the device, found in usbip port's listing.
      {"[this-container] usbip detach (device 0483:374B)", linux_host,
       {{"usbip", "port"}, {"usbip", "detach", "-p", "1"}}, true, 0,
       "port 1 imported 0483:374B\nusbip: info: Port 1 is now detached!\n"},
      {"[this-container] usbip detach (device 10C4:EA60)", linux_host, {{"usbip", "port"}}, true, std::nullopt,
       "nothing to run: no port of usbip port imported 10C4:EA60, so there is nothing to detach"},
      {"[workcell-rpi-001] (native) re-bind 2E8A:0003 to the host driver", linux_host, {}, true, std::nullopt,
       "nothing to run: 2E8A:0003 stays with this host's own driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    // Reseeding undoes the state the previous case changed and clears its calls.
    seed();
    const StepOutcome outcome = run(step_of(c.plan), c.kind);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(outcome.done, c.done);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// 2-1 is under usbipd/shared, so bind only runs usbipd.exe state and reports a skip without an
// exit status.
TEST_F(Runner, ABindOfASharedDeviceRunsNothing) {
  const StepOutcome outcome = run(step_of("[laptop] usbipd bind --busid 2-1"), HostKind::windows_host);
  EXPECT_EQ(calls(), (std::vector<Call>{{"usbipd.exe", "state"}}));  // only looked at
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.skipped);
  EXPECT_EQ(outcome.exit_status, std::nullopt);
  EXPECT_EQ(outcome.output,
            "nothing to run: 2-1 is shared already (usbipd.exe state shows it with a PersistedGuid)");

  // Once bound by a step, the next bind finds it shared.
  seed();
  // The first bind adds 2-4 to the shared devices, so the second finds it; seed() is not called
  // between them, so calls() holds all three runs.
  const StepOutcome first = run(step_of("[laptop] usbipd bind --busid 2-4"), HostKind::windows_host);
  EXPECT_TRUE(first.done);
  EXPECT_FALSE(first.skipped);
  const StepOutcome again = run(step_of("[laptop] usbipd bind --busid 2-4"), HostKind::windows_host);
  EXPECT_TRUE(again.done);
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(again.output, "nothing to run: 2-4 is shared already (usbipd.exe state shows it with a PersistedGuid)");
  EXPECT_EQ(calls(), (std::vector<Call>{{"usbipd.exe", "state"},
                                        {"usbipd.exe", "bind", "--busid", "2-4"},
                                        {"usbipd.exe", "state"}}));
}

// A detach as the dashboard hands it out: the board's ids, and where it was
// imported from as far as the dashboard knows.
Step detach(std::uint16_t vid, std::uint16_t pid, std::string bus_id, std::string remote = "") {
  // Builds a detach step directly from vid, pid, bus id and remote; an empty bus id or remote
  // means that value is not used to choose a port.
  return {.host = "this-container", .command = "usbip detach (device)", .op = StepOp::usbip_detach,
          .bus_id = std::move(bus_id), .remote = std::move(remote), .vid = vid, .pid = pid};
}

// A port matches when its vid:pid agrees and, where given, its bus id and remote agree. One match
// is detached; several fail with nothing detached; none is done with nothing to run. For example,
// 2E8A:0003 with bus id 2-4 and no remote matches ports 0 and 2.
TEST_F(Runner, ADetachTakesOnlyThePortThatImportedThisBoard) {
  // Three RP2040s: 2-4 of the laptop, 1-1.2 of the Pi, and 2-4 of the
  // laptop again through a tunnel to 127.0.0.1; an ST-Link from the laptop's 2-1.
  const std::vector<std::string> imports = {"2e8a:0003 laptop 2-4", "2e8a:0003 workcell-rpi-001 1-1.2",
                                            "2e8a:0003 127.0.0.1 2-4", "0483:374b laptop 2-1"};
  const struct {
    const char* what;
    Step step;
    std::vector<Call> calls;
    bool done;
    std::string output;
  } cases[] = {
      {"the bus id settles it", detach(0x2E8A, 0x0003, "1-1.2"),
       {{"usbip", "port"}, {"usbip", "detach", "-p", "1"}}, true,
       "port 1 imported 2E8A:0003 from 1-1.2\nusbip: info: Port 1 is now detached!\n"},
      {"the remote settles it", detach(0x2E8A, 0x0003, "2-4", "127.0.0.1"),
       {{"usbip", "port"}, {"usbip", "detach", "-p", "2"}}, true,
       "port 2 imported 2E8A:0003 from 2-4 of 127.0.0.1\nusbip: info: Port 2 is now detached!\n"},
      {"one of a kind needs no bus id", detach(0x0483, 0x374B, ""),
       {{"usbip", "port"}, {"usbip", "detach", "-p", "3"}}, true,
       "port 3 imported 0483:374B\nusbip: info: Port 3 is now detached!\n"},
      {"two ports could be it", detach(0x2E8A, 0x0003, "2-4"), {{"usbip", "port"}}, false,
       "ports 0 and 2 both imported 2E8A:0003 from 2-4; nothing is detached"},
      {"without a bus id any of three could be it", detach(0x2E8A, 0x0003, ""), {{"usbip", "port"}}, false,
       "ports 0, 1 and 2 all imported 2E8A:0003; nothing is detached"},
      {"not imported", detach(0x2E8A, 0x0003, "2-9"), {{"usbip", "port"}}, true,
       "nothing to run: no port of usbip port imported 2E8A:0003 from 2-9, so there is nothing to detach"},
      // 2-1 came in, but as another device: not this board.
      {"the bus id of another device", detach(0x2E8A, 0x0003, "2-1", "laptop"), {{"usbip", "port"}}, true,
       "nothing to run: no port of usbip port imported 2E8A:0003 from 2-1 of laptop, so there is nothing to detach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    // Overwrites ports 0 to 3 with the four imports, replacing the port 0 and port 1 files from
    // seed().
    for (std::size_t port = 0; port < imports.size(); ++port) {
      write("usbip/ports/" + std::to_string(port), imports[port]);
    }
    const StepOutcome outcome = run(c.step, HostKind::linux_host);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(outcome.done, c.done);
    EXPECT_FALSE(outcome.skipped);
    // There is an exit status only when usbip detach ran; a lone usbip port leaves none.
    EXPECT_EQ(outcome.exit_status, c.calls.size() > 1 ? std::optional<int>(0) : std::nullopt);
    EXPECT_EQ(outcome.output, c.output);
    // Every other import stays.
    std::size_t left = 0;
    for (std::size_t port = 0; port < imports.size(); ++port) {
      left += fs::exists(dir_ / "usbip/ports" / std::to_string(port));
    }
    // A detach removes one port file: with two calls 4 + 1 - 2 = 3 ports remain, and with usbip
    // port alone all 4 do.
    EXPECT_EQ(left, imports.size() + 1 - c.calls.size());
  }
}

// Under Privilege::sudo each usbip run becomes sudo -n usbip with the same arguments; the sudo
// program records its own call and then runs usbip, which is recorded too, so the calls come in
// pairs. The tunnel program and Windows steps run directly.
TEST_F(Runner, WithoutRootUsbipRunsThroughSudoAndOnlyUsbipDoes) {
  const struct {
    const char* plan;
    HostKind kind;
    std::vector<Call> calls;
  } cases[] = {
      {"[workcell-rpi-001] usbipd bind --busid 1-1.4", HostKind::linux_host,
       {{"sudo", "-n", "usbip", "bind", "-b", "1-1.4"}, {"usbip", "bind", "-b", "1-1.4"}}},
      {"[this-container] usbip detach (device 0483:374B)", HostKind::linux_host,
       {{"sudo", "-n", "usbip", "port"},
        {"usbip", "port"},
        {"sudo", "-n", "usbip", "detach", "-p", "1"},
        {"usbip", "detach", "-p", "1"}}},
      {"[workcell-rpi-001] tavrix-desktop tunnel --reverse --expose laptop:3240", HostKind::linux_host,
       {{"tavrix-desktop", "tunnel", "--reverse", "--expose", "laptop:3240"}}},
      // Administrator rights on Windows are not sudo's to give.
      {"[laptop] usbipd unbind --busid 2-1", HostKind::windows_host, {{"usbipd.exe", "unbind", "--busid", "2-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    seed();
    const StepOutcome outcome = run(step_of(c.plan), c.kind, Privilege::sudo);
    EXPECT_TRUE(outcome.done) << outcome.output;
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(Runner, ARefusalOfSudoPointsAtTheSudoersRule) {
  ::setenv("TAVRIX_FAKE_SUDO", "refuse", 1);
  StepOutcome outcome = run(step_of("[workcell-rpi-001] usbipd bind --busid 1-1.4"), HostKind::linux_host,
                            Privilege::sudo);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.exit_status, 1);
  // The output is sudo's own error followed by the hint naming the program it refused.
  EXPECT_EQ(outcome.output, std::string("sudo: a password is required\n") + kSudoHint);
  EXPECT_EQ(calls(), (std::vector<Call>{{"sudo", "-n", "usbip", "bind", "-b", "1-1.4"}}));

  // Refused while listing the ports: nothing is detached.
  seed();
  // Refused while listing the ports, the step stops before any detach.
  outcome = run(step_of("[this-container] usbip detach (device 0483:374B)"), HostKind::linux_host, Privilege::sudo);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.output, std::string("sudo: a password is required\n") + kSudoHint);
  EXPECT_EQ(calls(), (std::vector<Call>{{"sudo", "-n", "usbip", "port"}}));

  // usbip's own failure under sudo is no refusal.
  ::unsetenv("TAVRIX_FAKE_SUDO");
  seed();
  // 1-1.4 is plugged in but not bound in seed(), so usbip itself fails; sudo did run it, so no
  // hint follows.
  outcome = run(step_of("[workcell-rpi-001] usbipd unbind --busid 1-1.4"), HostKind::linux_host, Privilege::sudo);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.output, "usbip: error: device is not bound to usbip-host driver\n");
}

// A device operation on the RP2040 that this-container imported onto its vhci bus 3.
Step operation(StepOp op) {
  // command is the operation's name, so no plan is parsed; vid and pid pick the device out of the
  // lsusb listing.
  return {.host = "this-container", .command = std::string(devices::step_op_name(op)), .op = op, .vid = 0x2E8A,
          .pid = 0x0003};
}

// lsusb prints the listing file, in which the device is at bus 003 device 002. That gives 003/002,
// which usbreset takes, and every output starts with the line saying where the device was found.
TEST_F(Runner, DeviceOperationsTakeRootFromSudoAndSayWhatFailed) {
  write("listing", "Bus 003 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
                   "Bus 003 Device 002: ID 2e8a:0003 Raspberry Pi RP2 Boot");
  write("st-links", "Bus 003 Device 004: ID 0483:374b STMicroelectronics ST-LINK/V2.1");
  ::setenv("TAVRIX_FAKE_LSUSB", (dir_ / "listing").c_str(), 1);
  // Whether usbmon is loaded depends on the machine that runs the test, so its case expects either
  // nothing to run or a modprobe through sudo.
  const bool loaded = fs::exists("/sys/module/usbmon") || fs::exists("/dev/usbmon0");
  const std::string found = "2E8A:0003 at 003/002\n";
  const struct {
    const char* what;
    Step step;
    HostKind kind;
    Privilege privilege;
    // Variables set only for this case and unset after it.
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<Call> calls;
    bool done;
    std::optional<int> exit_status;
    std::string output;
  } cases[] = {
      {"reset through sudo", operation(StepOp::usb_reset), HostKind::linux_host, Privilege::sudo, {},
       {{"sudo", "-n", "usbreset", "003/002"}, {"usbreset", "003/002"}}, true, 0, found + "Resetting 003/002 ... ok\n"},
      {"reset refused by sudo", operation(StepOp::usb_reset), HostKind::linux_host, Privilege::sudo,
       {{"TAVRIX_FAKE_SUDO", "refuse"}}, {{"sudo", "-n", "usbreset", "003/002"}}, false, 1,
       found + "sudo: a password is required\nsudo -n refused to run usbreset for this user: allow it without a "
               "password with the sudoers rule in the README (Agents, \"usbip needs root\")"},
      {"reset of a device gone meanwhile", operation(StepOp::usb_reset), HostKind::linux_host, Privilege::root,
       {{"TAVRIX_FAKE_USBRESET", "gone"}}, {{"usbreset", "003/002"}}, false, 1, found + "No such device found\n"},
      {"a test that does not describe the device", operation(StepOp::usb_test), HostKind::linux_host, Privilege::sudo,
       {{"TAVRIX_FAKE_LSUSB_VERBOSE", (dir_ / "st-links").string()}}, {{"lsusb", "-v", "-d", "2e8a:0003"}}, false, 0,
       found + "Bus 003 Device 004: ID 0483:374b STMicroelectronics ST-LINK/V2.1\n"
               "lsusb -v -d 2e8a:0003 does not describe the device at 003/002"},
      {"usbmon loaded through sudo", operation(StepOp::usbmon_load), HostKind::linux_host, Privilege::sudo, {},
       loaded ? std::vector<Call>{} : std::vector<Call>{{"sudo", "-n", "modprobe", "usbmon"}, {"modprobe", "usbmon"}},
       true, loaded ? std::nullopt : std::optional<int>(0), loaded ? "nothing to run: usbmon is loaded already" : ""},
      {"reset on Windows", operation(StepOp::usb_reset), HostKind::windows_host, Privilege::root, {}, {}, false,
       std::nullopt,
       "cannot run here: usb reset ioctl on 2E8A:0003 (detach+reattach) runs on a Linux host with usbip, and this "
       "host's steps run through usbipd.exe of Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the calls file is removed: seed() would also delete the listing files written above.
    fs::remove(dir_ / "calls");
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    const StepOutcome outcome = run(c.step, c.kind, c.privilege);
    for (const auto& [name, value] : c.env) ::unsetenv(name);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(outcome.done, c.done);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.output, c.output);
    // capture stays empty in every case.
    EXPECT_EQ(outcome.capture, "");
  }
}

TEST_F(Runner, FailuresOfTheProgramsAreTheStepsOutput) {
  // Without administrator rights usbipd.exe says so itself, and the output
  // ends with the way to share the device for good.
  ::setenv("TAVRIX_FAKE_USBIPD_ADMIN", "no", 1);
  for (const char* plan : {"[laptop] usbipd bind --busid 2-4", "[laptop] usbipd unbind --busid 2-1"}) {
    SCOPED_TRACE(plan);
    const StepOutcome refused = run(step_of(plan), HostKind::windows_host);
    EXPECT_FALSE(refused.done);
    EXPECT_EQ(refused.exit_status, 1);
    // The bus id after the last space, 2-4 or 2-1, which the hint repeats in its bind command.
    const std::string bus = std::string(plan).substr(std::string(plan).rfind(' ') + 1);
    EXPECT_EQ(refused.output, "usbipd: error: Access denied; this operation requires administrator privileges.\n"
                              "usbipd-win needs an administrator for bind and unbind: run \"usbipd bind --busid " +
                                  bus + "\" once in an administrator terminal and the mesh keeps the device shared");
  }
  ::unsetenv("TAVRIX_FAKE_USBIPD_ADMIN");
  // Any other failure of bind gets no such line.
  StepOutcome outcome = run(step_of("[laptop] usbipd bind --busid 2-9"), HostKind::windows_host);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.output, "usbipd: error: There is no device with busid '2-9'.\n");

  // A program that is not there.
  const fs::path empty = dir_ / "no-programs";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  outcome = run(step_of("[laptop] tavrix-desktop tunnel --reverse --expose laptop:3240"), HostKind::windows_host);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.exit_status, std::nullopt);
  EXPECT_EQ(outcome.output, "run tavrix-desktop: No such file or directory (os error 2)");
}

// Each case breaks one value of a valid step built without a plan. run_step checks them again and
// runs nothing, which the single calls() check after the loop covers for all four cases.
TEST_F(Runner, ValuesAreCheckedAgainBeforeAnythingRuns) {
  const Step good = step_of("[this-container] usbip attach -r 127.0.0.1 -b 2-4");
  const struct {
    const char* what;
    Step step;
    std::string output;
  } cases[] = {
      {"a bus id with a command after it", [&] { Step s = good; s.bus_id = "2-4;reboot"; return s; }(),
       "not carried out: bus id \"2-4;reboot\" is not a USB bus-port path"},
      {"a remote outside the mesh", [&] { Step s = good; s.remote = "-h"; return s; }(),
       "not carried out: remote \"-h\" is neither a host of the mesh nor 127.0.0.1"},
      {"an exposed host outside the mesh",
       [&] { Step s = good; s.op = StepOp::tunnel_expose; s.exposed = "evil.example"; return s; }(),
       "not carried out: exposed host \"evil.example\" is not a host of the mesh"},
      {"a host outside the mesh", [&] { Step s = good; s.host = "nas"; return s; }(),
       "not carried out: host \"nas\" is not a host of the mesh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StepOutcome outcome = run(c.step, HostKind::linux_host);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.exit_status, std::nullopt);
    EXPECT_EQ(outcome.output, c.output);
  }
  EXPECT_EQ(calls(), std::vector<Call>{});
}

// run_outcome puts standard output before standard error, adding a newline between them only when
// the output is not empty and lacks one at its end. Exit code 0 is done. Exit code -1 gives no
// exit status and a line saying why: a signal, the 10 s time limit or the 16 MiB limit on standard
// error. An error starting the program becomes "run usbip: " followed by that error.
TEST(RunOutcome, WhatARunMeansForItsStep) {
  using platform::ProcessResult;
  using platform::Stopped;
  const struct {
    std::expected<ProcessResult, std::string> run;
    StepOutcome outcome;
  } cases[] = {
      {ProcessResult{.exit_code = 0, .out = "out\n", .err = "err\n"}, {true, 0, "out\nerr\n"}},
      {ProcessResult{.exit_code = 0, .out = "out", .err = "err"}, {true, 0, "out\nerr"}},
      {ProcessResult{.exit_code = 0, .out = "", .err = "err"}, {true, 0, "err"}},
      {ProcessResult{.exit_code = 3, .out = "", .err = "usbip: error: tcp connect\n"},
       {false, 3, "usbip: error: tcp connect\n"}},
      {ProcessResult{.exit_code = -1, .out = "half", .err = ""}, {false, std::nullopt, "half\nusbip was ended by a signal"}},
      {ProcessResult{.exit_code = -1, .stopped = Stopped::time_limit},
       {false, std::nullopt, "usbip did not finish within 10 s; it was stopped"}},
      {ProcessResult{.exit_code = -1, .stopped = Stopped::stderr_limit},
       {false, std::nullopt, "usbip printed more than 16 MiB on standard error; it was stopped"}},
      {std::unexpected("No such file or directory (os error 2)"),
       {false, std::nullopt, "run usbip: No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.output);
    const StepOutcome outcome = run_outcome("usbip", c.run);
    EXPECT_EQ(outcome.done, c.outcome.done);
    EXPECT_EQ(outcome.exit_status, c.outcome.exit_status);
    EXPECT_EQ(outcome.output, c.outcome.output);
  }
}

// Escape sequences are removed and invalid bytes replaced before the last 4096 bytes are kept.
// 5000 a's and "the end" (7 bytes) keep 4089 + 7 = 4096. 2100 two-byte characters and x make 4201
// bytes; the cut at byte 105 falls inside a character, so it moves to 106, leaving 2047 characters
// and x, 4095 bytes.
TEST(StepOutput, TheLastFourKibibytesAsPlainUtf8) {
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  for (int i = 0; i < 2100; ++i) many_e += e_acute;
  std::string kept_e;
  for (int i = 0; i < 2047; ++i) kept_e += e_acute;
  const struct {
    const char* what;
    std::string raw;
    std::string output;
  } cases[] = {
      {"short text as it is", "line one\r\nline two\n", "line one\r\nline two\n"},
      {"colours stripped", "\x1b[1m\x1b[31merror:\x1b[0m busy\n", "error: busy\n"},
      {"bad bytes replaced", "bad\xff byte", "bad\xEF\xBF\xBD byte"},
      {"the end of a long text", std::string(5000, 'a') + "the end", std::string(4089, 'a') + "the end"},
      // The cut would fall inside a character: it moves past it.
      {"never half a character", many_e + "x", kept_e + "x"},
      {"escape sequences do not count", [] {
         std::string raw;
         for (int i = 0; i < 500; ++i) raw += "\x1b[0m";
         return raw + std::string(4000, 'a');
       }(),
       std::string(4000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = step_output(c.raw);
    // The 4096-byte bound is checked for every case, apart from the expected strings.
    EXPECT_LE(output.size(), 4096u);
    EXPECT_EQ(output, c.output);
  }
}

// step_text gives back the command part of a plan, without the [host] prefix, for each kind of
// step.
TEST(StepText, TheStepAsAPlanWritesIt) {
  for (const char* command : {"usbipd bind --busid 2-4", "usbipd attach --wsl --busid 2-4",
                              "usbipd unbind --busid 2-4", "tavrix-desktop tunnel --reverse --expose laptop:3240",
                              "usbip attach -r 127.0.0.1 -b 2-4", "usbip detach (device 2E8A:0003)",
                              "(native) re-bind 0483:374B to the host driver"}) {
    EXPECT_EQ(step_text(step_of(std::string("[laptop] ") + command)), command);
  }
}

}  // namespace
}  // namespace tavrix::agent
