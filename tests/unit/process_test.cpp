#include "platform/child.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavrix::platform {
namespace {

TEST(RunProgram, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_program("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(RunProgram, ArgumentsAreSeparateWordsAndStdinIsEmpty) {
  auto r = run_program("sh", {"-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "$HOME", ";", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$HOME|;||");
  EXPECT_TRUE(r->success());
}

TEST(StartChild, InputIsStandardInputFollowedByEndOfFile) {
  const struct {
    std::string input;
    std::string out;  // what `cat` echoed, or the failure to start
  } cases[] = {
      {"usbhid", "usbhid"},  // no newline added
      {"", ""},              // /dev/null
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), "standard input of 4097 bytes is more than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    boost::asio::io_context io;
    std::string out = "no answer";
    start_child(
        io, "cat", {},
        [&](std::expected<ProcessResult, std::string> r) {
          out = r ? r->out + (r->success() ? "" : " (failed)") : r.error();
        },
        Stderr::capture, {}, c.input);
    io.run();
    EXPECT_EQ(out, c.out);
  }
}

TEST(RunProgram, ChattyChildOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto r = run_program("sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                                    "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 2000u * 41);
  EXPECT_EQ(r->err.size(), 2000u * 41);
}

TEST(RunProgram, SignalledChildCountsAsFailure) {
  auto r = run_program("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success());
}

TEST(RunProgram, MissingProgramReportsTheOsError) {
  auto r = run_program("tavrix-no-such-program-anywhere", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Text, Utf8CheckFindsFaultsBetweenAndAfterAsciiRuns) {
  const std::string ascii8 = "abcdefgh";
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {ascii8 + ascii8 + "x", true},
      {ascii8 + "caf\xc3\xa9" + ascii8 + "\xf0\x9f\x94\x8c", true},
      {ascii8 + "\xff" + ascii8, false},               // not a lead byte
      {ascii8 + ascii8 + "\xc3", false},                // cut short at the end
      {ascii8 + "\xc3(" + ascii8, false},               // a continuation byte missing
      {"\xc0\xaf" + ascii8, false},                     // overlong
      {ascii8 + "\xed\xa0\x80", false},                 // a surrogate
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {std::string("nul\0in the middle of eight", 27), true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
  }
}

TEST(Text, LossyDecodingReplacesInvalidSequences) {
  EXPECT_EQ(decode_utf8_lossy("ok \xe2\x86\x92"), "ok \xe2\x86\x92");
  EXPECT_EQ(decode_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy("\xc3\x28\xa0\xa1\xf0\x28\x8c\x28")));
  EXPECT_EQ(decode_utf8_lossy(std::string("nul\0byte", 8)), std::string("nul\0byte", 8));
}

}  // namespace
}  // namespace tavrix::platform

namespace tavrix::platform {
namespace {

TEST(RunProgram, DiscardedStderrNeverBlocksTheChild) {
  auto r = run_program("sh", {"-c", "head -c 1000000 /dev/zero >&2; printf done"}, Stderr::discard);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "done");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->success());
}

}  // namespace
}  // namespace tavrix::platform

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

// True once `pid` has ended: gone, or a zombie left for someone else to reap.
bool ended(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  return stat.find(") Z") != std::string::npos;
}

// Reads the pid a script wrote to a file.
int read_pid(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  int pid = 0;
  if (f == nullptr || std::fscanf(f, "%d", &pid) != 1) pid = 0;
  if (f != nullptr) std::fclose(f);
  return pid;
}

TEST(RunProgram, LimitsStopTheWholeGroupAtOnce) {
  const RunLimits small{.time = 300ms, .output = 64 * 1024};
  struct Case {
    const char* script;
    Stopped stopped;
    const char* reason;
  };
  // Each script first prints the pid of a child of its own, which must die too.
  const Case cases[] = {
      {"sleep 30 & echo $! >&3; wait", Stopped::time_limit, "did not finish within 300 ms"},
      {"sleep 30 & echo $! >&3; yes", Stopped::stdout_limit, "printed more than 64 KiB on standard output"},
      {"sleep 30 & echo $! >&3; yes >&2", Stopped::stderr_limit, "printed more than 64 KiB on standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The child's pid comes through a file: the captured output of a stopped run is dropped.
    char path[] = "/tmp/tavrix-pid-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string script = std::string("exec 3>>") + path + "; " + c.script;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_program("sh", {"-c", script}, Stderr::capture, small);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stopped, c.stopped);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(stop_reason(*r, small), c.reason);
    const int grandchild = read_pid(path);
    ::unlink(path);
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ended(grandchild);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << grandchild;
  }
}

TEST(RunProgram, TheRunEndsWhenTheProgramExitsAndWhatItLeftBehindLivesOn) {
  // The script exits at once, but the process it started (a daemon, say)
  // holds its output open for longer than the time limit.
  const RunLimits small{.time = 300ms, .output = 64 * 1024};
  char path[] = "/tmp/tavrix-pid-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string script =
      std::string("exec 3>>") + path + "; printf listing; printf warn >&2; sleep 2 & echo $! >&3; exit 3";
  const auto start = std::chrono::steady_clock::now();
  auto r = run_program("sh", {"-c", script}, Stderr::capture, small);
  // Well before the left-behind sleep ends: the run ended with the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stopped, Stopped::no);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "listing");
  EXPECT_EQ(r->err, "warn");
  const int left_behind = read_pid(path);
  ::unlink(path);
  ASSERT_GT(left_behind, 0);
  // Neither the time limit passing nor a stop of every running child touches
  // it: its group's leader was reaped, so that group is no longer ours to signal.
  stop_running_children();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(ended(left_behind));
  ::kill(left_behind, SIGKILL);
}

TEST(RunProgram, OnlyTheStandardDescriptorsReachTheChild) {
  // One this process holds without close-on-exec, as an inherited one would be.
  const int inherited = ::dup(STDERR_FILENO);
  ASSERT_GT(inherited, 2);
  auto r = run_program("sh", {"-c", "ls /proc/$$/fd"});
  ::close(inherited);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(RunProgram, AWithheldVariableReachesNoChild) {
  ::setenv("TAVRIX_TEST_WITHHELD", "secret", 1);
  ::setenv("TAVRIX_TEST_WITHHELD_NOT", "kept", 1);  // a longer name is another variable
  ::setenv("TAVRIX_TEST_WITHHEL", "kept too", 1);
  withhold_from_children("TAVRIX_TEST_WITHHELD");
  auto r = run_program("sh", {"-c", "env | grep '^TAVRIX_TEST_' | LC_ALL=C sort"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "TAVRIX_TEST_WITHHEL=kept too\nTAVRIX_TEST_WITHHELD_NOT=kept\n");
  // This process keeps it.
  EXPECT_STREQ(std::getenv("TAVRIX_TEST_WITHHELD"), "secret");
}

TEST(RunProgram, AChildThatClosesItsOutputEarlyIsStillWaitedFor) {
  auto r = run_program("sh", {"-c", "printf early; exec >&- 2>&-; sleep 0.3; exit 4"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "early");
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stopped, Stopped::no);
}

TEST(RunProgram, OutputUpToTheLimitIsKept) {
  const RunLimits limits{.time = 10s, .output = 1000};
  auto r = run_program("sh", {"-c", "head -c 1000 /dev/zero"}, Stderr::capture, limits);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(stop_reason(*r, limits), "");
}

}  // namespace
}  // namespace tavrix::platform
