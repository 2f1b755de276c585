// The dashboard taking agents' reports: switched on by the token variable,
// the token checked before the body, every report checked whole before it
// is kept, and hosts coming online and going offline in the snapshot.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The shared secret every token-enabled server in this file is started with. The per-host tokens
// below are keyed with it, and it is accepted in a report for any host that may report.
constexpr const char* kToken = "5f0c1d2e3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";
// Built once as a complete header line so callers can pass it as is. Sending this line twice in
// one request is still refused (the "twice" case).
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

// Setting TAVRIX_USB_AGENT_TOKEN is what makes POST /agents/report, GET /agents and GET
// /agents/whoami exist at all. Extra args pass through unchanged, e.g. {"--demo"} in the routing
// test.
ServerOptions with_token(std::vector<std::string> args = {}) {
  return {.args = std::move(args), .env = {{"TAVRIX_USB_AGENT_TOKEN", kToken}}};
}

// Builds one device entry with every field a report carries, leaving serial and mounted_on as JSON
// null. bus_id is a Json so callers can give a path string or null, as the padding entries in
// EveryRuleRefusesTheWholeReport do.
Json device(int vid, int pid, const char* name, const Json& bus_id) {
  return {{"vid", vid}, {"pid", pid},       {"name", name},         {"serial", nullptr},
          {"class", "CDC serial"}, {"bus_id", bus_id}, {"mounted_on", nullptr}};
}

// The Pi's agent with two serial adapters behind a hub.
Json pi_report(int interval_ms = 1000) {
  // interval_ms defaults to 1000, the lowest value validation accepts (500 is refused). This keeps
  // the three-interval offline timeout near three seconds.
  return {{"host_id", "workcell-rpi-001"},
          {"interval_ms", interval_ms},
          {"devices", Json::array({device(0x1A86, 0x7523, "CH340 serial", "1-1.2"),
                                   device(0x0403, 0x6001, "FT232R UART", "1-1.3")})}};
}

// Always authenticates with the secret itself, so any refusal a test sees through this helper
// comes from the body, not the token.
HttpReply post_report(int port, const Json& body) {
  return request(port, "POST", "/agents/report", body.dump(), {kBearer});
}

// EXPECT_EQ, not ASSERT, so the test keeps going on a non-200 reply. The parse does not throw
// (third argument false): a bad body yields a discarded value, and every comparison against it
// then fails.
Json get_json(int port, const std::string& target) {
  HttpReply reply = request(port, "GET", target);
  EXPECT_EQ(reply.status, 200) << target;
  return Json::parse(reply.body, nullptr, false);
}

// Keeps the snapshot's own device order, so tests can compare against the order the report listed
// the devices in.
std::vector<std::string> ids_from(const Json& state, const std::string& host) {
  std::vector<std::string> ids;
  for (const Json& d : state["devices"]) {
    if (d["source_id"] == host) ids.push_back(d["id"]);
  }
  return ids;
}

// A host absent from the snapshot's hosts list counts as offline, the same as one listed with
// agent_online false.
bool online(const Json& state, const std::string& host) {
  for (const Json& h : state["hosts"]) {
    if (h["id"] == host) return h["agent_online"];
  }
  return false;
}

// Content-Length and Connection vary with body size and connection handling. Dropping them lets
// the remaining headers be compared whole and in their order.
std::vector<std::pair<std::string, std::string>> own_headers(const HttpReply& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : reply.headers) {
    if (h.first != "Content-Length" && h.first != "Connection") out.push_back(h);
  }
  return out;
}

