// `doctor` with stand-in tools for each kind of host. Each run sees a PATH
// holding only the stand-ins the case gives it, a /sys of the case's own
// (umockdev's preload library redirects /sys and /dev to a folder), and a
// network namespace with loopback alone, so that a dashboard elsewhere is
// plainly unreachable and port 3240 answers only when the case listens there.
// Every run must leave the stand-ins' state and the home folder as they were:
// the stand-ins record their calls, and only usbipd.exe --version and
// modprobe --dry-run may be among them.
#include "support/loopback_only.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// The dashboard's secret in these tests; kLaptopToken and kPiToken must match what agent-token
// prints for it, so changing one means regenerating the others.
constexpr const char* kSecret = "5ffe0522dba041c479870962a46a79a7b7a17abb";
// Own tokens made from kSecret, as `agent-token` prints them.
constexpr const char* kLaptopToken = "3ada82f6c15f716f8efe7941743ad1b0b1fe7ecd1c84eaa3f052a54d5f55d090";
constexpr const char* kPiToken = "b105aa679df7a11db59ab3f5f9ac804d94898b632fde3a9108ae46d91e6b0441";

// Every file under `root` with its content: what "nothing changed" compares.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::set<std::string>& except = {}) {
  // Keys are paths relative to root and directories map to "<dir>", so an added empty folder also
  // counts as a change.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // The exceptions are compared with the whole relative path, so {"calls"} skips only the
    // top-level calls file.
    if (except.contains(name)) continue;
    files[name] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return files;
}

// Splits on newlines without keeping them: "a\nb\n" gives {"a", "b"}, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One machine as doctor sees it: its PATH, its /sys, its home and the
// stand-ins' state, each a folder of the test's own.
class Machine {
 public:
  Machine() {
    // An empty sys/module means that no kernel module is loaded, as opposed to /sys missing
    // altogether.
    fs::create_directories(sys_.path() / "sys" / "module");
    fs::create_directories(sys_.path() / "dev");
  }

  // The stand-ins named, and nothing else, on PATH.
  void tools(const std::vector<std::string>& names) const {
    // Each name is a symlink to the tool of that name in doubles_dir(); naming a tool twice
    // throws, because create_symlink refuses an existing link.
    for (const std::string& name : names) fs::create_symlink(fs::path(doubles_dir()) / name, bin_.path() / name);
  }
  // A folder under /sys/module is what marks a module loaded; the names take underscores, as in
  // vhci_hcd.
  void loaded(const std::string& sys_name) const { fs::create_directories(sys_.path() / "sys" / "module" / sys_name); }
  void loadable(const std::string& module) const {
    fs::create_directories(state_.path() / "modprobe" / "available");
    // An empty file named after the module, hyphenated as modprobe spells it, under
    // modprobe/available in the tools' state folder; modules not listed there are the ones the
    // cases expect modprobe to report as missing from the kernel.
    state_.write("modprobe/available/" + module, "");
  }
  void settings(const std::string& host, const std::string& text) const {
    fs::create_directories(home_.path() / ".config" / "tavrix-usb");
    // The host goes into the file name verbatim, escape characters included.
    home_.write(".config/tavrix-usb/agent-" + host + ".env", text);
  }

  Env env(const Env& more = {}) const {
    // PATH holds only bin_, so doctor finds only the tools given to tools(); a nullopt value takes
    // the variable out of the environment, so doctor falls back to its default server port unless
    // a case sets it.
    Env env{{"HOME", home_.path().string()},
            {"PATH", bin_.path().string()},
            {"TAVRIX_FAKE_STATE_DIR", state_.path().string()},
            {"LD_PRELOAD", "libumockdev-preload.so.0"},
            {"UMOCKDEV_DIR", sys_.path().string()},
            {"TAVRIX_USB_USBIP_SERVER", std::nullopt}};
    // A sanitized build would refuse a preload library before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to the caller's ASAN_OPTIONS instead of replacing them; when the variable is unset,
    // the value starts with a colon.
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    // Entries in more win over the defaults above, a nullopt one included.
    for (const auto& [name, value] : more) env[name] = value;
    return env;
  }

