// Requests whose body cannot be framed with certainty are refused and their
// connection closed, so no request is ever read out of another one's body.
#include "support/http_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;

const std::string kMount = R"({"device_id":"laptop:2e8a:0003","target_id":"laptop-wsl2"})";

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// A complete POST /mount framed by Content-Length: what a smuggled request looks like.
std::string inner_mount() {
  return "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMount.size()) + "\r\n\r\n" +
         kMount;
}

// Sends `raw` on a new connection and reads until the server closes it (or
// three seconds pass): every byte it answered with.
std::string exchange_until_closed(int port, const std::string& raw, bool& closed) {
  const int fd = connect_to(port);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string received;
  closed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  char buf[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t logged_actions(int port) { return Json::parse(request(port, "GET", "/state").body)["actions"].size(); }

TEST(RequestFraming, AmbiguousBodiesAreRefusedAndTheConnectionClosed) {
  Server server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string smuggled = inner_mount();
  const std::string unsupported = "read request: unsupported Transfer-Encoding ";

  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;  // of a refusal
    std::size_t logged;  // action log entries the request adds
  };
  const Case cases[] = {
      {"chunked, then a coding the server does not undo, the body a request of its own",
       "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400,
       unsupported + "\"chunked, identity\"; only chunked is accepted", 0},
      {"identity alone",
       "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400,
       unsupported + "\"identity\"; only chunked is accepted", 0},
      {"a coding before chunked that the server would have to undo",
       "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hex(kMount.size()) +
           "\r\n" + kMount + "\r\n0\r\n\r\n",
       400, unsupported + "\"gzip, chunked\"; only chunked is accepted", 0},
      {"chunked twice, over two header lines",
       "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hex(kMount.size()) + "\r\n" + kMount + "\r\n0\r\n\r\n",
       400, "read request: bad Transfer-Encoding", 0},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /mount HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(kMount.size()) + "\r\n" +
           kMount + "\r\n0\r\n\r\n",
       400, "read request: Transfer-Encoding is not allowed in an HTTP/1.0 request", 0},
      {"HTTP/1.1 without Host",
       "POST /mount HTTP/1.1\r\nContent-Length: " + std::to_string(kMount.size()) + "\r\n\r\n" + kMount, 400,
       "missing Host header", 0},
      // The control: chunked alone, in any case, frames the body and is served.
      {"chunked", "POST /mount HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" +
                      hex(kMount.size()) + "\r\n" + kMount + "\r\n0\r\n\r\n",
       200, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logged_actions(port);
    bool closed = false;
    const std::string received = exchange_until_closed(port, c.raw, closed);
    EXPECT_TRUE(closed);
    // One answer, and none to anything inside the body.
    EXPECT_EQ(count(received, "\r\nContent-Length: "), 1) << received;
    EXPECT_EQ(received.substr(8, 5), " " + std::to_string(c.status) + " ") << received;
    if (!c.error.empty()) {
      EXPECT_TRUE(received.ends_with("\r\n\r\n" + Json({{"error", c.error}}).dump())) << received;
    }
    EXPECT_EQ(logged_actions(port), before + c.logged);
  }
}

}  // namespace
}  // namespace tavrix::test