// GET /agents of a server that has stored no report.
Json no_reports() {
  // One row per host that may report, in the same fixed order the host_id validation error lists
  // them. Index 4 in later tests is therefore workcell-rpi-001. Each row shows zero devices, null
  // interval and last report, and offline; "own" is this-container, which never reports.
  Json agents = Json::array();
  for (const char* host : {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"}) {
    agents.push_back(
        {{"devices", 0}, {"executes", false}, {"host_id", host}, {"interval_ms", nullptr}, {"last_report_ms", nullptr}, {"online", false}});
  }
  return {{"agents", agents}, {"own", {{"executes", false}, {"host_id", "this-container"}}}};
}

TEST(AgentReports, TheTokenSwitchesReportsOnAtStartUp) {
  const std::string mode = "  live mode: real lsusb on this container + registered agents only\n";
  const std::string agents = "  agents: the other hosts may report their devices (token from TAVRIX_USB_AGENT_TOKEN)\n";
  const std::string ready = "  Press ctrl-c or POST /shutdown to stop.\n";
  // Cuts the real TLS line out of stdout because its key pin differs per run. A marker is returned
  // when the line is missing, so the whole-output comparison fails instead of silently matching.
  const auto tls = [](const Server& server) {
    const std::string out = server.out();
    const std::size_t at = out.find("OK: TLS on port " + std::to_string(server.port()) + ", key pin sha256//");
    // The length runs from the line's start to just past its newline, so the cut line keeps its
    // trailing newline.
    return at == std::string::npos ? std::string("(no TLS line)\n") : out.substr(at, out.find('\n', at) + 1 - at);
  };
  {
    // Without the token variable, both agent routes are unknown endpoints: a 404 whose error names
    // the method and path.
    Server off({.args = {}});
    ASSERT_TRUE(off.ready());
    const std::string starting = "OK: tavrix-usb dashboard starting on port " + std::to_string(off.port()) + "\n";
    EXPECT_EQ(off.out(), starting + mode + tls(off) + ready);
    HttpReply report = post_report(off.port(), pi_report());
    EXPECT_EQ(report.status, 404);
    EXPECT_EQ(report.body, R"({"error":"unknown endpoint: POST /agents/report"})");
    EXPECT_EQ(request(off.port(), "GET", "/agents").body, R"({"error":"unknown endpoint: GET /agents"})");
  }
  {
    Server on(with_token());
    ASSERT_TRUE(on.ready());
    const std::string starting = "OK: tavrix-usb dashboard starting on port " + std::to_string(on.port()) + "\n";
    // The agents line appears only when the token is set, between the mode line and the TLS line.
    EXPECT_EQ(on.out(), starting + mode + agents + tls(on) + ready);
    EXPECT_EQ(on.err(), "");
  }
  const std::string hint = " (make one with: openssl rand -hex 24)\n";
  // Each refused value is paired with the exact stderr expected. The count in the message is the
  // token's length, and the minimum is 16; a token with a space is refused for its characters, not
  // its length.
  const std::pair<const char*, std::string> refused[] = {
      {"fifteen-chars!!", "ERROR: TAVRIX_USB_AGENT_TOKEN: 15 characters, at least 16 are needed" + hint},
      {"", "ERROR: TAVRIX_USB_AGENT_TOKEN: 0 characters, at least 16 are needed" + hint},
      {"0123456789 abcdef0123",
       "ERROR: TAVRIX_USB_AGENT_TOKEN: only visible ASCII characters may be used, no spaces" + hint},
  };
  for (const auto& [token, error] : refused) {
    SCOPED_TRACE(token);
    Server server({.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", token}}});
    // A refused token stops start-up: the server never becomes ready, exits with status 1, and
    // writes only to stderr.
    EXPECT_FALSE(server.ready());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.out(), "");  // refused before the first line
    EXPECT_EQ(server.err(), error);
  }
}

TEST(AgentReports, OnlyTheRightBearerTokenIsLetIn) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string body = pi_report().dump();
  const std::string token = kToken;
  struct Case {
    const char* what;
    std::vector<std::string> headers;
  };
  // Near misses of the real token. "wrong" drops the first character and appends one, keeping the
  // length; the others cover a 20-character prefix, one extra character, an empty value, the Basic
  // scheme, no scheme, and the header sent twice. All get the same reply, so the answer never
  // tells which part failed.
  const Case refused[] = {
      {"missing", {}},
      {"wrong", {"Authorization: Bearer " + token.substr(1) + "0"}},
      {"a prefix of it", {"Authorization: Bearer " + token.substr(0, 20)}},
      {"longer", {"Authorization: Bearer " + token + "0"}},
      {"empty", {"Authorization: Bearer "}},
      {"other scheme", {"Authorization: Basic " + token}},
      {"no scheme", {"Authorization: " + token}},
      {"twice", {kBearer, kBearer}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    HttpReply reply = request(port, "POST", "/agents/report", body, c.headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"error":"agent token missing or wrong"})");
    // A refusal carries WWW-Authenticate: Bearer after the JSON, no-cache and frame-ancestors
    // headers, in exactly this order.
    EXPECT_EQ(own_headers(reply), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "application/json"},
                                      {"Cache-Control", "no-cache"},
                                      {"Content-Security-Policy", "frame-ancestors *"},
                                      {"WWW-Authenticate", "Bearer"}}));
    // Checked after every refused case: nothing was stored by any of them.
    EXPECT_EQ(get_json(port, "/agents"), no_reports());
  }
  // Stamp taken before any accepted report. It must rise once the Pi's report is stored.
  const std::uint64_t before = get_json(port, "/state")["state_ts"];

  // Refused from its head alone: no 100 Continue, no wait for a body that
  // never comes.
  const auto sent = Clock::now();
  // Only a head is sent: a wrong token, a 500000-byte Content-Length and Expect: 100-continue,
  // with no body after it. A 401 must come from the head alone.
  HttpReply early = send_raw(port,
                             "POST /agents/report HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\n"
                             "Content-Length: 500000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(early.status, 401);
  // A server that waited for the promised body would not answer within this bound.
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));

  // The scheme is matched without regard to case, and extra spaces after it are accepted ("BEARER
  // " has two). Each accepted post stores the same report again and answers with the device count
  // and host.
  for (const char* scheme : {"Bearer ", "bearer ", "BEARER  "}) {
    SCOPED_TRACE(scheme);
    HttpReply accepted = request(port, "POST", "/agents/report", body, {std::string("Authorization: ") + scheme + token});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"devices":2,"host_id":"workcell-rpi-001","ok":true})");
  }
  const Json state = get_json(port, "/state");
  EXPECT_GT(state["state_ts"].get<std::uint64_t>(), before);
  // Device ids are host:vid:pid with the ids in lowercase four-digit hex, listed in the order the
  // report gave them.
  EXPECT_EQ(ids_from(state, "workcell-rpi-001"),
            (std::vector<std::string>{"workcell-rpi-001:1a86:7523", "workcell-rpi-001:0403:6001"}));
  // The other routes need no token.
  EXPECT_EQ(get_json(port, "/agents")["agents"][4]["devices"], 2);
}

