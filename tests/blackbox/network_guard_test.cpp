// Who may reach the dashboard from another machine: with the secret set,
// every route but the page, its icon, the health check and the sign-in needs
// the secret or a signed-in session; without one, everything stays as open
// as it always was. A dashboard with a secret speaks TLS too, and takes no
// token in the clear from afar. The other machine is a network namespace of
// the test's.
#include "support/http_client.hpp"
#include "support/other_machine.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
const std::string kBearer = std::string("Authorization: Bearer ") + kSecret;
const std::string kRefusal = R"({"error":"this dashboard needs its token from another machine"})";

std::string host_token(const std::string& host) {
  const RunResult made = run_tavrix({.args = {"agent-token", host}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  std::string token = made.out;
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

Json laptop_report() {
  return {{"host_id", "laptop"},
          {"interval_ms", 60000},
          {"executes", false},
          {"devices", Json::array({{{"vid", 0x2E8A},
                                    {"pid", 3},
                                    {"name", "RP2 Boot"},
                                    {"serial", "E660C0D1C7332A28"},
                                    {"class", "USB device"},
                                    {"bus_id", "2-4"},
                                    {"mounted_on", "laptop-wsl2"},
                                    {"attached", true}}})}};
}

class NetworkGuard : public testing::Test {
 protected:
  void SetUp() override {
    if (!other_.ok()) GTEST_SKIP() << "no network namespace could be made here (needs root and ip)";
  }
  OtherMachine other_;
};

struct Route {
  const char* method;
  const char* target;
  const char* body;
};

// Every route another machine must not reach without the secret.
const Route kGuarded[] = {
    {"GET", "/state", ""},
    {"GET", "/agents", ""},
    {"GET", "/routes", ""},
    {"GET", "/log", ""},
    {"GET", "/log?entry_id=1", ""},
    {"GET", "/captures/c1-1.pcap", ""},
    {"GET", "/console", ""},
    {"POST", "/console", R"({"level":"log","msg":"from afar","ts":1})"},
    {"POST", "/eval", R"({"code":"1+1"})"},
    {"GET", "/eval/pending", ""},
    {"POST", "/refresh", ""},
    {"POST", "/mount", R"({"device_id":"laptop:2e8a:0003","target_id":"this-container"})"},
    {"POST", "/unmount", R"({"device_id":"laptop:2e8a:0003"})"},
    {"POST", "/reset", R"({"device_id":"laptop:2e8a:0003"})"},
    {"POST", "/test", R"({"device_id":"laptop:2e8a:0003"})"},
    {"POST", "/class-override", R"({"device_id":"laptop:2e8a:0003"})"},
    {"POST", "/sniff", R"({"device_id":"laptop:2e8a:0003"})"},
    {"DELETE", "/routes?device_id=laptop:2e8a:0003", ""},
    {"POST", "/shutdown", ""},
};

TEST_F(NetworkGuard, EveryGuardedRouteNeedsTheSecretFromAnotherMachine) {
  Server server({.args = {"--dev"}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready()) << server.err();
  const int port = server.port();
  other_.tls = true;
  // The laptop's agent reports from the other machine with its own token.
  const std::string laptop = "Authorization: Bearer " + host_token("laptop");
  HttpReply reported = other_.request(port, "POST", "/agents/report", laptop_report().dump(), {laptop});
  ASSERT_EQ(reported.status, 200) << reported.body;
  const std::size_t logged = Json::parse(request(port, "GET", "/state").body)["actions"].size();
  const std::string pending = request(port, "GET", "/eval/pending").body;

  for (const Route& r : kGuarded) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    HttpReply bare = other_.request(port, r.method, r.target, r.body);
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.body, kRefusal);
    EXPECT_EQ(bare.header("WWW-Authenticate"), R"(Bearer realm="tavrix-usb")");
    HttpReply wrong = other_.request(port, r.method, r.target, r.body, {"Authorization: Bearer not-the-secret-at-all"});
    EXPECT_EQ(wrong.status, 401);
    HttpReply hosts = other_.request(port, r.method, r.target, r.body, {laptop});
    EXPECT_EQ(hosts.status, 403);
    EXPECT_EQ(hosts.body, R"x({"error":"this needs the dashboard's secret (not a host's token)"})x");
  }
  // Nothing happened: no console line, no evaluation, no entry, no shutdown.
  EXPECT_EQ(request(port, "GET", "/console").body, R"({"messages":[]})");
  EXPECT_EQ(request(port, "GET", "/eval/pending").body, pending);
  EXPECT_EQ(Json::parse(request(port, "GET", "/state").body)["actions"].size(), logged);
  EXPECT_FALSE(server.wait_exit(100).has_value());

  // The page, its icon and the health check load anywhere, so the page can
  // ask for the token.
  for (const char* open : {"/", "/index.html", "/favicon.svg", "/health"}) {
    SCOPED_TRACE(open);
    EXPECT_EQ(other_.request(port, "GET", open).status, 200);
  }

  // With the secret every route is answered; shutdown last.
  for (const Route& r : kGuarded) {
    SCOPED_TRACE(std::string(r.method) + " secret " + r.target);
    HttpReply answered = other_.request(port, r.method, r.target, r.body, {kBearer});
    EXPECT_NE(answered.status, 0);
    EXPECT_NE(answered.status, 401);
    EXPECT_NE(answered.status, 403) << answered.body;
  }
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(NetworkGuard, ADashboardWithoutASecretStaysOpen) {
  Server server({.args = {"--demo"}});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(other_.request(server.port(), "GET", "/state").status, 200);
  HttpReply mounted = other_.request(server.port(), "POST", "/mount",
                                     R"({"device_id":"laptop:2e8a:0003","target_id":"laptop-wsl2"})");
  EXPECT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_EQ(other_.request(server.port(), "POST", "/console", "{}").status, 200);

  // Without a secret, a dashboard that carries out its own steps still keeps
  // device actions to this machine; reading stays open.
  Server executing({.args = {"--execute"}});
  ASSERT_TRUE(executing.ready());
  HttpReply refused = other_.request(executing.port(), "POST", "/unmount", R"({"device_id":"laptop:2e8a:0003"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"device actions from another machine need the agent token while agents carry them out"})");
  EXPECT_EQ(other_.request(executing.port(), "GET", "/state").status, 200);
}

TEST_F(NetworkGuard, ASignedInBrowserReachesTheDashboardUntilItSignsOut) {
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  other_.tls = true;
  const auto sign_in = [&](const std::string& token) {
    return other_.request(port, "POST", "/session", Json{{"token", token}}.dump(),
                          {"Content-Type: application/json"});
  };

  // A wrong token costs a second.
  const auto asked = std::chrono::steady_clock::now();
  HttpReply wrong = sign_in("not-the-secret-at-all");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("Set-Cookie"), "");
  EXPECT_EQ(sign_in(host_token("laptop")).status, 401) << "a host's token opens no session";

  HttpReply opened = sign_in(kSecret);
  ASSERT_EQ(opened.status, 204);
  const std::string cookie = opened.header("Set-Cookie");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      cookie, parts,
      std::regex("tavrix_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=43200; Secure")))
      << cookie;
  const std::string session = "Cookie: tavrix_session=" + parts[1].str();
  EXPECT_EQ(other_.request(port, "GET", "/session", "", {session}).body, R"({"signed_in":true})");
  EXPECT_EQ(other_.request(port, "GET", "/session").body, R"({"signed_in":false})");
  HttpReply state = other_.request(port, "GET", "/state", "", {session});
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body.find(kSecret), std::string::npos) << "the secret never reaches the page";
  EXPECT_EQ(other_.request(port, "POST", "/console", "{}", {session}).status, 200);
  EXPECT_EQ(other_.request(port, "GET", "/state", "", {"Cookie: tavrix_session=" + std::string(64, 'a')}).status, 401);

  HttpReply closed = other_.request(port, "DELETE", "/session", "", {session});
  EXPECT_EQ(closed.status, 204);
  EXPECT_EQ(closed.header("Set-Cookie"), "tavrix_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0; Secure");
  EXPECT_EQ(other_.request(port, "GET", "/state", "", {session}).status, 401);
  EXPECT_EQ(other_.request(port, "GET", "/session", "", {session}).body, R"({"signed_in":false})");
}

