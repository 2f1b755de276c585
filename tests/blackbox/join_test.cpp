// A machine joins the mesh: invite on the dashboard's machine, join on the
// host with the token on standard input, and the agent's settings file.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <regex>
#include <string>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;

// The dashboard's secret in these tests; token_of derives each host's token from it through
// agent-token.
constexpr const char* kSecret = "3ce85fe1d375e9b50add0893fdc5138d7391785c";
constexpr const char* kHost = "workcell-rpi-001";

std::string token_of(const std::string& host) {
  RunResult r = run_tavrix({.args = {"agent-token", host}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first line of stdout is the token; with no newline, the whole output is taken.
  return r.out.substr(0, r.out.find('\n'));
}

// The key pin a dashboard's start line names.
std::string started_pin(const Server& server) {
  std::smatch found;
  const std::string out = server.out();
  // Unlike doctor_test's version, no newline is required after the pin.
  if (!std::regex_search(out, found, std::regex("key pin (sha256//[A-Za-z0-9+/=]{44})"))) return "";
  return found[1].str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // Masks to the permission, setuid, setgid and sticky bits; 0 when stat fails, so a missing file
  // never matches 0600.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class Joining : public testing::Test {
 protected:
  void SetUp() override {
    // server_ is started when the fixture is built; a dashboard that never became ready or printed
    // no pin ends the test here.
    ASSERT_TRUE(server_.ready());
    pin_ = started_pin(server_);
    ASSERT_FALSE(pin_.empty()) << server_.out();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  fs::path settings() const { return home_.path() / ".config" / "tavrix-usb" / (std::string("agent-") + kHost + ".env"); }

  // join run as a user on the host would: the token on standard input, no
  // token in the environment, the stand-in tools first on PATH.
  RunResult join(std::vector<std::string> args, const std::string& input, const std::string& path_first = "") {
    std::vector<std::string> words{"join"};
    words.insert(words.end(), args.begin(), args.end());
    // TAVRIX_USB_AGENT_TOKEN is taken out of the environment, so the token can come only from
    // standard input. path_first goes before doubles_dir(), so a test's own systemctl shadows the
    // one in doubles_dir().
    return run_tavrix({.args = words,
                       .env = {{"HOME", home_.path().string()},
                               {"TAVRIX_USB_AGENT_TOKEN", std::nullopt},
                               {"PATH", path_with(path_first.empty() ? doubles_dir() : path_first + ":" + doubles_dir())}},
                       .input = input});
  }

  // TLS, because args has no --demo, and it holds the secret, so it accepts agent tokens.
  Server server_{{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}}};
  TempDir home_;
  std::string pin_;
};

TEST_F(Joining, InvitePrintsTheTokenAndTheJoinCommandWithThePin) {
  // XDG_STATE_HOME points at the running server's state folder; the expected output carries that
  // server's pin.
  const std::string state = (server_.dir().path() / "state").string();
  RunResult given = run_tavrix({.args = {"invite", kHost, "--server", url()},
                                .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}, {"XDG_STATE_HOME", state}}});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "OK: the token of " + std::string(kHost) + ": " + token_of(kHost) + "\nOn " + kHost +
                           ", run this and paste the token when it asks:\n  tavrix-usb join " + url() + " " + kHost +
                           " --pin " + pin_ + "\n");

  // Without an address: this machine's name on the usual port. The secret
  // may come from the dashboard's own settings file instead of the variable.
  TempDir home;
  // No variable is set: the secret is read from this settings file, and TAVRIX_USB_DEMO=false is
  // written next to it.
  home.write(".config/tavrix-usb/environment", std::string("TAVRIX_USB_DEMO=false\nTAVRIX_USB_AGENT_TOKEN=") + kSecret + "\n");
  std::array<char, 256> name{};
  // One byte is held back, so the zero-filled array stays terminated even if the name fills the
  // rest.
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  RunResult named = run_tavrix({.args = {"invite", kHost},
                                .env = {{"TAVRIX_USB_AGENT_TOKEN", std::nullopt},
                                        {"HOME", home.path().string()},
                                        {"XDG_STATE_HOME", state}}});
  EXPECT_EQ(named.status, 0) << named.err;
  // With no --server, the address is this machine's name on port 8896.
  EXPECT_NE(named.out.find("  tavrix-usb join https://" + std::string(name.data()) + ":8896 " + kHost + " --pin " +
                           pin_ + "\n"),
            std::string::npos)
      << named.out;

  RunResult none = run_tavrix({.args = {"invite", kHost},
                               .env = {{"TAVRIX_USB_AGENT_TOKEN", std::nullopt}, {"HOME", home_.path().string()}}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("ERROR: TAVRIX_USB_AGENT_TOKEN is not set")) << none.err;
}

TEST_F(Joining, JoinReportsOnceAndWritesThePrivateSettingsFile) {
  const std::string token = token_of(kHost);
  for (const bool execute : {false, true}) {
    SCOPED_TRACE(execute ? "--execute" : "without --execute");
    // Each round starts with no settings folder, so the file and its modes are created by this
    // join.
    fs::remove_all(home_.path() / ".config");
    std::vector<std::string> args{url(), kHost, "--pin", pin_};
    if (execute) args.push_back("--execute");
    RunResult r = join(args, token + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OK: " + std::string(kHost) + " joined the dashboard at " + url() +
                         "; its agent's settings are in " + settings().string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("  systemctl --user enable --now tavrix-usb-agent@" + std::string(kHost) + "\n"))
        << r.out;
    // The token goes only into the file, never to stdout.
    EXPECT_EQ(r.out.find(token), std::string::npos) << "the token is never printed";
    // The file holds the token, the address and the pin, and TAVRIX_USB_EXECUTE=true only when
    // --execute is given.
    EXPECT_EQ(read_file(settings()), "TAVRIX_USB_AGENT_TOKEN=" + token + "\nTAVRIX_USB_SERVER=" + url() +
                                         "\nTAVRIX_USB_SERVER_PIN=" + pin_ + "\n" +
                                         (execute ? "TAVRIX_USB_EXECUTE=true\n" : ""));
    // The file is private to its owner (0600) and so is its folder (0700).
    EXPECT_EQ(mode_of(settings()), 0600u);
    EXPECT_EQ(mode_of(settings().parent_path()), 0700u);
  }
  // The one report made the host known to the dashboard.
  HttpReply agents = request(server_.port(), "GET", "/agents");
  EXPECT_NE(agents.body.find(kHost), std::string::npos) << agents.body;
}

