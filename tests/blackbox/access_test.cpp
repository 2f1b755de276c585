// Who may drive the server: requests addressed to a name it does not answer
// to are refused (DNS rebinding), and so are POSTs from another site's page.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

const std::string kMount = R"({"device_id":"laptop:2e8a:0003","target_id":"laptop-wsl2"})";

struct Case {
  std::optional<std::string> host;  // the Host header; none sent when nullopt
  std::optional<std::string> origin;
  const char* method;
  int status;
  std::string error;  // of a refusal
  std::vector<std::string> extra = {};  // further header lines
};

std::string refused_host(const std::string& name) {
  return "host \"" + name + "\" is not allowed; start the server with --allow-host " + name;
}

// One request with exactly these headers; HTTP/1.0 when it carries no Host.
HttpReply send(int port, const Case& c) {
  const bool post = std::string(c.method) == "POST";
  std::string raw = std::string(c.method) + (post ? " /mount" : " /health") + (c.host ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  if (c.host) raw += "Host: " + *c.host + "\r\n";
  if (c.origin) raw += "Origin: " + *c.origin + "\r\n";
  for (const std::string& line : c.extra) raw += line + "\r\n";
  raw += "Connection: close\r\n";
  if (post) raw += "Content-Length: " + std::to_string(kMount.size()) + "\r\n";
  raw += "\r\n" + (post ? kMount : "");
  return send_raw(port, raw);
}

TEST(Access, HostAndOriginChecks) {
  Server server({.args = {"--demo", "--allow-host", "Box.LAN"},
                 .env = {{"VSCODE_PROXY_URI", "https://{{port}}-ws.proxy.example/proxy/"}}});
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string p = std::to_string(port);
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  const std::string machine = name.data();
  const std::string proxy = p + "-ws.proxy.example";
  const std::string cross = "cross-site request refused";

  const Case cases[] = {
      // Names the server answers to: IP literals, localhost names, this
      // machine, the workspace proxy and --allow-host, in any case.
      {"127.0.0.1:" + p, {}, "GET", 200, ""},
      {"LocalHost:" + p, {}, "GET", 200, ""},
      {"dashboard.localhost", {}, "GET", 200, ""},
      {"[::1]:" + p, {}, "GET", 200, ""},
      {"10.1.2.3", {}, "GET", 200, ""},
      {machine, {}, "GET", 200, ""},
      {"box.lan:8896", {}, "GET", 200, ""},
      {proxy, {}, "GET", 200, ""},
      {std::nullopt, {}, "GET", 200, ""},  // an HTTP/1.0 client sends none
      // Anything else, as a page re-pointed by DNS at this machine would send.
      {"attacker.example", {}, "GET", 403, refused_host("attacker.example")},
      {"Attacker.example:" + p, {}, "GET", 403, refused_host("Attacker.example")},
      {"localhost.attacker.example", {}, "GET", 403, refused_host("localhost.attacker.example")},
      {"127.0.0.1.nip.io", {}, "GET", 403, refused_host("127.0.0.1.nip.io")},
      {"[fe80::zz]", {}, "GET", 403, refused_host("[fe80::zz]")},
      // Only letters, digits, hyphens and dots make a name, however it ends.
      {"evil.example/.localhost", {}, "GET", 403, refused_host("evil.example/.localhost")},
      {"evil.example@localhost", {}, "GET", 403, refused_host("evil.example@localhost")},
      {"attacker.example", {}, "POST", 403, refused_host("attacker.example")},
      // POSTs: no Origin (curl, agents), the same origin, a local one on any
      // port, the proxy, an --allow-host name.
      {"127.0.0.1:" + p, {}, "POST", 200, ""},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, "POST", 200, ""},
      {"localhost:" + p, "http://localhost:3000", "POST", 200, ""},
      {"127.0.0.1:" + p, "http://[::1]:3000", "POST", 200, ""},
      {proxy, "https://" + proxy, "POST", 200, ""},
      {"127.0.0.1:" + p, "http://box.lan", "POST", 200, ""},
      {"192.168.1.5:" + p, "http://192.168.1.5:" + p, "POST", 200, ""},
      {machine, "http://" + machine, "POST", 200, ""},
      // Another site's page, or an opaque one.
      {"192.168.1.5:" + p, "http://192.168.1.7:" + p, "POST", 403, cross},
      {"127.0.0.1:" + p, "http://evil.example", "POST", 403, cross},
      {"127.0.0.1:" + p, "http://127.0.0.1:9999", "POST", 200, ""},
      {"127.0.0.1:" + p, "null", "POST", 403, cross},
      {"127.0.0.1:" + p, "not an origin", "POST", 403, cross},
      {machine + ":" + p, "http://" + machine + ":1", "POST", 403, cross},
      {"127.0.0.1:" + p, "http://evil.example/.localhost", "POST", 403, cross},
      {"127.0.0.1:" + p, "http://localhost.evil.example", "POST", 403, cross},
      // A browser sends each of these once; two leave open which one counts.
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, "POST", 403, cross, {"Origin: http://evil.example"}},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, "POST", 403, cross, {"Origin: http://127.0.0.1:" + p}},
      {"127.0.0.1:" + p, {}, "POST", 403, cross, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}},
      {"127.0.0.1:" + p, {}, "POST", 403, cross, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: same-origin"}},
      {"127.0.0.1:" + p, {}, "POST", 200, "", {"Sec-Fetch-Site: same-origin"}},
      // Reading stays open to any origin; the Host still counts.
      {"127.0.0.1:" + p, "http://evil.example", "GET", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + std::string(" Host: ") + c.host.value_or("(none)") + " Origin: " +
                 c.origin.value_or("(none)"));
    const Json before = Json::parse(request(port, "GET", "/state").body);
    HttpReply reply = send(port, c);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(reply.body), Json({{"error", c.error}}));
      // A refused POST changed nothing: no log entry, no new stamp.
      const Json after = Json::parse(request(port, "GET", "/state").body);
      EXPECT_EQ(after["actions"].size(), before["actions"].size());
      EXPECT_EQ(after["state_ts"], before["state_ts"]);
    }
  }
}

TEST(Access, AllowHostTakesHostNamesOnly) {
  for (const char* bad : {"box.lan:8896", "http://box.lan", ""}) {
    SCOPED_TRACE(bad);
    RunResult r = run_tavrix({.args = {"app", "--no-tab", "--allow-host", bad}, .env = {{"PATH", "/nonexistent"}}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tavrix::test