// Each host's own token: HMAC-SHA256 keyed with kToken over the host id, as
// `openssl dgst -sha256 -hmac` gives it.
constexpr const char* kLaptopToken = "3ada82f6c15f716f8efe7941743ad1b0b1fe7ecd1c84eaa3f052a54d5f55d090";
constexpr const char* kPiToken = "b105aa679df7a11db59ab3f5f9ac804d94898b632fde3a9108ae46d91e6b0441";

// Same two devices as pi_report under another host id. Any of the five hosts in no_reports passes
// host validation.
Json report_of(const std::string& host) {
  Json body = pi_report();
  body["host_id"] = host;
  return body;
}

TEST(AgentReports, AHostsOwnTokenSpeaksForThatHostAlone) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  // Stamp taken before any report. Every refused case below must leave it unchanged.
  const std::uint64_t state_ts = get_json(port, "/state")["state_ts"];
  struct Case {
    const char* what;
    std::string token;
    std::string host;  // the report's host_id
    std::string whose;  // the host the token is of
  };
  // Refused as any wrong token is, saying whose it is, and nothing kept.
  const Case refused[] = {
      {"the laptop's token for the Pi", kLaptopToken, "workcell-rpi-001", "laptop"},
      {"the laptop's token for its WSL2", kLaptopToken, "laptop-wsl2", "laptop"},
      {"the Pi's token for the laptop", kPiToken, "laptop", "workcell-rpi-001"},
  };
  // Another host's own token gets a 401 naming whose token it is and which host the report
  // claimed. That message differs from the generic wrong-token one.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    HttpReply reply =
        request(port, "POST", "/agents/report", report_of(c.host).dump(), {"Authorization: Bearer " + c.token});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"error":"the token is )" + c.whose + "'s, not " + c.host + R"('s"})");
    EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(get_json(port, "/agents"), no_reports());
    EXPECT_EQ(get_json(port, "/state")["state_ts"], state_ts);
  }
  // A host's own token works for that host, and the secret works for any host, including laptop
  // after laptop's own token was already used. whose is left empty because accepted cases never
  // read it.
  const Case accepted[] = {
      {"the laptop's own token", kLaptopToken, "laptop"},
      {"the Pi's own token", kPiToken, "workcell-rpi-001"},
      {"the secret, for a host", kToken, "laptop-wsl2"},
      {"the secret, for another", kToken, "azure-vm"},
      {"the secret, for a host with a token of its own in use", kToken, "laptop"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.what);
    HttpReply reply =
        request(port, "POST", "/agents/report", report_of(c.host).dump(), {"Authorization: Bearer " + c.token});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"devices":2,"host_id":")" + c.host + R"(","ok":true})");
  }
  // Four different hosts reported above, so every row except azure-wsl2 is online.
  const Json agents = get_json(port, "/agents");
  for (const Json& row : agents["agents"]) {
    EXPECT_EQ(row["online"], row["host_id"] != "azure-wsl2") << row["host_id"];
  }
}