  // Runs doctor and checks that it changed nothing and ran nothing but questions.
  RunResult doctor(const LoopbackOnly* inside, std::vector<std::string> args, const Env& more = {}) const {
    const auto home_before = snapshot(home_.path());
    // The calls file is left out because the tools append to it on every run; it is checked line
    // by line below instead.
    const auto state_before = snapshot(state_.path(), {"calls"});
    const auto sys_before = snapshot(sys_.path());
    args.insert(args.begin(), "doctor");
    const RunOptions options{.args = args, .env = env(more)};
    // Without a namespace, doctor runs in the test's own network, which is where the
    // DoctorDashboard servers listen.
    RunResult r = inside ? inside->run_tavrix(options) : run_tavrix(options);
    EXPECT_EQ(snapshot(home_.path()), home_before);
    EXPECT_EQ(snapshot(state_.path(), {"calls"}), state_before);
    EXPECT_EQ(snapshot(sys_.path()), sys_before);
    for (const std::string& call : lines_of(read_file(state_.path() / "calls"))) {
      // Each call is recorded as the tool's name and its arguments, separated by tabs; anything
      // besides these two questions would mean doctor changed the machine.
      EXPECT_TRUE(call == "usbipd.exe\t--version" || call.starts_with("modprobe\t--dry-run\t")) << call;
    }
    return r;
  }

  std::string bin() const { return bin_.path().string(); }
  std::string settings_path(const std::string& host) const {
    return (home_.path() / ".config" / "tavrix-usb" / ("agent-" + host + ".env")).string();
  }

 private:
  // bin_ is the PATH, sys_ the folder umockdev serves as /sys and /dev, home_ the HOME, and state_
  // the tools' state.
  TempDir bin_, sys_, home_, state_;
};

bool has_umockdev() {
  // The multiarch folders for x86_64 and aarch64 come first, then the plain library folders.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/lib64"}) {
    if (fs::exists(fs::path(dir) / "libumockdev-preload.so.0")) return true;
  }
  return false;
}

// A tool the agent runs as root is also looked for where sudo looks: a case
// that expects it missing holds only on a machine without it there.
bool installed_for_root(const std::string& tool) {
  // Only the sbin folders are searched, because that is where the comment above says sudo looks
  // beyond PATH.
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
    if (fs::exists(fs::path(dir) / tool)) return true;
  }
  return false;
}

class Doctor : public testing::Test {
 protected:
  void SetUp() override {
    // Both preconditions are missing tooling, not faults in doctor, so the test is skipped instead
    // of failed.
    if (!has_umockdev()) GTEST_SKIP() << "umockdev's preload library is not installed (scripts/bootstrap.sh --test)";
    if (!inside_.ok()) GTEST_SKIP() << "no network namespace: it takes root, ip and nsenter";
  }
  // One namespace serves all of a test's cases; each case opens and closes its own listener in it.
  LoopbackOnly inside_;
};

