// Faults inside the server stay inside the request they happened in: a
// handler that throws, an answer that never comes, a scan waiter that fails,
// a loop callback that throws.
#include "app/http/http_server.hpp"
#include "app/loop.hpp"
#include "app/scans.hpp"
#include "app/state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrix::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends `raw` to a server with `handler` over a socket pair, as one client
// that then stops sending, and returns every byte answered until the server
// closed the connection.
std::string exchange(HttpServer::Handler handler, const std::string& raw,
                     std::chrono::milliseconds answer_timeout = kAnswerTimeout) {
  asio::io_context io{1};
  HttpServer server(io, make_access_policy({}), std::move(handler), [] {}, answer_timeout);
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  server.serve_connection(fds[0]);
  asio::local::stream_protocol::socket client(io, asio::local::stream_protocol(), fds[1]);
  asio::write(client, asio::buffer(raw));
  client.shutdown(asio::socket_base::shutdown_send);
  std::string received;
  std::array<char, 4096> chunk;
  std::function<void()> read = [&] {
    client.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (!ec) read();
    });
  };
  read();
  io.run_for(5s);
  return received;
}

Response text_answer(const std::string& text) { return json_response(200, Json{{"seen", text}}); }

TEST(ServerFaults, AHandlerThatThrowsIsAnswered500AndTheNextRequestServed) {
  const std::string sent =
      "GET /boom HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /odd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string received = exchange(
      [](Request request, Reply reply) {
        if (request.target == "/boom") throw std::runtime_error("boom");
        if (request.target == "/odd") throw 42;
        reply(text_answer(request.target));
      },
      sent);
  const auto first = received.find("HTTP/1.1 500 Internal Server Error\r\n");
  const auto second = received.find("HTTP/1.1 500 Internal Server Error\r\n", first + 1);
  const auto third = received.find("HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(first, 0u) << received;
  ASSERT_NE(second, std::string::npos) << received;
  ASSERT_NE(third, std::string::npos) << received;
  EXPECT_LT(second, third);
  EXPECT_NE(received.find("\r\n\r\n{\"error\":\"internal error: boom\"}HTTP/1.1"), std::string::npos) << received;
  EXPECT_NE(received.find("{\"error\":\"internal error: unknown exception\"}HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(received.ends_with("{\"seen\":\"/fine\"}")) << received;
}

TEST(ServerFaults, AnAnswerThatNeverComesIsAnswered500InTime) {
  const auto start = std::chrono::steady_clock::now();
  // The way back is held, never used; it goes with the server.
  const std::string received = exchange([kept = std::make_shared<std::vector<Reply>>()](
                                            Request, Reply reply) { kept->push_back(std::move(reply)); },
                                        "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n{\"error\":\"internal error: no answer within 200 ms\"}")) << received;
}

TEST(ServerFaults, AWaiterThatFailsCostsOnlyItsOwnAnswer) {
  asio::io_context io{1};
  AppState state(true, false);
  ScanQueue scans(state, [&](devices::ScanDone done) {
    asio::post(io, [done = std::move(done)] { done(devices::LocalScan{}); });
  });
  std::vector<std::string> answered;
  scans.wait_for_next([&](const Inventory&) { answered.push_back("first"); });
  scans.wait_for_next([&](const Inventory&) -> void { throw std::runtime_error("waiter failed"); });
  scans.wait_for_next([&](const Inventory&) { answered.push_back("third"); });
  testing::internal::CaptureStderr();
  io.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN: internal error: waiter failed\n");
  EXPECT_EQ(answered, (std::vector<std::string>{"first", "third"}));
}

TEST(ServerFaults, TheLoopGoesOnPastACallbackThatThrows) {
  asio::io_context io{1};
  bool later_ran = false;
  asio::post(io, [] { throw std::runtime_error("callback failed"); });
  asio::post(io, [&] { later_ran = true; });
  testing::internal::CaptureStderr();
  run_loop(io);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN: internal error: callback failed\n");
  EXPECT_TRUE(later_ran);
}

}  // namespace
}  // namespace tavrix::app