// What doctor asks: does this token speak for this host? The same answer a
// report would get, with nothing kept and nothing handed out.
TEST(AgentReports, WhoamiAnswersForWhomATokenSpeaksAndChangesNothing) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::uint64_t state_ts = get_json(port, "/state")["state_ts"];
  // Each case gives the status and exact body GET /agents/whoami must return. These match what a
  // report with the same token and host would get, except that a host outside the reporting list
  // is a 400.
  const struct {
    const char* what;
    std::string token;
    std::string host;
    int status;
    std::string body;
  } cases[] = {
      {"a host's own token", kLaptopToken, "laptop", 200, R"({"host_id":"laptop"})"},
      {"the secret", kToken, "azure-wsl2", 200, R"({"host_id":"azure-wsl2"})"},
      {"another host's token", kPiToken, "laptop", 401,
       R"({"error":"the token is workcell-rpi-001's, not laptop's"})"},
      {"a wrong token", "nope", "laptop", 401, R"({"error":"agent token missing or wrong"})"},
      {"no token", "", "laptop", 401, R"({"error":"agent token missing or wrong"})"},
      {"a host that never reports", kToken, "this-container", 400,
       R"({"error":"host_id: give ?host_id= one of the hosts that may report"})"},
      {"no host", kToken, "", 400, R"({"error":"host_id: give ?host_id= one of the hosts that may report"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers;
    // An empty token sends no Authorization header at all, so it is answered like the
    // missing-header case.
    if (!c.token.empty()) headers.push_back("Authorization: Bearer " + c.token);
    // The host is appended to the query as is. An empty host gives "host_id=", answered with the
    // same 400 as this-container.
    const HttpReply reply = request(port, "GET", "/agents/whoami?host_id=" + c.host, "", headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // No whoami call stored a report or moved the snapshot stamp.
  EXPECT_EQ(get_json(port, "/agents"), no_reports());
  EXPECT_EQ(get_json(port, "/state")["state_ts"], state_ts);
  // Without the secret the dashboard takes no reports, and has no such route.
  Server without;
  ASSERT_TRUE(without.ready());
  EXPECT_EQ(request(without.port(), "GET", "/agents/whoami?host_id=laptop", "", {"Authorization: Bearer " +
                                                                                 std::string(kLaptopToken)})
                .status,
            404);
}

// Whom a request's token speaks for holds for that request only: on one
// connection, a host's token and then the secret, and the other way round.
TEST(AgentReports, ATokensHostIsForgottenAfterItsRequest) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  // A complete HTTP/1.1 request with an exact Content-Length. The server can find where each
  // request ends and read the next one from the same connection.
  auto raw_report = [](const std::string& token, const std::string& host) {
    const std::string body = report_of(host).dump();
    return "POST /agents/report HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  // Order matters: the laptop's own token first, then the secret for the Pi. If the laptop binding
  // outlived its request, that second report would be refused as the laptop's. The Pi's own token
  // last checks the opposite direction after two secret-authenticated requests.
  const std::pair<std::string, std::string> in_turn[] = {
      {kLaptopToken, "laptop"}, {kToken, "workcell-rpi-001"}, {kToken, "azure-vm"}, {kPiToken, "workcell-rpi-001"}};
  for (const auto& [token, host] : in_turn) {
    SCOPED_TRACE(host);
    const std::string raw = raw_report(token, host);
    // MSG_NOSIGNAL turns a write to a socket the server has closed into a failed send instead of a
    // SIGPIPE that would end the test process.
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    EXPECT_EQ(read_reply(fd).status, 200);
  }
  ::close(fd);
}

TEST(AgentReports, EveryRuleRefusesTheWholeReport) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::uint64_t state_ts = get_json(port, "/state")["state_ts"];
  // Applies one mutation to a fresh copy of pi_report, so each case breaks exactly one rule.
  auto changed = [](auto change) {
    Json body = pi_report();
    change(body);
    return body.dump();
  };
  // Pads devices with placeholder entries (vid 1, pid 2, bus_id null) until index i exists, then
  // sets one key. For example, at(256, "vid", 1) grows the two devices to 257, one past the 256
  // allowed; at(2, ...) adds a third device.
  auto at = [](int i, const char* key, Json value) {
    return [=](Json& body) {
      while (body["devices"].size() <= static_cast<std::size_t>(i)) body["devices"].push_back(device(1, 2, "x", nullptr));
      body["devices"][i][key] = value;
    };
  };
  struct Case {
    const char* rule;
    std::string body;
    std::string error;
  };
  // Each error is a prefix of the reply's error. The parser's wording after "parse JSON: " and
  // "read body: " is not pinned. The UTF-8 case holds a lone 0xFF byte, which never occurs in
  // UTF-8; the other cases hit each length, range, type and character rule once.
  const Case cases[] = {
      {"JSON", "{\"host_id\":", "parse JSON: "},
      {"UTF-8", "{\"host_id\":\"\xff\"}", "read body: "},
      {"object", "[]", "report: [] is not a JSON object"},
      {"host", changed([](Json& b) { b["host_id"] = "nas"; }),
       "host_id: \"nas\" is not a host that may report (laptop, laptop-wsl2, azure-vm, azure-wsl2, workcell-rpi-001)"},
      {"host itself", changed([](Json& b) { b["host_id"] = "this-container"; }),
       "host_id: \"this-container\" is not a host that may report (laptop, laptop-wsl2, azure-vm, azure-wsl2, "
       "workcell-rpi-001)"},
      {"interval", changed([](Json& b) { b["interval_ms"] = 500; }),
       "interval_ms: 500 is not an integer from 1000 to 60000"},
      {"devices", changed([](Json& b) { b.erase("devices"); }), "devices: missing"},
      {"device count", changed([&](Json& b) { at(256, "vid", 1)(b); }),
       "devices: 257 devices, at most 256 may be reported"},
      {"device", changed([](Json& b) { b["devices"][1] = 7; }), "devices[1]: 7 is not an object"},
      {"vid", changed(at(0, "vid", 70000)), "devices[0].vid: 70000 is not an integer from 0 to 65535"},
      {"pid", changed(at(1, "pid", "6001")), "devices[1].pid: \"6001\" is not an integer from 0 to 65535"},
      {"name", changed(at(1, "name", "")), "devices[1].name: empty"},
      {"name length", changed(at(1, "name", std::string(257, 'n'))),
       "devices[1].name: 257 bytes, at most 256 may be sent"},
      {"name controls", changed(at(1, "name", "FT232R\x1b[2J")),
       "devices[1].name: \"FT232R\\u001b[2J\" contains a control character"},
      {"serial", changed(at(0, "serial", "A\u00e9")), "devices[0].serial: \"A\u00e9\" is not printable ASCII"},
      {"serial length", changed(at(0, "serial", std::string(127, '7'))),
       "devices[0].serial: 127 characters, at most 126 may be sent"},
      {"class", changed(at(0, "class", std::string(65, 'c'))), "devices[0].class: 65 bytes, at most 64 may be sent"},
      {"bus id", changed(at(2, "bus_id", "2-4; reboot")),
       "devices[2].bus_id: \"2-4; reboot\" is not a USB bus-port path"},
      {"mount", changed(at(0, "mounted_on", "nas")), "devices[0].mounted_on: \"nas\" is not a host of the mesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    HttpReply reply = request(port, "POST", "/agents/report", c.body, {kBearer});
    EXPECT_EQ(reply.status, 400);
    const Json answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    // The reply is an object whose only key is error.
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer["error"].get<std::string>().substr(0, c.error.size()), c.error);
    // After any refusal nothing is kept: GET /agents is unchanged, the stamp has not moved, and
    // the snapshot holds no devices.
    EXPECT_EQ(get_json(port, "/agents"), no_reports());
    const Json state = get_json(port, "/state");
    EXPECT_EQ(state["state_ts"], state_ts);
    EXPECT_EQ(state["counts"]["total"], 0);
  }
  // The control: the same body unbroken is stored.
  EXPECT_EQ(post_report(port, pi_report()).status, 200);
  EXPECT_EQ(get_json(port, "/state")["counts"]["total"], 2);
}

TEST(AgentReports, AHostIsOnlineUntilThreeIntervalsPassWithoutAReport) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::uint64_t started = get_json(port, "/state")["state_ts"];
  // A short pause so the stamp after the report can exceed the start-up stamp even at millisecond
  // resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  ASSERT_EQ(post_report(port, pi_report()).status, 200);
  Json state = get_json(port, "/state");
  const std::uint64_t came_online = state["state_ts"];
  EXPECT_GT(came_online, started);
  EXPECT_TRUE(online(state, "workcell-rpi-001"));
  EXPECT_FALSE(online(state, "laptop"));
  EXPECT_EQ(ids_from(state, "workcell-rpi-001").size(), 2u);

  // Identical heartbeats move nothing, so open pages do not redraw.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(post_report(port, pi_report()).status, 200);
    EXPECT_EQ(get_json(port, "/state")["state_ts"], came_online);
  }
  // A device pulled out does.
  Json one_left = pi_report();
  // Removes the FT232R adapter, leaving only the CH340.
  one_left["devices"].erase(1);
  ASSERT_EQ(post_report(port, one_left).status, 200);
  state = get_json(port, "/state");
  const std::uint64_t pulled = state["state_ts"];
  EXPECT_GT(pulled, came_online);
  EXPECT_EQ(ids_from(state, "workcell-rpi-001"), std::vector<std::string>{"workcell-rpi-001:1a86:7523"});
  // Row 4 is workcell-rpi-001, following the host order of no_reports.
  const Json agent = get_json(port, "/agents")["agents"][4];
  EXPECT_EQ(agent["devices"], 1);
  EXPECT_EQ(agent["interval_ms"], 1000);
  EXPECT_TRUE(agent["online"]);
  // Kept to bound the offline stamp below. It is compared directly with state_ts, so both are read
  // as milliseconds on one clock.
  const std::uint64_t last_report = agent["last_report_ms"];

  // The agent stops. Three intervals later the host goes offline at that
  // moment, not at the next request: state_ts says when.
  const auto stopped = Clock::now();
  // Polls for up to 6 s, twice the expected 3 s, until the row turns offline.
  while (get_json(port, "/agents")["agents"][4]["online"] && Clock::now() - stopped < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state = get_json(port, "/state");
  // The pause above gives the transition time to settle, so this snapshot already shows it.
  EXPECT_FALSE(online(state, "workcell-rpi-001"));
  // An offline host's devices leave the snapshot, though GET /agents still counts them.
  EXPECT_TRUE(ids_from(state, "workcell-rpi-001").empty());
  const std::uint64_t went = state["state_ts"];
  // Three intervals of 1000 ms put the transition at least 3000 ms after the last report. The
  // upper bound of 4500 shows it was stamped near that moment, not when a later request looked.
  EXPECT_GE(went, last_report + 3000);
  EXPECT_LT(went, last_report + 4500);

  // Its newest report is still known; the same devices again bring it back.
  EXPECT_EQ(get_json(port, "/agents")["agents"][4]["devices"], 1);
  ASSERT_EQ(post_report(port, one_left).status, 200);
  state = get_json(port, "/state");
  EXPECT_TRUE(online(state, "workcell-rpi-001"));
  // The returning report moves the stamp past the offline moment.
  EXPECT_GT(state["state_ts"].get<std::uint64_t>(), went);
}

