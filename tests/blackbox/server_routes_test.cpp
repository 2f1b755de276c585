/*
 * Drives a running dashboard over its HTTP helper and raw sockets to pin down routing, the headers
 * of each kind of answer, how bodies are parsed and refused, and how connections are kept, capped
 * and closed. The ServerRoutes tests share one server process, created once for the suite, so
 * state such as console messages carries from one test to the next, and the check that no action
 * was logged relies on no earlier test in the suite logging one. Tests that need a fresh process,
 * extra environment or a port of their own start their own Server. Raw sockets are used where a
 * request must be written byte for byte, for malformed heads, HEAD, Expect: 100-continue and
 * keep-alive.
 */
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

// The headers expected on every JSON answer, in this order: they are compared with own_headers as
// a vector, so order and duplicates both count.
const std::vector<std::pair<std::string, std::string>> kJsonHeaders = {
    {"Content-Type", "application/json"},
    {"Cache-Control", "no-cache"},
    {"Content-Security-Policy", "frame-ancestors *"},
};

// The headers of the answer without those Beast adds itself.
std::vector<std::pair<std::string, std::string>> own_headers(const HttpReply& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : reply.headers) {
    // Content-Length follows the body and Connection follows the keep-alive state, so both are
    // dropped; everything else keeps the order it arrived in.
    if (h.first != "Content-Length" && h.first != "Connection") out.push_back(h);
  }
  return out;
}

// server_ is a static pointer so every TEST_F of the suite talks to the same process, started in
// SetUpTestSuite and deleted in TearDownTestSuite after the last test.
class ServerRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() { delete server_; }
  static int port() { return server_->port(); }
  static Server* server_;
};
Server* ServerRoutes::server_ = nullptr;

TEST_F(ServerRoutes, PageAndIconAreTheStoredDocuments) {
  // Only this test checks that the shared server came up; the later tests assume it did.
  ASSERT_TRUE(server_->ready());
  HttpReply root = request(port(), "GET", "/");
  // A query string does not change the document: /index.html?cache=1 must give the same bytes as
  // /.
  HttpReply index = request(port(), "GET", "/index.html?cache=1");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index.body);
  EXPECT_NE(root.body.find("<html"), std::string::npos);
  // The ETag value is read back from the reply, so this only pins that it is present and where it
  // sits; the page carries Cache-Control and Vary, while the icon below carries neither.
  EXPECT_EQ(own_headers(root), (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "text/html; charset=utf-8"},
                                   {"Cache-Control", "no-cache"},
                                   {"Content-Security-Policy", "frame-ancestors *"},
                                   {"ETag", root.header("ETag")},
                                   {"Vary", "Accept-Encoding"}}));
  HttpReply icon = request(port(), "GET", "/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(own_headers(icon), (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "image/svg+xml"},
                                   {"Content-Security-Policy", "frame-ancestors *"},
                                   {"ETag", icon.header("ETag")}}));
  EXPECT_NE(icon.body.find("<svg"), std::string::npos);
}

TEST_F(ServerRoutes, JsonAnswersCarryTheThreeHeadersOnce) {
  for (const char* target : {"/health", "/state?x=1", "/console", "/nope"}) {
    SCOPED_TRACE(target);
    HttpReply reply = request(port(), "GET", target);
    EXPECT_EQ(own_headers(reply), kJsonHeaders);
    EXPECT_EQ(reply.count("Content-Type"), 1);
    EXPECT_TRUE(Json::accept(reply.body));
  }
}

