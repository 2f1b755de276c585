#include "support/shell_completion.hpp"

#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tavrix::test {

namespace {

namespace fs = std::filesystem;

// The scripts that ask each shell for its candidates.
const fs::path kDrivers = TAVRIX_SHELL_DRIVERS;

// Splits a driver's output into one candidate set per line asked about.
std::vector<Candidates> split_rounds(const std::string& output) {
  std::vector<Candidates> rounds(1);
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line == "@@end") {
      rounds.emplace_back();
    } else if (!line.empty()) {
      rounds.back().insert(line);
    }
  }
  rounds.pop_back();  // the empty set after the last marker
  return rounds;
}

}  // namespace

std::vector<Candidates> ask_shell(const std::string& shell, const ScriptSource& source, const std::string& program,
                                  const std::vector<std::string>& lines) {
  TempDir home;  // shells keep history and state under HOME
  RunOptions options{.env = {{"HOME", home.path().string()}}};
  if (source.installed_root) {
    // bash-completion's loader and fish's vendor folders follow this variable;
    // its default names these two folders. fish loads the completions of a
    // command only once the command is found on PATH.
    const std::string root = source.path.string();
    options.env.insert({{"XDG_DATA_DIRS", root + "/usr/local/share:" + root + "/usr/share"},
                        {"PATH", path_with(root + "/usr/bin")}});
  }
  std::string command = shell;
  if (shell == "elvish") {
    EXPECT_FALSE(source.installed_root) << "elvish has no folder it loads completions from";
    // elvish has its editor, and so its completion API, only when interactive
    // on a terminal: `script` gives it one and the driver is its rc file.
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    const fs::path out = home.path() / "candidates";
    command = "script";
    options.args = {"-qec", "elvish -rc '" + (kDrivers / "complete.elv").string() + "'", "/dev/null"};
    options.env.insert({{"SHELL", "/bin/sh"},
                        {"COMPLETE_SCRIPT", source.path.string()},
                        {"COMPLETE_PROGRAM", program},
                        {"COMPLETE_LINES", joined},
                        {"COMPLETE_OUT", out.string()}});
    RunResult r = run(command, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return split_rounds(read_file(out));
  }
  if (shell == "bash") options.args = {"--norc", "--noprofile", (kDrivers / "complete.bash").string()};
  if (shell == "zsh") options.args = {"-f", (kDrivers / "complete.zsh").string()};
  if (shell == "fish") {
    // Only fish's configuration sets up its vendor folders.
    if (!source.installed_root) options.args = {"--no-config"};
    options.args.push_back((kDrivers / "complete.fish").string());
  }
  options.args.push_back(source.path.string());
  options.args.push_back(program);
  options.args.insert(options.args.end(), lines.begin(), lines.end());
  RunResult r = run(command, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return split_rounds(r.out);
}

void expect_offers(const std::string& shell, const ScriptSource& source, const std::string& program,
                   const std::vector<CompletionCase>& cases) {
  std::vector<std::string> lines;
  for (const CompletionCase& c : cases) lines.push_back(c.line);
  const std::vector<Candidates> got = ask_shell(shell, source, program, lines);
  ASSERT_EQ(got.size(), cases.size()) << "the " << shell << " driver answered for fewer lines";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].expected) << shell << " completing \"" << cases[i].line << "\"";
  }
}

const Candidates kTavrixSubcommands = {
    "app",     "list",   "mount",  "unmount", "health", "install", "completions", "agent",  "agent-token", "tls-pin",
    "devices", "routes", "log",    "reset",   "test",   "class-override",        "sniff",  "invite", "join", "doctor", "help"};

const std::vector<CompletionCase> kTavrixCompletionCases = {
    {"tavrix-usb ", kTavrixSubcommands},
    {"tavrix-usb --", {"--help", "--version"}},
    {"tavrix-usb app --",
     {"--help", "--port", "--tab-name", "--no-tab", "--demo", "--dev", "--execute", "--bind", "--allow-host",
      "--tls-cert", "--tls-key"}},
    {"tavrix-usb completions ", {"bash", "elvish", "fish", "powershell", "zsh"}},
    {"tavrix-usb completions z", {"zsh"}},
    {"tavrix-usb help ", kTavrixSubcommands},
    {"tavrix-usb help c", {"class-override", "completions"}},
    // Nothing is made up where the user must type a value of their own.
    {"tavrix-usb app --port ", {}},
    {"tavrix-usb app --tab-name ", {}},
    {"tavrix-usb app --allow-host ", {}},
    {"tavrix-usb mount ", {}},
    // An option's value is not a subcommand or a positional, even when it
    // looks like one; a device id's colons do not split it.
    {"tavrix-usb app --port 80 --d", {"--demo", "--dev"}},
    {"tavrix-usb app --tab-name completions --n", {"--no-tab"}},
    {"tavrix-usb app --allow-host box.lan --a", {"--allow-host"}},  // repeatable
    {"tavrix-usb mount laptop:2e8a:0003 --", {"--help", "--port", "--server", "--pin", "--wait"}},
    {"tavrix-usb class-override laptop:2e8a:0003 --class ", {"hid", "storage", "serial"}},
    {"tavrix-usb sniff laptop:2e8a:0003 --",
     {"--help", "--port", "--server", "--pin", "--wait", "--seconds", "--output"}},
    {"tavrix-usb log --", {"--help", "--port", "--server", "--pin", "--follow"}},
    {"tavrix-usb devices --server ", {}},
    {"tavrix-usb invite ", {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}},
    {"tavrix-usb join https://dash:8896 ", {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}},
    {"tavrix-usb join https://dash:8896 laptop --", {"--help", "--pin", "--execute", "--enable"}},
    {"tavrix-usb unmount --port 9000 laptop:2e8a:0003 --h", {"--help"}},
    // The hosts an agent may report for, and its sources; never the
    // container the dashboard scans itself.
    {"tavrix-usb agent ", {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}},
    {"tavrix-usb agent az", {"azure-vm", "azure-wsl2"}},
    {"tavrix-usb agent laptop --",
     {"--help", "--server", "--pin", "--source", "--interval", "--tunnel", "--usbip-server", "--once", "--execute"}},
    {"tavrix-usb agent --source ", {"auto", "udev", "lsusb", "usbipd"}},
    {"tavrix-usb agent laptop --tunnel ", {"relay", "tavrix-desktop"}},
    {"tavrix-usb agent --usbip-server ", {}},
    {"tavrix-usb agent --interval 5 work", {"workcell-rpi-001"}},
    {"tavrix-usb agent --server ", {}},
    {"tavrix-usb agent --pin ", {}},
    {"tavrix-usb t", {"test", "tls-pin"}},
    {"tavrix-usb ag", {"agent", "agent-token"}},
    {"tavrix-usb agent-token ", {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}},
    {"tavrix-usb agent-token laptop --", {"--help"}},
    {"tavrix-usb help agent", {"agent", "agent-token"}},
    // doctor also checks the dashboard's own machine, a Linux target.
    {"tavrix-usb doctor ", {"laptop", "laptop-wsl2", "this-container", "azure-vm", "azure-wsl2", "workcell-rpi-001"}},
    {"tavrix-usb doctor this-container --", {"--help"}},
    {"tavrix-usb d", {"devices", "doctor"}},
};

}  // namespace tavrix::test