TEST(AgentReports, ReportedDevicesAreRoutedAndPlannedLikeAnyOther) {
  // --demo adds the demo device set, so reported devices can be compared against demo ones.
  Server server(with_token({"--demo"}));
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  // Interval 5000 keeps the host online for the whole test.
  Json laptop = {{"host_id", "laptop"},
                 {"interval_ms", 5000},
                 {"devices", Json::array({device(0x2341, 0x0043, "Arduino Uno", "1-1.4")})}};
  ASSERT_EQ(post_report(port, laptop).status, 200);
  const Json state = get_json(port, "/state");
  // After this machine's devices (none here) and before the demo set.
  EXPECT_EQ(state["devices"][0]["id"], "laptop:2341:0043");
  // Index 1 is the first demo device, also on the laptop. Its targets equal the reported device's,
  // so a reported device is planned like any other device of the same host.
  EXPECT_EQ(state["devices"][1]["id"], "laptop:2e8a:0003");
  EXPECT_FALSE(state["devices"][0]["demo"]);
  EXPECT_EQ(state["devices"][0]["targets"], state["devices"][1]["targets"]);

  // Mounting needs no token. The command is prefixed with the source host and uses the bus id from
  // the report.
  HttpReply mounted = request(port, "POST", "/mount", R"({"device_id":"laptop:2341:0043","target_id":"laptop-wsl2"})");
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_EQ(Json::parse(mounted.body)["command"],
            "[laptop] usbipd bind --busid 1-1.4 && usbipd attach --wsl --busid 1-1.4");
  EXPECT_EQ(get_json(port, "/state")["devices"][0]["mounted_on"], "laptop-wsl2");
}

