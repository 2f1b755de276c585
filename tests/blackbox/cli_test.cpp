/*
 * Runs the tavrix-usb binary as a child process through run_tavrix and checks its exit status and
 * the exact text on stdout and stderr. Help and version go to stdout with status 0, usage errors
 * go only to stderr with status 2, and a failing handler gives status 1 with an ERROR: line. Each
 * table-driven test wraps its cases in SCOPED_TRACE so that a failure names the arguments. The
 * ConsoleLines tests run one command twice, once piped and once with stderr on a terminal, and
 * compare the two outputs to show that styling and escape codes appear only on the terminal.
 */
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tavrix::test {
namespace {

// With no arguments the help text still appears, but on stderr with status 2 as a usage error, and
// stdout stays empty.
TEST(CommandLine, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  RunResult r = run_tavrix({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: tavrix-usb"), std::string::npos);
  EXPECT_NE(r.err.find("completions"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // exact output, or a piece of it for help
    bool exact;
  };
  // Both -V and --version must give the same exact line. The other rows only need their piece
  // somewhere in stdout, and app -h appears twice to check two pieces of one help text.
  const Case cases[] = {
      {{"--version"}, "tavrix-usb 0.1.0\n", true},
      {{"-V"}, "tavrix-usb 0.1.0\n", true},
      {{"--help"}, "USB device mesh dashboard — see and route every USB device across the Tavrix ecosystem", false},
      {{"-h"}, "Usage: tavrix-usb", false},
      {{"help"}, "Open the Orvane webview dashboard (starts the HTTP server)", false},
      {{"help", "list"}, "Seed the representative cross-ecosystem demo set on top of real lsusb", false},
      {{"list", "--help"}, "Seed the representative cross-ecosystem demo set on top of real lsusb", false},
      {{"app", "-h"}, "TAVRIX_USB_DEMO", false},
      {{"app", "-h"}, "--tab-name <TAB_NAME>", false},
      {{"mount", "--help"}, "Mount a device onto a target host (POSTs to a running `app` server)", false},
      {{"completions", "-h"}, "Print shell completion script", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run_tavrix({.args = c.args});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.exact) {
      EXPECT_EQ(r.out, c.expected);
    } else {
      EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
  }
}

TEST(CommandLine, UsageErrorsExitWith2AndPrintOnlyOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  // These all count as usage errors: ports outside 0..65535 and non-numbers, wrong argument
  // counts, unknown commands and flags, a shell written Bash, and for app the env values 1 and
  // TRUE of TAVRIX_USB_DEMO and yes of TAVRIX_USB_DEV.
  const Case cases[] = {
      {{"app", "--port", "70000"}, {}},
      {{"app", "--port", "-1"}, {}},
      {{"health", "--port", "abc"}, {}},
      {{"mount", "laptop:2e8a:0003"}, {}},
      {{"mount", "a", "b", "c"}, {}},
      {{"unmount"}, {}},
      {{"completions", "Bash"}, {}},
      {{"completions"}, {}},
      {{"frobnicate"}, {}},
      {{"list", "--bogus"}, {}},
      {{"list", "-d"}, {}},
      {{"app", "--demo=false"}, {}},
      {{"help", "nosuch"}, {}},
      {{"app", "--no-tab"}, {{"TAVRIX_USB_DEMO", "1"}}},
      {{"app", "--no-tab"}, {{"TAVRIX_USB_DEMO", "TRUE"}}},
      {{"app", "--no-tab"}, {{"TAVRIX_USB_DEV", "yes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run_tavrix({.args = c.args, .env = c.env});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// list still reports demo false although TAVRIX_USB_DEMO is true and TAVRIX_USB_DEV holds junk, so
// these variables are read for app alone. PATH points at a directory that does not exist, so no
// program is found through it.
TEST(CommandLine, EnvironmentFlagsApplyToAppOnly) {
  RunResult r = run_tavrix({.args = {"list"},
                            .env = {{"TAVRIX_USB_DEMO", "true"}, {"TAVRIX_USB_DEV", "junk"}, {"PATH", "/nonexistent"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"demo\": false"), std::string::npos);
}

// Status 1 rather than 2 shows that port 0 passed parsing and that the failure came from the
// health handler.
TEST(CommandLine, PortZeroIsAcceptedByTheParser) {
  RunResult r = run_tavrix({.args = {"health", "--port", "0"}});
  EXPECT_EQ(r.status, 1);  // reaches the handler, which fails
  EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u);
}

TEST(ConsoleLines, ErrorTagIsStyledOnlyOnATerminal) {
  // Both runs ask port 1 for health and are asserted to fail with status 1, so each prints one
  // ERROR: line to compare.
  RunResult piped = run_tavrix({.args = {"health", "--port", "1"}});
  RunResult tty = run_tavrix({.args = {"health", "--port", "1"}, .stderr_tty = true});
  ASSERT_EQ(piped.status, 1);
  ASSERT_EQ(tty.status, 1);
  ASSERT_EQ(piped.err.rfind("ERROR: ", 0), 0u);
  // Dropping the 7 characters of "ERROR: " leaves the message. It must follow the terminal run's
  // styled tag byte for byte, hold no escape byte and end in a newline.
  const std::string message = piped.err.substr(7);
  EXPECT_EQ(tty.err, "\x1b[31m\x1b[1mERROR:\x1b[0m " + message);
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  EXPECT_EQ(message.back(), '\n');
}

TEST(ConsoleLines, EscapeCodesOfAFailureTextAreKeptOnlyOnATerminal) {
  // A HOME as the user set it, under a file, so that install fails naming it.
  TempDir dir;
  const std::string home = dir.write("file", "").string() + "/\x1b[1mx\x1b[0m";
  RunResult piped = run_tavrix({.args = {"install"}, .env = {{"HOME", home}}});
  RunResult tty = run_tavrix({.args = {"install"}, .env = {{"HOME", home}}, .stderr_tty = true});
  ASSERT_EQ(piped.status, 1);
  ASSERT_EQ(tty.status, 1);
  const std::string rest = "/.claude/skills/tavrix-usb: Not a directory (os error 20)\n";
  // Piped, the escape sequences in the HOME path are dropped, leaving file/x. On a terminal the
  // path is printed as it was set, escapes included.
  EXPECT_EQ(piped.err, "ERROR: create " + (dir.path() / "file").string() + "/x" + rest);
  EXPECT_EQ(tty.err, "\x1b[31m\x1b[1mERROR:\x1b[0m create " + home + rest);
}

}  // namespace
}  // namespace tavrix::test