TEST_F(ServerRoutes, UnknownEndpoints) {
  // The error text echoes method and path, but the query string is dropped (DELETE /console?all=1
  // reports /console); a trailing slash or a different letter case is not treated as the known
  // route.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/state/", "unknown endpoint: GET /state/"},
      {"GET", "/State", "unknown endpoint: GET /State"},
      {"PUT", "/state", "unknown endpoint: PUT /state"},
      {"GET", "/mount", "unknown endpoint: GET /mount"},
      {"GET", "/shutdown", "unknown endpoint: GET /shutdown"},
      {"DELETE", "/console?all=1", "unknown endpoint: DELETE /console"},
      {"FROB", "/state", "unknown endpoint: FROB /state"},
      {"POST", "/eval", "unknown endpoint: POST /eval"},
      {"GET", "/eval/pending", "unknown endpoint: GET /eval/pending"},
      {"POST", "/eval/ev1/result", "unknown endpoint: POST /eval/ev1/result"},
  };
  for (const auto& [method, target, error] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    HttpReply reply = request(port(), method, target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Json({{"error", error}}).dump());
  }
  // HEAD is not routed either; its answer announces a body but sends none.
  int fd = connect_to(port());
  // Sent raw with Connection: close so the loop below can read until the server closes, rather
  // than wait for a body the answer announces but never sends.
  const std::string head = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 Not Found\r\n")) << raw;
  // 36 is the length of {"error":"unknown endpoint: HEAD /"}: 10 bytes up to the message, 24 for
  // the message, 2 to close it.
  EXPECT_NE(raw.find("Content-Length: 36\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST_F(ServerRoutes, BodiesThatCannotBeRead) {
  // 100000 opening brackets: far deeper than the 500 levels that DeepButAllowedNestingRoundTrips
  // shows are accepted.
  const std::string deep(100000, '[');
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  // Bodies that parse but are not an object with a string device_id fail validation; text that is
  // not one JSON value, or holds a lone surrogate escape, fails the parse; a raw 0xff byte fails
  // earlier, while the body is read.
  const Case cases[] = {
      {"", "device_id required"},
      {"null", "device_id required"},
      {"[1,2]", "device_id required"},
      {R"({"device_id":7})", "device_id required"},
      {"   ", "parse JSON: "},
      {"{\"device_id\":\"x\"} trailing", "parse JSON: "},
      {"{not json", "parse JSON: "},
      {"\"\\ud800\"", "parse JSON: "},
      {deep, "parse JSON: "},
      // A number too large to hold is refused like any other bad body; it
      // used to end the server.
      {"1e999999", "parse JSON: number overflow parsing '1e999999'"},
      {R"({"device_id":"x","n":-4e400})", "parse JSON: number overflow"},
      {std::string("{\"device_id\":\"\xff\"}"), "read body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    HttpReply reply = request(port(), "POST", "/mount", c.body);
    EXPECT_EQ(reply.status, 400);
    const std::string error = Json::parse(reply.body)["error"];
    // rfind with position 0 only matches at the start, so this is a prefix check on the error
    // text.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
  // Nothing of that changed the server: it still answers, and logged nothing.
  EXPECT_EQ(Json::parse(request(port(), "GET", "/state").body)["actions"].size(), 0u);
}

TEST_F(ServerRoutes, DeepButAllowedNestingRoundTrips) {
  // 500 arrays nested in each other; dump() gives compact text, so an exact round trip gives back
  // the same bytes.
  const std::string nested = std::string(500, '[') + std::string(500, ']');
  ASSERT_EQ(request(port(), "POST", "/console", nested).status, 200);
  Json messages = Json::parse(request(port(), "GET", "/console").body)["messages"];
  EXPECT_EQ(messages.back().dump(), nested);
}

TEST_F(ServerRoutes, OversizedBodyIsAReadFailureAndClosesTheConnection) {
  // 2 MiB of non-JSON bytes; the refusal must come from reading the body, not from parsing it, and
  // the server must go on serving new connections.
  const std::string big(2 * 1024 * 1024, 'x');
  HttpReply reply = request(port(), "POST", "/console", big);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body)["error"].get<std::string>().rfind("read body: ", 0), 0u);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

TEST_F(ServerRoutes, ExpectContinueGetsTheInterimAnswerFirst) {
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"level":"log","msg":"after continue","ts":1})";
  const std::string head = "POST /console HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Only the head goes out first: if the server waited for the body before sending 100, read_reply
  // would block here.
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  HttpReply interim = read_reply(fd);
  EXPECT_EQ(interim.status, 100);
  ASSERT_EQ(::send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
  HttpReply final_reply = read_reply(fd);
  EXPECT_EQ(final_reply.status, 200);
  ::close(fd);
  EXPECT_NE(request(port(), "GET", "/console").body.find("after continue"), std::string::npos);
}

TEST_F(ServerRoutes, CrossSitePostsAreRefusedBeforeTheirBodyIsRead) {
  // The Sec-Fetch-Site value is matched regardless of case ("Cross-Site" is refused too);
  // same-origin and none pass through to the route.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"/shutdown", "cross-site", 403},
      {"/mount", "Cross-Site", 403},
      {"/eval", "cross-site", 403},
      {"/console", "same-origin", 200},
      {"/console", "none", 200},
  };
  for (const auto& [path, site, status] : cases) {
    SCOPED_TRACE(std::string(path) + " " + site);
    HttpReply reply = request(port(), "POST", path, "{}", {std::string("Sec-Fetch-Site: ") + site});
    EXPECT_EQ(reply.status, status);
    if (status == 403) {
      EXPECT_EQ(reply.body, R"({"error":"cross-site request refused"})");
    }
  }
  // GET stays readable from anywhere; the server is still up.
  EXPECT_EQ(request(port(), "GET", "/health", "", {"Sec-Fetch-Site: cross-site"}).status, 200);
}