TEST(AgentReports, AReportIsAnsweredWhileAScanRuns) {
  ServerOptions options = with_token();
  // Each fake lsusb run takes about 3 s here. The ready timeout is raised to leave room for the
  // slowed scans.
  options.env["TAVRIX_FAKE_LSUSB_DELAY"] = "3";
  options.ready_timeout_ms = 20000;
  Server server(options);
  ASSERT_TRUE(server.ready());
  // Starts GET /state without reading its reply. The 100 ms pause lets it begin waiting on the
  // slow scan before the report is sent.
  const int waiting = start_request(server.port(), "GET", "/state");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent = Clock::now();
  EXPECT_EQ(post_report(server.port(), pi_report()).status, 200);
  // 2500 ms is under the 3 s scan, so the report did not wait for the scan to finish.
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(2500));  // not after the 3 s scan
  // The waiting snapshot, assembled after the report was stored, shows it.
  HttpReply state = read_reply(waiting, 20000);
  ::close(waiting);
  // The snapshot was assembled after the report was stored, so it includes both Pi devices.
  EXPECT_EQ(ids_from(Json::parse(state.body), "workcell-rpi-001").size(), 2u);
}

// Two boards of one kind on the Pi: each has an id of its own, so each can be
// acted on alone, and the second's id names the port it sits in.
TEST(AgentReports, IdenticalDevicesAreEachAddressable) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  // Two CH340s with the same vid:pid sit on ports 1-1.10 and 1-1.2, listed in that order.
  Json twins = {{"host_id", "workcell-rpi-001"},
                {"interval_ms", 5000},
                {"devices", Json::array({device(0x1A86, 0x7523, "CH340 serial", "1-1.10"),
                                         device(0x1A86, 0x7523, "CH340 serial", "1-1.2"),
                                         device(0x0403, 0x6001, "FT232R UART", "1-1.3")})}};
  ASSERT_EQ(post_report(port, twins).status, 200);
  // Ids keep report order. The 1-1.10 board gets the @bus-port suffix although it is listed first
  // and sorts first as a string. This matches ports compared as numbers, where 10 comes after 2.
  EXPECT_EQ(ids_from(get_json(port, "/state"), "workcell-rpi-001"),
            (std::vector<std::string>{"workcell-rpi-001:1a86:7523@1-1.10", "workcell-rpi-001:1a86:7523",
                                      "workcell-rpi-001:0403:6001"}));

  HttpReply mounted = request(port, "POST", "/mount",
                              R"({"device_id":"workcell-rpi-001:1a86:7523@1-1.10","target_id":"this-container"})");
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  // The command carries the chosen twin's own bus path.
  EXPECT_NE(Json::parse(mounted.body)["command"].get<std::string>().find("-b 1-1.10"), std::string::npos);
  const Json state = get_json(port, "/state");
  // Only the chosen twin shows as mounted; its sibling with the same vid:pid stays null.
  for (const Json& d : state["devices"]) {
    const bool chosen = d["id"] == "workcell-rpi-001:1a86:7523@1-1.10";
    EXPECT_EQ(d["mounted_on"], chosen ? Json("this-container") : Json(nullptr)) << d["id"];
  }
}

