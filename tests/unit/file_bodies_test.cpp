// Bodies kept in sealed memory files: the file holds the bytes for good, and
// the server sends them from it whole, in order, and only where a body belongs.
#include "app/http/http_server.hpp"
#include "app/http/sealed_file.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace tavrix::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bytes that differ along their length, so a piece out of place shows.
std::string varied(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return out;
}

TEST(SealedFile, HoldsItsBytesAndRefusesEveryChange) {
  const std::string bytes = varied(100'000);
  auto file = SealedFile::make("test body", bytes);
  ASSERT_TRUE(file.has_value()) << file.error();
  const FileRegion region = file->region();
  EXPECT_EQ(region.length, bytes.size());
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(::pread(region.fd, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(::pwrite(region.fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::ftruncate(region.fd, 10), -1);
  EXPECT_EQ(::ftruncate(region.fd, 200'000), -1);
  // A moved-from file gives up its descriptor; the new owner's still reads.
  SealedFile moved = std::move(*file);
  EXPECT_EQ(::pread(moved.region().fd, back.data(), 10, 0), 10);
}

// Requests `raw` from a server whose handler answers every request with
// `body` from its sealed file, over a socket pair whose buffers are far
// smaller than the body, read by a client on the same loop; every byte the
// server sent until it closed.
std::string exchange_with_file_answers(const std::string& body, const std::string& raw) {
  auto file = SealedFile::make("test body", body);
  EXPECT_TRUE(file.has_value());
  if (!file) return "";
  static constexpr Header kHeaders[] = {{"Content-Type", "application/octet-stream"}};
  asio::io_context io{1};
  HttpServer server(
      io, make_access_policy({}),
      [&](Request, Reply reply) {
        Response response;
        response.headers = kHeaders;
        response.stored_body = body;
        response.file_body = file->region();
        reply(std::move(response));
      },
      [] {});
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
  io.run_for(10s);
  return received;
}

TEST(FileBodies, PipelinedAnswersArriveWholeAndHeadGetsNoBody) {
  // Four times what a socket pair holds: the server's writes stop short and wait.
  const std::string body = varied(4 * 1024 * 1024);
  const std::string get = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head = "HEAD /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string received =
      exchange_with_file_answers(body, get + head + get + "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string head11 = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
  const std::string head10 = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
  const std::string expected = head11 + body + head11 + head11 + body + head10 + body;
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);  // not EXPECT_EQ: 12 MiB would fill the log
}

}  // namespace
}  // namespace tavrix::app