TEST_F(ServerRoutes, MalformedRequestsGetA400AndOthersAreStillServed) {
  // A request line with no target or version, an unknown HTTP version, a header line without a
  // colon, and a negative Content-Length.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          "POST /console HTTP/1.1\r\nContent-Length: -4\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(send_raw(port(), raw).status, 400);
  }
  // A single 64 KiB header value, too large for the head the server accepts.
  std::string huge_header = "GET /health HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(send_raw(port(), huge_header).status, 400);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

TEST_F(ServerRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(read_reply(fd).status, 200) << i;
  }
  ::close(fd);
}

TEST_F(ServerRoutes, IdleSlowAndVanishingClientsDoNotBlockOthers) {
  std::vector<int> idle;
  // 300 connections that never send a byte stay open while the other requests are served.
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(port());
    if (fd >= 0) idle.push_back(fd);
  }
  // Half a request, a body promised but never sent, and a client that hangs up.
  int slow = connect_to(port());
  ::send(slow, "GET /hea", 8, 0);
  int stalled = connect_to(port());
  // Content-Length promises 100 bytes but only 5 of the body are sent, so this connection is left
  // in the middle of a body.
  const std::string promise = "POST /console HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":";
  ::send(stalled, promise.data(), promise.size(), 0);
  int gone = connect_to(port());
  const std::string half = "POST /console HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  ::send(gone, half.data(), half.size(), 0);
  ::close(gone);

  // The server must answer new connections while all of the above are held open.
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
  EXPECT_EQ(request(port(), "POST", "/console", "\"still here\"").status, 200);
  for (int fd : idle) ::close(fd);
  ::close(slow);
  ::close(stalled);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