// The dashboard's record of a mount that no agent carried out holds while the
// device is reported, and is forgotten once the device leaves the report: a
// board plugged in again shows what its agent says, not a stale mount.
TEST(AgentReports, AnOverrideEndsWhenItsDeviceLeavesTheReport) {
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  Json laptop = {{"host_id", "laptop"},
                 {"interval_ms", 5000},
                 {"devices", Json::array({device(0x2341, 0x0043, "Arduino Uno", "1-4")})}};
  // The agent itself reports the board as mounted on laptop-wsl2.
  laptop["devices"][0]["mounted_on"] = "laptop-wsl2";
  const auto mounted_on = [&] { return get_json(port, "/state")["devices"][0]["mounted_on"]; };

  ASSERT_EQ(post_report(port, laptop).status, 200);
  // The unmount is recorded by the dashboard and overrides the agent's mounted_on while the device
  // keeps being reported.
  ASSERT_EQ(request(port, "POST", "/unmount", R"({"device_id":"laptop:2341:0043"})").status, 200);
  EXPECT_EQ(mounted_on(), nullptr);
  ASSERT_EQ(post_report(port, laptop).status, 200);
  EXPECT_EQ(mounted_on(), nullptr) << "kept while the device stays";

  // An empty device list removes the board from the report, which drops the override.
  Json empty = laptop;
  empty["devices"] = Json::array();
  ASSERT_EQ(post_report(port, empty).status, 200);
  const std::uint64_t gone = get_json(port, "/state")["state_ts"];
  // Reported again, the board shows the agent's mounted_on. The stamp check uses GE, so it is not
  // required to rise here.
  ASSERT_EQ(post_report(port, laptop).status, 200);
  EXPECT_EQ(mounted_on(), "laptop-wsl2") << "back: the agent's word";
  EXPECT_GE(get_json(port, "/state")["state_ts"].get<std::uint64_t>(), gone);
}

