/*
 * Tests http_exchange against real loopback listeners: the request it writes, the status, body and
 * Retry-After it reads, and the error text for each way an answer fails to come. Given a reply,
 * Listener binds a kernel-chosen port and starts a thread that accepts one connection, reads once,
 * sends the reply and closes. Its destructor joins that thread, so each answering Listener needs a
 * client before it is destroyed. host_and_port builds the Host value.
 */
#include "platform/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tavrix::platform {
namespace {

// A loopback listener that accepts and then says nothing, or answers once
// with `reply` after reading the request.
class Listener {
 public:
  // The zeroed address leaves port 0, which lets the kernel pick a free port; getsockname then
  // reads that port back.
  explicit Listener(std::string reply = "") : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Without a reply no thread runs. The listen backlog still completes connections, so a client
    // connects but never hears back.
    if (!reply_.empty()) {
      thread_ = std::thread([this] {
        const int client = ::accept(fd_, nullptr, nullptr);
        char buffer[4096];
        // A single read takes at most 4096 bytes, and the rest of a larger request is never read.
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        request_.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        // A client that gave up early must not end the test with SIGPIPE.
        (void)!::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      });
    }
  }
  ~Listener() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// A 401 comes back as an answer, not an error. The request carries the named host with its port in
// Host, the given header and a JSON Content-Type, and it ends with the body.
TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  Listener server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto answer = http_exchange({.host = "localhost",  // resolved, not only a literal
                               .port = server.port(),
                               .method = "POST",
                               .target = "/agents/report",
                               .json_body = R"({"host_id":"laptop"})",
                               .headers = {{"Authorization", "Bearer abc"}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 401u);
  EXPECT_EQ(answer->body, "{}");
  const std::string& sent = server.request();
  // rfind at position 0 checks that the request begins with this line.
  EXPECT_EQ(sent.rfind("POST /agents/report HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Host: localhost:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Authorization: Bearer abc\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Content-Type: application/json\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"host_id\":\"laptop\"}")) << sent;
}

// The inner Listener closes its socket at the end of the block, so its port refuses connections.
// Each error starts with the stage that failed.
TEST(HttpClient, SaysWhyNoAnswerCame) {
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  auto refused = http_exchange({.host = "127.0.0.1", .port = closed_port});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "connect: Connection refused");

  Listener silent;  // accepts, never answers
  auto late = http_exchange({.host = "127.0.0.1", .port = silent.port(), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "read response: timed out after 200 ms");

  // The .invalid domain never resolves, and only the prefix is checked because the rest of the
  // text comes from the resolver.
  auto unknown = http_exchange({.host = "no-such-host.invalid", .port = 80});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().rfind("resolve: ", 0), 0u) << unknown.error();
}

// Interim 1xx answers, one alone or several in a row with headers, are read past, and only the
// final 200 is returned.
TEST(HttpClient, InterimAnswersAreReadPast) {
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
  for (const std::string& interim : {std::string("HTTP/1.1 100 Continue\r\n\r\n"),
                                     std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                                 "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")}) {
    SCOPED_TRACE(interim);
    Listener server(interim + final_answer);
    auto answer = http_exchange({.host = "127.0.0.1", .port = server.port(), .method = "POST", .json_body = "{}"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "{\"ok\":true}");
  }
}

// Only a whole number of seconds that fits is taken. A date, a negative value or a number too
// large leaves retry_after empty, while the 503 still comes back.
TEST(HttpClient, RetryAfterIsTakenInSecondsOnly) {
  const struct {
    const char* header;  // the Retry-After line, or none
    std::optional<std::chrono::seconds> read;
  } cases[] = {
      {"Retry-After: 5\r\n", std::chrono::seconds(5)},
      {"Retry-After: 0\r\n", std::chrono::seconds(0)},
      {"", std::nullopt},
      {"Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n", std::nullopt},
      {"Retry-After: -5\r\n", std::nullopt},
      {"Retry-After: 99999999999999999999\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Listener server(std::string("HTTP/1.1 503 Service Unavailable\r\n") + c.header +
                    "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    auto answer = http_exchange({.host = "127.0.0.1", .port = server.port()});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->retry_after, c.read);
  }
}

// 16 MiB is far more than one 4096-byte read takes in, so the client's send fails after the answer
// has arrived, and the answer is still returned.
TEST(HttpClient, AnAnswerGivenBeforeTheBodyIsReadIsTakenWhenTheSendFails) {
  // The listener reads the head alone, answers and closes: the rest of the
  // body meets a closed connection.
  Listener server("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
  auto answer = http_exchange({.host = "127.0.0.1",
                               .port = server.port(),
                               .method = "POST",
                               .json_body = std::string(16 * 1024 * 1024, 'p')});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(answer->retry_after, std::chrono::seconds(5));
}

// A 70 KiB body, sent once with Content-Length and once chunked, is refused under a 64 KiB limit
// with that limit named in the message, and it is taken under the default limit.
TEST(HttpClient, ABodyOverTheRequestsLimitIsRefused) {
  const std::string body(70 * 1024, 'x');
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n";
  for (const std::string& reply : {sized, chunked}) {
    SCOPED_TRACE(reply.substr(0, reply.find("\r\n\r\n")));
    {
      Listener server(reply);
      auto refused = http_exchange({.host = "127.0.0.1", .port = server.port(), .body_limit = 64 * 1024});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "read response: the body is larger than 64 KiB");
    }
    Listener server(reply);  // within the usual limit
    auto taken = http_exchange({.host = "127.0.0.1", .port = server.port()});
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->body, body);
  }
}

// An IPv6 literal is put in brackets so its colons aren't read as the port separator; names and
// IPv4 addresses pass unchanged.
TEST(HttpClient, HostHeaderOfAnIpv6Literal) {
  EXPECT_EQ(host_and_port("::1", 8896), "[::1]:8896");
  EXPECT_EQ(host_and_port("127.0.0.1", 8896), "127.0.0.1:8896");
  EXPECT_EQ(host_and_port("dash.lan", 80), "dash.lan:80");
}

}  // namespace
}  // namespace tavrix::platform