// True when the server ended connection `fd` (within `timeout_ms`).
bool ended_by_server(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // Nothing readable within the timeout means the connection is still open.
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  // A zero-byte read is an orderly close and ECONNRESET is a reset; a byte of data counts as not
  // ended.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Closes with a reset, leaving no port of the test's address in TIME_WAIT.
void reset_close(int fd) {
  // l_onoff 1 with l_linger 0 makes close() send a reset instead of the normal shutdown.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Keep-alive connections that a client leaves open between requests never
// shut its address out: at the cap the longest idle of them makes room,
// while connections in the middle of a request are left alone.
TEST(ConnectionCap, AFullAddressMakesRoomForFreshRequests) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The test holds over 700 sockets at once, so a soft descriptor limit below 4096 is raised as
  // far as the hard limit allows.
  if (limit.rlim_cur < 4096 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Server server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  // Every connection comes from this one source address, so they all count against that address's
  // cap.
  const std::string address = "127.0.0.3";
  const std::string get = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // 500 connections idle after one answer each, the first opened the longest idle.
  std::vector<int> idle;
  // Opened and answered in order, so idle[0] has been idle the longest and idle.back() the
  // shortest.
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_from(address, port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    ASSERT_EQ(read_reply(fd).status, 200) << i;
    idle.push_back(fd);
  }
  // 200 more sending their heads slowly: together over the cap of 512.
  const std::string half_head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_from(address, port);
    ASSERT_GE(fd, 0) << i;
    // The header line is left unfinished, so each of these connections is in the middle of a
    // request.
    ASSERT_EQ(::send(fd, half_head.data(), half_head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half_head.size()));
    slow.push_back(fd);
  }
  // Fresh requests from the same address are answered.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const int fd = connect_from(address, port);
    ASSERT_GE(fd, 0);
    ::send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    // The 10 s wait leaves time for the server to make room before answering.
    EXPECT_EQ(read_reply(fd, 10000).status, 200);
    // Reset-closing keeps these 20 short connections from leaving ports of the address in
    // TIME_WAIT.
    reset_close(fd);
  }

  // Room was made by idle connections alone, the longest idle first.
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_FALSE(ended_by_server(slow[i], 0)) << "slow " << i;
  std::size_t closed = 0;
  while (closed < idle.size() && ended_by_server(idle[closed], 100)) ++closed;
  // 500 idle plus 200 slow is 700, which is 188 over the cap of 512, so at least 188 idle
  // connections must have been ended.
  EXPECT_GE(closed, 500u + 200u - 512u);
  // Past the first one still open, no idle connection may have been ended: room is made oldest
  // first.
  for (std::size_t i = closed; i < idle.size(); ++i) EXPECT_FALSE(ended_by_server(idle[i], 0)) << "idle " << i;
  // Those left are still good for another request.
  ASSERT_LT(closed, idle.size());
  // The newest idle connection is still served over keep-alive.
  ASSERT_EQ(::send(idle.back(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  EXPECT_EQ(read_reply(idle.back()).status, 200);

  for (int fd : idle) reset_close(fd);
  for (int fd : slow) reset_close(fd);
}

TEST(ServerChildren, InheritNoSocketOfTheServer) {
  // An lsusb that records which of its descriptors are sockets: the listening
  // one and the client's connection must not leak into it.
  TempDir tools;
  const std::string report = (tools.path() / "fds").string();
  // The script counts the descriptors of its own process that link to a socket and writes that
  // count to the report file.
  tools.write("lsusb", "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c socket > " + report + "\n",
              true);
  Server server({.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(server.ready());
  // GET /state starts a scan, and the scan runs the lsusb found first on PATH.
  ASSERT_EQ(request(server.port(), "GET", "/state").status, 200);
  EXPECT_EQ(read_file(report), "0\n");
}

TEST(ServerStartup, LinesAndBindFailure) {
  Server first;
  ASSERT_TRUE(first.ready());
  // A plain Server starts in demo mode, as its second line shows.
  EXPECT_EQ(first.out(), "OK: tavrix-usb dashboard starting on port " + std::to_string(first.port()) +
                             "\n  demo mode: seeding a representative cross-ecosystem device set\n"
                             "  Press ctrl-c or POST /shutdown to stop.\n");

  // A second server on the same port fails after its first two lines and opens no tab.
  TempDir dir;
  // Run through run_tavrix with the port already taken; the empty log of the fake CLI means the
  // second run made no call to it.
  RunResult second = run_tavrix({.args = {"app", "--port", std::to_string(first.port())},
                                 .env = {{"PATH", path_with(doubles_dir())},
                                         {"TAVRIX_FAKE_CLI_LOG", (dir.path() / "log").string()}}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "OK: tavrix-usb dashboard starting on port " + std::to_string(first.port()) +
                            "\n  live mode: real lsusb on this container + registered agents only\n");
  EXPECT_EQ(second.err, "ERROR: bind 0.0.0.0:" + std::to_string(first.port()) +
                            ": Address already in use (os error 98)\n");
  EXPECT_EQ(read_file(dir.path() / "log"), "");
}

TEST(ServerShutdown, AnswersThenExitsWithStatus0) {
  Server server;
  ASSERT_TRUE(server.ready());
  // /shutdown does not parse its body, so text that is not JSON is still answered with 200.
  HttpReply reply = request(server.port(), "POST", "/shutdown", "not even json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"shutdown":true})");
  // The process must exit by itself, with status 0, after sending the answer.
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(server.out().ends_with("OK: shutdown requested, exiting\n"));
  EXPECT_EQ(read_file(server.dir().path() / "tavrix-cli.log"), "");  // --no-tab: workspace untouched
}

}  // namespace
}  // namespace tavrix::test