TEST_F(Joining, ARefusedJoinSaysWhyAndWritesNothing) {
  const std::string wrong_pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string nowhere = "https://127.0.0.1:1";
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string error;  // what the ERROR line holds
  } cases[] = {
      {{url(), kHost, "--pin", pin_}, token_of("laptop") + "\n",
       "the dashboard refused the agent token: the token is laptop's, not workcell-rpi-001's"},
      {{url(), kHost, "--pin", pin_}, "0123456789abcdef0123456789abcdef\n", "the dashboard refused the agent token"},
      {{nowhere, kHost, "--pin", pin_}, token_of(kHost) + "\n", "could not reach the dashboard at " + nowhere},
      {{url(), kHost, "--pin", wrong_pin}, token_of(kHost) + "\n", "not the pinned " + wrong_pin},
      {{url(), kHost, "--pin", pin_}, "", "no token on standard input"},
      {{url(), kHost, "--pin", pin_}, "short\n", "the token: 5 characters, at least 16 are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RunResult r = join(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    // Finding the first "ERROR: " at the same place as the last proves there is exactly one ERROR
    // line.
    const std::size_t last = r.err.rfind("ERROR: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error, last), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: "), last) << "one ERROR line";
    EXPECT_FALSE(fs::exists(settings()));
  }
}

TEST_F(Joining, EnableStartsTheAgentsUserService) {
  // A systemctl that writes down what it was asked.
  TempDir tools;
  // The script appends its arguments to a file named asked in its own folder.
  tools.write("systemctl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/asked\"\n", true);
  RunResult r = join({url(), kHost, "--pin", pin_, "--enable"}, token_of(kHost) + "\n", tools.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(tools.path() / "asked"), "--user enable --now tavrix-usb-agent@workcell-rpi-001\n");
  EXPECT_TRUE(r.out.ends_with("OK: the agent of workcell-rpi-001 runs, and starts at every login (systemctl --user "
                              "enable --now tavrix-usb-agent@workcell-rpi-001)\n"))
      << r.out;

  // A systemctl that fails leaves the settings (the join itself worked) and says so.
  tools.write("systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n", true);
  RunResult failed = join({url(), kHost, "--pin", pin_, "--enable"}, token_of(kHost) + "\n", tools.path().string());
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.ends_with("ERROR: systemctl --user enable --now tavrix-usb-agent@workcell-rpi-001: exit "
                                   "status 1: Failed to connect to bus: No medium found\n"))
      << failed.err;
  // The settings file stays, because the join itself succeeded before systemctl was asked.
  EXPECT_TRUE(fs::exists(settings()));
}

TEST_F(Joining, TheAgentTakesItsSettingsFromTheEnvironmentAndTheCommandLineWins) {
  const std::string token = token_of(kHost);
  // These variables stand for what a settings file sets, with lsusb chosen as the source.
  const std::map<std::string, std::optional<std::string>> from_file{{"TAVRIX_USB_AGENT_TOKEN", token},
                                                                   {"TAVRIX_USB_SERVER", url()},
                                                                   {"TAVRIX_USB_SERVER_PIN", pin_},
                                                                   {"TAVRIX_USB_SOURCE", "lsusb"},
                                                                   {"PATH", path_with(doubles_dir())}};
  // The stand-in lsusb notes each scan: only the lsusb source runs it.
  TempDir scans;
  const std::string ran = (scans.path() / "ran").string();
  const struct {
    std::vector<std::string> args;
    bool lsusb;        // the scan went through lsusb
    std::string said;  // in the OK line; empty: the report went nowhere
  } cases[] = {
      {{"agent", kHost, "--once"}, true, "to " + url()},
      {{"agent", kHost, "--once", "--source", "udev"}, false, "to " + url()},
      {{"agent", kHost, "--once", "--server", "https://127.0.0.1:1"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Removed before each case, so its existence reflects this run alone.
    std::filesystem::remove(ran);
    auto env = from_file;
    env["TAVRIX_FAKE_LSUSB_LOG"] = ran;
    RunResult r = run_tavrix({.args = c.args, .env = env});
    EXPECT_EQ(std::filesystem::exists(ran), c.lsusb);
    // An unreachable --server given on the command line replaces the address from the environment;
    // the scan still ran first, because lsusb is expected to have run in this case too.
    if (c.said.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("could not reach the dashboard at https://127.0.0.1:1"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  // A settings file's TAVRIX_USB_EXECUTE is held to true or false.
  auto odd = from_file;
  // A value outside true and false is refused with status 2, and the error names both the option
  // and the variable it came from.
  odd["TAVRIX_USB_EXECUTE"] = "yes";
  RunResult r = run_tavrix({.args = {"agent", kHost}, .env = odd});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value 'yes' for --execute from TAVRIX_USB_EXECUTE"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrix::test