TEST_F(NetworkGuard, AnAddressThatKeepsGuessingIsHeldOffForItsMinute) {
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  other_.tls = true;
  const std::string body = Json{{"token", "not-the-secret-at-all"}}.dump();
  std::vector<std::future<HttpReply>> guesses;
  for (int i = 0; i < 10; ++i) {
    guesses.push_back(
        std::async(std::launch::async, [&] { return other_.request(port, "POST", "/session", body); }));
  }
  for (auto& guess : guesses) EXPECT_EQ(guess.get().status, 401);
  // Even the right token waits out the minute now, and says so at once.
  const auto asked = std::chrono::steady_clock::now();
  HttpReply held = other_.request(port, "POST", "/session", Json{{"token", kSecret}}.dump());
  EXPECT_EQ(held.status, 429);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
  EXPECT_TRUE(held.body.starts_with(R"({"error":"too many wrong tokens from this address; try again in )")) << held.body;
  // This machine is another address: it signs in.
  EXPECT_EQ(request(port, "POST", "/session", Json{{"token", kSecret}}.dump()).status, 204);
}

TEST_F(NetworkGuard, NoTokenCrossesTheNetworkInTheClear) {
  Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kSecret}}});
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string laptop = "Authorization: Bearer " + host_token("laptop");
  const std::string kClear = R"({"error":"use https://: a token must not cross the network in the clear"})";
  const struct {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
    std::vector<std::string> headers;
  } cases[] = {
      {"the secret", "GET", "/state", "", {kBearer}},
      {"the secret to shut down", "POST", "/shutdown", "", {kBearer}},
      {"a wrong token", "GET", "/state", "", {"Authorization: Bearer not-the-secret-at-all"}},
      {"a host's token", "POST", "/agents/report", laptop_report().dump(), {laptop}},
      {"any other scheme", "GET", "/routes", "", {"Authorization: Basic dXNlcjpwYXNz"}},
      {"a sign-in", "POST", "/session", Json{{"token", kSecret}}.dump(), {"Content-Type: application/json"}},
      {"a wrong sign-in", "POST", "/session", Json{{"token", "guess"}}.dump(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply clear = other_.request(port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(clear.status, 403);
    EXPECT_EQ(clear.body, kClear);
    EXPECT_EQ(clear.header("Set-Cookie"), "");
  }
  EXPECT_FALSE(server.wait_exit(100).has_value()) << "the secret in the clear shut nothing down";

  // Without a token a plain request is answered as before, and loopback
  // keeps plain HTTP with any token.
  EXPECT_EQ(other_.request(port, "GET", "/health").status, 200);
  EXPECT_EQ(other_.request(port, "GET", "/state").body, kRefusal);
  EXPECT_EQ(request(port, "GET", "/state", "", {kBearer}).status, 200);
  EXPECT_EQ(request(port, "POST", "/session", Json{{"token", kSecret}}.dump()).header("Set-Cookie").find("Secure"),
            std::string::npos);
  other_.tls = true;
  EXPECT_EQ(other_.request(port, "GET", "/state", "", {kBearer}).status, 200);
}

}  // namespace
}  // namespace tavrix::test