TEST_F(Doctor, EachKindOfHostGetsItsOwnChecks) {
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> tools;
    std::vector<std::string> loaded;    // as /sys/module names them
    std::vector<std::string> loadable;  // as modprobe names them
    Env env;
    bool usbip_server;  // something listens on 127.0.0.1:3240
    std::vector<std::string> out;  // {bin} stands for the stand-ins' folder
    std::vector<std::string> err;
    int status;
    std::vector<std::string> missing_for_root = {};  // tools the case expects nowhere
  };
  // Shared middle of the no-settings warning; each case appends its host and the rest of the
  // sentence, and {settings} is replaced by that host's settings path.
  const std::string no_settings = ": no agent settings ({settings}): on the dashboard's machine run tavrix-usb invite ";
  // Across these cases, OK lines go to stdout and WARN and ERROR lines to stderr, and the status
  // is 1 exactly when an ERROR line is expected. this-container alone gets no settings warning,
  // because it needs no agent.
  const Case cases[] = {
      {"the laptop with usbipd-win 4", "laptop", {"usbipd.exe"}, {}, {}, {}, false,
       {"OK: laptop: usbipd.exe 4.3.0 found ({bin}/usbipd.exe)"},
       {"WARN: laptop" + no_settings + "laptop, then tavrix-usb join here with what it prints"}, 0},
      {"the laptop with usbipd-win 3", "laptop", {"usbipd.exe"}, {}, {},
       {{"TAVRIX_FAKE_USBIPD_VERSION", "3.2.0+build.7"}}, false, {},
       {"WARN: laptop: usbipd.exe 3.2.0 is older than 4: it cannot tell which devices WSL attached; winget upgrade "
        "usbipd",
        "WARN: laptop" + no_settings + "laptop, then tavrix-usb join here with what it prints"},
       0},
      {"a usbipd.exe that prints no version", "azure-vm", {"usbipd.exe"}, {}, {},
       {{"TAVRIX_FAKE_USBIPD_VERSION", "usbipd\x1b[31m"}}, false, {},
       {"WARN: azure-vm: usbipd.exe ({bin}/usbipd.exe) --version gave no version in \"usbipd\\x1b[31m\"; winget "
        "upgrade usbipd",
        "WARN: azure-vm" + no_settings + "azure-vm, then tavrix-usb join here with what it prints"},
       0},
      {"the Azure VM without usbipd-win", "azure-vm", {}, {}, {}, {}, false, {},
       {"ERROR: azure-vm: usbipd.exe not found: install usbipd-win on Windows (winget install usbipd), and keep "
        "Windows' folders on this WSL2's PATH (appendWindowsPath in /etc/wsl.conf)",
        "WARN: azure-vm" + no_settings + "azure-vm, then tavrix-usb join here with what it prints"},
       1},
      {"a WSL2 target with everything", "laptop-wsl2", {"usbip", "usbreset", "lsusb", "modprobe"},
       {"vhci_hcd", "usbmon"}, {}, {}, false,
       {"OK: laptop-wsl2: usbip found ({bin}/usbip)", "OK: laptop-wsl2: kernel module vhci-hcd loaded",
        "OK: laptop-wsl2: usbreset found ({bin}/usbreset)", "OK: laptop-wsl2: lsusb found ({bin}/lsusb)",
        "OK: laptop-wsl2: kernel module usbmon loaded"},
       {"WARN: laptop-wsl2" + no_settings + "laptop-wsl2, then tavrix-usb join here with what it prints"}, 0},
      {"a WSL2 target short of everything but modprobe", "azure-wsl2", {"modprobe"}, {}, {"vhci-hcd"}, {}, false,
       {},
       {"ERROR: azure-wsl2: usbip not found: sudo apt install usbip",
        "WARN: azure-wsl2: kernel module vhci-hcd not loaded; sudo modprobe vhci-hcd loads it",
        "WARN: azure-wsl2: usbreset not found: resetting a device here will fail; sudo apt install usbutils",
        "WARN: azure-wsl2: lsusb not found: testing a device here will fail; sudo apt install usbutils",
        "WARN: azure-wsl2: kernel module usbmon not available in this kernel (modprobe: FATAL: Module usbmon not "
        "found in directory /lib/modules/6.6.87.2-stand-in): sniffing here will fail",
        "WARN: azure-wsl2" + no_settings + "azure-wsl2, then tavrix-usb join here with what it prints"},
       1, {"usbip", "usbreset"}},
      {"a kernel without vhci-hcd", "azure-wsl2", {"usbip", "usbreset", "lsusb", "modprobe"}, {}, {"usbmon"}, {},
       false,
       {"OK: azure-wsl2: usbip found ({bin}/usbip)", "OK: azure-wsl2: usbreset found ({bin}/usbreset)",
        "OK: azure-wsl2: lsusb found ({bin}/lsusb)",
        "OK: azure-wsl2: kernel module usbmon not loaded yet; the first sniff here loads it"},
       {"ERROR: azure-wsl2: kernel module vhci-hcd not available in this kernel (modprobe: FATAL: Module vhci-hcd "
        "not found in directory /lib/modules/6.6.87.2-stand-in): usbip attach needs it; use a kernel built with "
        "CONFIG_USBIP_VHCI_HCD",
        "WARN: azure-wsl2" + no_settings + "azure-wsl2, then tavrix-usb join here with what it prints"},
       1},
      {"the Pi exporting", "workcell-rpi-001", {"usbip", "modprobe"}, {"usbip_host"}, {}, {}, true,
       {"OK: workcell-rpi-001: usbip found ({bin}/usbip)", "OK: workcell-rpi-001: kernel module usbip-host loaded",
        "OK: workcell-rpi-001: a USB/IP server answers on 127.0.0.1:3240"},
       {"WARN: workcell-rpi-001" + no_settings + "workcell-rpi-001, then tavrix-usb join here with what it prints"},
       0},
      {"the Pi without its server", "workcell-rpi-001", {"usbip", "modprobe"}, {}, {"usbip-host"}, {}, false,
       {"OK: workcell-rpi-001: usbip found ({bin}/usbip)"},
       {"WARN: workcell-rpi-001: kernel module usbip-host not loaded; sudo modprobe usbip-host loads it",
        "ERROR: workcell-rpi-001: no USB/IP server answers on 127.0.0.1:3240 (Connection refused (os error 111)): "
        "start one with sudo usbipd -D",
        "WARN: workcell-rpi-001" + no_settings + "workcell-rpi-001, then tavrix-usb join here with what it prints"},
       1},
      {"the Pi's server where the variable says", "workcell-rpi-001", {"usbip", "modprobe"}, {"usbip_host"}, {},
       {{"TAVRIX_USB_USBIP_SERVER", "127.0.0.1:3241"}}, true,
       {"OK: workcell-rpi-001: usbip found ({bin}/usbip)", "OK: workcell-rpi-001: kernel module usbip-host loaded"},
       {"ERROR: workcell-rpi-001: no USB/IP server answers on 127.0.0.1:3241 (TAVRIX_USB_USBIP_SERVER) (Connection "
        "refused (os error 111)): start one with sudo usbipd -D",
        "WARN: workcell-rpi-001" + no_settings + "workcell-rpi-001, then tavrix-usb join here with what it prints"},
       1},
      {"this container, a target with no agent", "this-container", {"usbip", "usbreset", "lsusb", "modprobe"},
       {"vhci_hcd"}, {"usbmon"}, {}, false,
       {"OK: this-container: usbip found ({bin}/usbip)", "OK: this-container: kernel module vhci-hcd loaded",
        "OK: this-container: usbreset found ({bin}/usbreset)", "OK: this-container: lsusb found ({bin}/lsusb)",
        "OK: this-container: kernel module usbmon not loaded yet; the first sniff here loads it",
        "OK: this-container: no agent needed: the dashboard carries out this machine's steps itself (tavrix-usb app "
        "--execute)"},
       {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Skips the case if a tool it expects missing is installed in a real sbin folder, since doctor
    // would find it there.
    if (std::ranges::any_of(c.missing_for_root, installed_for_root)) {
      std::cout << "[  SKIPPED ] " << c.what << ": this machine has a tool the case expects missing in an sbin folder\n";
      continue;
    }
    Machine machine;
    machine.tools(c.tools);
    for (const std::string& module : c.loaded) machine.loaded(module);
    for (const std::string& module : c.loadable) machine.loadable(module);
    // The listener is opened inside the namespace, where doctor runs. In the
    // TAVRIX_USB_USBIP_SERVER case it listens on 3240 while the variable names 3241, so a refusal
    // shows that the variable wins over the default.
    const int listener = c.usbip_server ? inside_.listen(3240) : -1;
    if (c.usbip_server) {
      ASSERT_GE(listener, 0);
    }
    const RunResult r = machine.doctor(&inside_, {c.host}, c.env);
    // Closed only after doctor has run, so that the check finds the port answering.
    if (listener >= 0) ::close(listener);

    // Replaces the placeholders and ends every line with a newline; an empty list gives "", which
    // matches a stream that printed nothing.
    auto filled = [&](std::vector<std::string> lines) {
      std::string text;
      for (std::string& line : lines) {
        line = std::regex_replace(line, std::regex("\\{bin\\}"), machine.bin());
        line = std::regex_replace(line, std::regex("\\{settings\\}"), machine.settings_path(c.host));
        text += line + "\n";
      }
      return text;
    };
    EXPECT_EQ(r.out, filled(c.out));
    EXPECT_EQ(r.err, filled(c.err));
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(Doctor, WithoutAHostItChecksEveryHostWithSettings) {
  Machine none;
  // A Machine with no settings at all: with no host named, doctor has nothing to check.
  const RunResult nothing = none.doctor(&inside_, {});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "");
  // The error names the settings folder; "x" is only a way to get that folder from settings_path.
  EXPECT_EQ(nothing.err, "ERROR: " + fs::path(none.settings_path("x")).parent_path().string() +
                             ": no agent settings here (agent-HOST_ID.env): on the dashboard's machine run tavrix-usb "
                             "invite HOST_ID, then tavrix-usb join here with what it prints; or check one host's "
                             "tools with tavrix-usb doctor HOST_ID\n");

  // Two hosts and a file that names none; the dashboard is on another
  // machine, which a namespace with loopback alone cannot reach.
  Machine machine;
  // The laptop's only check is for usbipd.exe, so its OK line is the single line about usbipd.exe
  // even though usbip is on PATH too.
  machine.tools({"usbipd.exe", "usbip", "modprobe"});
  machine.loaded("usbip_host");
  machine.settings("laptop", std::string("TAVRIX_USB_AGENT_TOKEN=") + kLaptopToken +
                                 "\nTAVRIX_USB_SERVER=http://192.0.2.10:8896\nTAVRIX_USB_SERVER_PIN=\n");
  machine.settings("workcell-rpi-001", std::string("TAVRIX_USB_AGENT_TOKEN=") + kPiToken +
                                           "\nTAVRIX_USB_SERVER=http://192.0.2.10:8896\nTAVRIX_USB_SERVER_PIN=\n");
  // A settings file whose name holds a terminal escape; the expected error prints it escaped as
  // \x1b, so nothing reaches the terminal raw.
  machine.settings("lab\x1b[2Jbench", "");
  // Lets the workcell-rpi-001 USB/IP check succeed, so its only error is the unreachable
  // dashboard.
  const int listener = inside_.listen(3240);
  ASSERT_GE(listener, 0);
  const RunResult r = machine.doctor(&inside_, {});
  ::close(listener);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "OK: laptop: usbipd.exe 4.3.0 found (" + machine.bin() +
                       "/usbipd.exe)\n"
                       "OK: workcell-rpi-001: usbip found (" + machine.bin() +
                       "/usbip)\n"
                       "OK: workcell-rpi-001: kernel module usbip-host loaded\n"
                       "OK: workcell-rpi-001: a USB/IP server answers on 127.0.0.1:3240\n");
  const std::vector<std::string> err = lines_of(r.err);
  // One error for each settings file: the unknown name and two unreachable dashboards.
  ASSERT_EQ(err.size(), 3u) << r.err;
  // In name order: "lab..." before "laptop".
  EXPECT_EQ(err[0], "ERROR: lab\\x1b[2Jbench: agent-lab\\x1b[2Jbench.env names no host of the mesh; the hosts are: "
                    "laptop, laptop-wsl2, this-container, azure-vm, azure-wsl2, workcell-rpi-001");
  // The reason in parentheses comes from the connection attempt, so only the text around it is
  // pinned.
  EXPECT_TRUE(err[1].starts_with("ERROR: laptop: the dashboard at http://192.0.2.10:8896 cannot be reached (")) << err[1];
  EXPECT_TRUE(err[1].ends_with("): is it running, and is that its address?")) << err[1];
  EXPECT_TRUE(err[2].starts_with("ERROR: workcell-rpi-001: the dashboard at http://192.0.2.10:8896 cannot be "
                                 "reached ("))
      << err[2];
}

TEST(DoctorCommandLine, TheHostIsOneOfTheMesh) {
  // Host names are matched exactly: "laptop-wsI2" with a capital I, an empty name and "LAPTOP" are
  // each refused with status 2 and the list of hosts.
  for (const char* host : {"laptop-wsI2", "", "LAPTOP"}) {
    SCOPED_TRACE(host);
    const RunResult r = run_tavrix({.args = {"doctor", host}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown host \"" + std::string(host) +
                         "\"; the hosts of the mesh are: laptop, laptop-wsl2, this-container, azure-vm, azure-wsl2, "
                         "workcell-rpi-001"),
              std::string::npos)
        << r.err;
  }
  // A second host is a command-line error too.
  const RunResult extra = run_tavrix({.args = {"doctor", "laptop", "azure-vm"}});
  EXPECT_EQ(extra.status, 2);
}

// ---------------------------------------------------------------------------
// The dashboard and the token, asked of a dashboard on this machine's loopback.

std::string started_pin(const Server& server) {
  std::smatch found;
  const std::string out = server.out();
  // The pin is "sha256//" and 44 base64 characters, the length of an encoded SHA-256 digest,
  // followed by the newline; "" if the server has not printed it.
  if (!std::regex_search(out, found, std::regex("key pin (sha256//[A-Za-z0-9+/=]{44})\n"))) return "";
  return found[1].str();
}

std::string settings_text(const std::string& token, const std::string& server, const std::string& pin = "") {
  // An empty pin still writes the TAVRIX_USB_SERVER_PIN line, with nothing after the equals sign.
  return "TAVRIX_USB_AGENT_TOKEN=" + token + "\nTAVRIX_USB_SERVER=" + server + "\nTAVRIX_USB_SERVER_PIN=" + pin + "\n";
}

// The lines doctor printed about the dashboard, the usbipd.exe line left out.
std::string dashboard_lines(const RunResult& r) {
  std::string kept;
  // stdout comes before stderr, not interleaved, so lines appear in that order whatever order
  // doctor wrote them in.
  for (const std::string& line : lines_of(r.out + r.err)) {
    if (line.find("usbipd.exe") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

TEST(DoctorDashboard, TheTokenIsTakenForItsOwnHostAlone) {
  // Only the preload check applies: these servers listen on this machine's loopback, so doctor
  // runs outside any namespace.
  if (!has_umockdev()) GTEST_SKIP() << "umockdev's preload library is not installed (scripts/bootstrap.sh --test)";
  // --demo serves plain HTTP, as the answers line shows, and the secret lets the dashboard take
  // agent reports.
  Server server({.args = {"--demo"}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  // Every case first reaches the dashboard; the cases differ only in what is said about the token.
  const std::string answers = "OK: laptop: the dashboard at " + url + " answers (plain HTTP)\n";
  const struct {
    const char* what;
    std::string token;
    std::string lines;
    int status;
  } cases[] = {
      {"its own token", kLaptopToken, answers + "OK: laptop: the dashboard takes this host's token\n", 0},
      {"the dashboard's secret", kSecret, answers + "OK: laptop: the dashboard takes this host's token\n", 0},
      {"the Pi's token", kPiToken,
       answers + "ERROR: laptop: the dashboard refuses the token: the token is workcell-rpi-001's, not laptop's; on "
                 "the dashboard's machine run tavrix-usb invite laptop, then join again here\n",
       1},
      {"a made-up token", "0123",
       answers + "ERROR: laptop: the dashboard refuses the token: agent token missing or wrong; on the dashboard's "
                 "machine run tavrix-usb invite laptop, then join again here\n",
       1},
      {"no token", "",
       answers + "ERROR: laptop: the agent settings hold no token (TAVRIX_USB_AGENT_TOKEN): on the dashboard's "
                 "machine run tavrix-usb invite laptop, then join again here\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.tools({"usbipd.exe"});
    machine.settings("laptop", settings_text(c.token, url));
    // nullptr runs doctor in the test's own network, where the server's port is reachable.
    const RunResult r = machine.doctor(nullptr, {"laptop"});
    EXPECT_EQ(dashboard_lines(r), c.lines);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(DoctorDashboard, ADashboardWithoutReportsOrWithAnotherKeyIsSaidSo) {
  if (!has_umockdev()) GTEST_SKIP() << "umockdev's preload library is not installed (scripts/bootstrap.sh --test)";
  // Started without TAVRIX_USB_AGENT_TOKEN: doctor only warns, so the status stays 0.
  Server plain({.args = {"--demo"}});
  ASSERT_TRUE(plain.ready()) << plain.err();
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port());
  Machine machine;
  machine.tools({"usbipd.exe"});
  // The same Machine is reused below; settings() overwrites the file before each run, and each
  // doctor call takes fresh snapshots.
  machine.settings("azure-vm", settings_text(kLaptopToken, plain_url));
  const RunResult without = machine.doctor(nullptr, {"azure-vm"});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(dashboard_lines(without),
            "OK: azure-vm: the dashboard at " + plain_url + " answers (plain HTTP)\n"
            "WARN: azure-vm: the dashboard at " + plain_url + " takes no reports from agents: it was started without "
            "TAVRIX_USB_AGENT_TOKEN (or is older than this tavrix-usb)\n");

  // A live dashboard serves TLS with a key of its own.
  Server tls({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(tls.ready()) << tls.err();
  const std::string pin = started_pin(tls);
  ASSERT_FALSE(pin.empty()) << tls.out();
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port());
  // A pin of the right form that this server does not show.
  const std::string wrong = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  machine.settings("laptop", settings_text(kLaptopToken, url, pin));
  const RunResult pinned = machine.doctor(nullptr, {"laptop"});
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(dashboard_lines(pinned), "OK: laptop: the dashboard at " + url + " answers (TLS, the pinned key)\n"
                                     "OK: laptop: the dashboard takes this host's token\n");
  machine.settings("laptop", settings_text(kLaptopToken, url, wrong));
  const RunResult other_key = machine.doctor(nullptr, {"laptop"});
  EXPECT_EQ(other_key.status, 1);
  // The error names both the key the server shows and the pinned one, so the two can be compared.
  EXPECT_EQ(dashboard_lines(other_key),
            "ERROR: laptop: the dashboard at " + url + " shows key " + pin + ", not the pinned " + wrong +
                ": if its key was made anew, join again with a fresh invite; if not, this is not your dashboard\n");
  // With no pin, the certificate is checked against the machine's trust store and refused as
  // self-signed.
  machine.settings("laptop", settings_text(kLaptopToken, url));
  const RunResult untrusted = machine.doctor(nullptr, {"laptop"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(dashboard_lines(untrusted), "ERROR: laptop: the dashboard at " + url +
                                            " has a certificate this machine does not trust (self-signed "
                                            "certificate): join again with an invite that carries its pin\n");
}

}  // namespace
}  // namespace tavrix::test
