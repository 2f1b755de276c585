/*
 * Checks two agent helpers: resolve_source, which turns a source setting and a host name into a
 * SourceKind, and program_output, which turns one run of a program, or its failure to start, into
 * either the program's standard output or a one-line reason that names the program.
 */
#include "agent/sources.hpp"

#include <gtest/gtest.h>

namespace tavrix::agent {
namespace {

using platform::ProcessResult;
using platform::Stopped;

// Under "auto" the host decides the source: laptop and azure-vm read through usbipd, and the three
// other hosts listed read through udev; a named source comes back as given, whatever the host.
TEST(AgentSources, AutoReadsWindowsHostsThroughUsbipd) {
  EXPECT_EQ(resolve_source("auto", "laptop"), SourceKind::usbipd);
  EXPECT_EQ(resolve_source("auto", "azure-vm"), SourceKind::usbipd);
  for (const char* host : {"laptop-wsl2", "azure-wsl2", "workcell-rpi-001"}) {
    EXPECT_EQ(resolve_source("auto", host), SourceKind::udev) << host;
  }
  EXPECT_EQ(resolve_source("lsusb", "laptop"), SourceKind::lsusb);
  EXPECT_EQ(resolve_source("udev", "laptop"), SourceKind::udev);
  EXPECT_EQ(resolve_source("usbipd", "azure-vm"), SourceKind::usbipd);
}

// Output passes through, with an invalid byte replaced by U+FFFD. A failure quotes only the first
// non-blank stderr line, trimmed, with its controls escaped and cut before a multibyte character
// rather than through it. Exit code -1 means a signal unless a time or output limit stopped the
// run.
TEST(ProgramOutput, ARunThatGaveNothingUsableSaysWhy) {
  const struct {
    std::expected<ProcessResult, std::string> run;
    std::expected<std::string, std::string> output;
  } cases[] = {
      {ProcessResult{.exit_code = 0, .out = "Bus 001 Device 002: ID 2e8a:0003 x\n"},
       "Bus 001 Device 002: ID 2e8a:0003 x\n"},
      {ProcessResult{.exit_code = 0, .out = "bad\xff"}, "bad\xef\xbf\xbd"},
      {std::unexpected("No such file or directory (os error 2)"),
       std::unexpected("run usbipd.exe: No such file or directory (os error 2)")},
      {ProcessResult{.exit_code = 1, .err = "\n  usbipd: error: Unrecognized command 'state'.\r\nmore\n"},
       std::unexpected("usbipd.exe failed with status 1: usbipd: error: Unrecognized command 'state'.")},
      // The complaint is quoted on one line, its control characters escaped.
      {ProcessResult{.exit_code = 1, .err = "\x1b]0;owned\x07" "denied\tfor \x1b[31mroot\r\nOK: forged\n"},
       std::unexpected("usbipd.exe failed with status 1: \\x1b]0;owned\\x07denied\\tfor \\x1b[31mroot")},
      {ProcessResult{.exit_code = 1, .err = std::string(299, 'x') + "\xc3\xa9 tail"},
       std::unexpected("usbipd.exe failed with status 1: " + std::string(299, 'x'))},  // not half an é
      {ProcessResult{.exit_code = 3, .err = ""}, std::unexpected("usbipd.exe failed with status 3")},
      {ProcessResult{.exit_code = -1}, std::unexpected("usbipd.exe was ended by a signal")},
      {ProcessResult{.exit_code = -1, .stopped = Stopped::time_limit},
       std::unexpected("usbipd.exe did not finish within 10 s; it was stopped")},
      {ProcessResult{.exit_code = -1, .stopped = Stopped::stdout_limit},
       std::unexpected("usbipd.exe printed more than 16 MiB on standard output; it was stopped")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_output("usbipd.exe", c.run), c.output);
  }
}

}  // namespace
}  // namespace tavrix::agent