// How many connections the server lets one peer address hold at once.
constexpr int kConnectionsPerAddress = 512;

// Waits up to `timeout_ms` for the server to end connection `fd`: true once a
// read finds its end or a reset, false while it stays open.
bool ended_by_server(int fd, int timeout_ms) {
  // Waits for readability: data, end of stream, or an error.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  // MSG_DONTWAIT keeps the read from blocking. 0 means an orderly close and ECONNRESET a reset; a
  // byte of data or any other error counts as still open.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Closes with a reset, so the flood leaves no 127.0.0.2 port in TIME_WAIT
// behind, where a server of a later test binding every address would find it.
void reset_close(int fd) {
  // Linger on with a zero timeout makes close send a reset at once instead of a normal close.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// One address that opens connections without end and leaves a head half
// sent on each gets no more than its share; an agent on another address
// still reports, and the address may connect again once it closes some.
TEST(AgentReports, AFloodFromOneAddressIsCappedWhileAnAgentReports) {
  // The test itself holds more than 512 sockets at once. The soft descriptor limit is raised
  // toward 4096 when it is lower and the hard limit allows it; failures are not checked.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Server server(with_token());
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string flooder = "127.0.0.2";
  // A head that never ends, so the server keeps every such connection open while it waits for the
  // rest.
  const std::string half_head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

  std::vector<int> held;
  for (int i = 0; i < kConnectionsPerAddress; ++i) {
    const int fd = connect_from(flooder, port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half_head.size()));
    held.push_back(fd);
  }
  // Accepted in the order they came, so those beyond the cap are these.
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_from(flooder, port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ended_by_server(fd, 5000)) << "connection " << kConnectionsPerAddress + i << " beyond the cap";
    reset_close(fd);
  }
  // Zero timeout: only an end already delivered counts. All 512 held connections must still be
  // open, so the cap refuses newcomers rather than evicting held ones.
  int still_open = 0;
  for (int fd : held) still_open += ended_by_server(fd, 0) ? 0 : 1;
  EXPECT_EQ(still_open, kConnectionsPerAddress);

  // Meanwhile 127.0.0.1 is served: a page's request and an agent's report.
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  TempDir dir;
  // A one-line fake lsusb listing. The one-shot agent run must report exactly that one device.
  const auto listing = dir.write("listing", "Bus 001 Device 004: ID 1a86:7523 QinHeng Electronics CH340 serial\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The agent runs with PATH pointing at the doubles and the secret as its token; it must exit
  // with status 0.
  RunResult agent = run_tavrix({.args = {"agent", "workcell-rpi-001", "--server", url, "--source", "lsusb", "--once"},
                                .env = {{"PATH", path_with(doubles_dir())},
                                        {"TAVRIX_USB_AGENT_TOKEN", kToken},
                                        {"TAVRIX_FAKE_LSUSB", listing.string()}},
                                .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(agent.status, 0) << agent.err;
  EXPECT_EQ(get_json(port, "/agents")["agents"][4]["devices"], 1);

  // The cap counts open connections, it bans no one: once some close, the
  // address is served again.
  for (int i = 0; i < 16; ++i) {
    reset_close(held.back());
    held.pop_back();
  }
  int status = 0;
  // Retries for up to 10 s with 20 ms pauses, since the server may notice the closed connections
  // only after a delay.
  for (const auto give_up = Clock::now() + std::chrono::seconds(10); status != 200 && Clock::now() < give_up;) {
    const int fd = connect_from(flooder, port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    status = read_reply(fd, 10000).status;
    reset_close(fd);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  // Resets the rest of the held connections so no socket from this address lingers for later
  // tests.
  for (int fd : held) reset_close(fd);
}

}  // namespace
}  // namespace tavrix::test
