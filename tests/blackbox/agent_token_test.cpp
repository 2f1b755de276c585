// `tavrix-usb agent-token HOST_ID`: a host's own token made from the
// dashboard's secret, and that token at work: it reports its own host and
// no other.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrix::test {
namespace {

// HMAC-SHA256 keyed with kAgentToken over "laptop", as
// `openssl dgst -sha256 -hmac` gives it.
constexpr const char* kLaptopToken = "3ada82f6c15f716f8efe7941743ad1b0b1fe7ecd1c84eaa3f052a54d5f55d090";

RunResult agent_token(const std::vector<std::string>& args, std::optional<std::string> secret) {
  std::vector<std::string> words = {"agent-token"};
  words.insert(words.end(), args.begin(), args.end());
  return run_tavrix({.args = words, .env = {{"TAVRIX_USB_AGENT_TOKEN", std::move(secret)}}});
}

TEST(AgentToken, PrintsTheHostsOwnToken) {
  RunResult r = agent_token({"laptop"}, kAgentToken);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kLaptopToken) + "\n");
  EXPECT_EQ(r.err, "");
  // Another host's is another token, of the same form.
  RunResult pi = agent_token({"workcell-rpi-001"}, kAgentToken);
  EXPECT_EQ(pi.status, 0);
  EXPECT_EQ(pi.out.size(), 65u);
  EXPECT_NE(pi.out, r.out);
}

TEST(AgentToken, RefusesAnUnfitSecretOrAHostThatDoesNotReport) {
  const std::string hosts = "laptop, laptop-wsl2, azure-vm, azure-wsl2, workcell-rpi-001";
  const std::string make_one = " (make one with: openssl rand -hex 24)\n";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> secret;
    int status;
    std::string err;  // exact for status 1; the first line for usage errors
  } cases[] = {
      {{"laptop"}, std::nullopt, 1,
       "ERROR: TAVRIX_USB_AGENT_TOKEN is not set: a host's token is made from the secret the dashboard is started "
       "with, which that variable holds\n"},
      {{"laptop"}, "fifteen-chars!!", 1,
       "ERROR: TAVRIX_USB_AGENT_TOKEN: 15 characters, at least 16 are needed" + make_one},
      {{"laptop"}, "0123456789 abcdef0123", 1,
       "ERROR: TAVRIX_USB_AGENT_TOKEN: only visible ASCII characters may be used, no spaces" + make_one},
      {{}, kAgentToken, 2, "HOST_ID is required"},
      {{"this-container"}, kAgentToken, 2,
       "HOST_ID: this-container is scanned by the dashboard itself; an agent reports one of: " + hosts},
      {{"rpi"}, kAgentToken, 2, "HOST_ID: unknown host \"rpi\"; an agent reports one of: " + hosts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.secret.value_or("(unset)"));
    RunResult r = agent_token(c.args, c.secret);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(c.status == 1 ? r.err : r.err.substr(0, r.err.find('\n')), c.err);
  }
}

// The token printed on the dashboard's machine, used by the laptop's agent.
TEST(AgentToken, TheTokenReportsItsOwnHostAndNoOther) {
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}}});
  ASSERT_TRUE(server.ready());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  RunResult made = agent_token({"laptop"}, kAgentToken);
  ASSERT_EQ(made.status, 0);
  const std::string token = made.out.substr(0, made.out.find('\n'));
  TempDir dir;
  const auto listing = dir.write("listing", "Bus 001 Device 004: ID 1a86:7523 QinHeng Electronics CH340 serial\n");
  auto report_as = [&](const std::string& host) {
    return run_tavrix({.args = {"agent", host, "--server", url, "--source", "lsusb", "--once"},
                       .env = {{"PATH", path_with(doubles_dir())},
                               {"TAVRIX_USB_AGENT_TOKEN", token},
                               {"TAVRIX_FAKE_LSUSB", listing.string()}}});
  };
  RunResult own = report_as("laptop");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "OK: reported 1 USB device of laptop to " + url + "\n");
  RunResult other = report_as("laptop-wsl2");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  // The dashboard says whose the token is, and the line passes it on.
  EXPECT_EQ(other.err, "ERROR: the dashboard refused the agent token: the token is laptop's, not laptop-wsl2's\n");
}

}  // namespace
}  // namespace tavrix::test
